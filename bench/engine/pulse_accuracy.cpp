// Pulse accuracy at the virtual board: eight outputs pulse 100 ms each, round after round; the
// error is the pulse length the board saw (from its report times) minus the length asked for.

#include "board/card.h"
#include "board/virtual_board.h"
#include "assembly/server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

// Sorts a copy and takes the nearest rank: 200 rounds give 1600 values, so p 0.50 picks index 800
// and p 0.99 index 1583. Needs at least one value.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const int pulseMs = 100;

    auto transport = std::make_shared<qnsrv::VirtualTransport>(std::vector<int>{0});
    // The virtual transport is installed before findBoard and prepareCard run, and board keeps a
    // handle on its board 0 for reading the trace.
    qnsrv::qn::useTransport(transport);
    auto board = transport->board(0);
    quarn::Server server;
    server.state.g_port = quarn::findBoard();
    quarn::applyFactorySettings(server.state);
    server.prepareCard();
    server.engine.createPulseTimers();
    // Row 0 belongs to trigger 1, so one doCommand(1) starts all eight pulses. These values are
    // set after the factory settings so that those can't overwrite them.
    for (int o = 0; o < 8; ++o) {
        server.state.g_outTimes[o] = pulseMs;
        server.state.g_xbar[0][o] = 1;
    }
    server.state.g_usetime[0] = 1;

    std::vector<double> errorsMs;
    for (int round = 0; round < rounds; ++round) {
        // Each round must see just its own edges.
        board->clearTrace();
        if (server.engine.doCommand(1) != 0) {
            std::fprintf(stderr, "trigger refused in round %d\n", round);
            return 1;
        }
        // Outputs at zero alone could also mean that nothing has started yet; 16 trace entries,
        // two per output, rule that out. The 5 ms sleep doesn't blur the result, as the times come
        // from the trace.
        while (board->digitalOutputs() != 0 || board->trace().size() < 16)
            std::this_thread::sleep_for(milliseconds(5));
        const auto trace = board->trace();
        for (int o = 0; o < 8; ++o) {
            steady_clock::time_point on{}, off{};
            for (size_t i = 0; i < trace.size(); ++i) {
                // Bit o of byte 2 is output o: going from 0x00 to 0x08 is the rising edge of
                // output 3. Before the first entry an output counts as off.
                const bool set = (trace[i].bytes[2] >> o) & 1;
                const bool before = i > 0 && ((trace[i - 1].bytes[2] >> o) & 1);
                if (set && !before)
                    on = trace[i].when;
                if (!set && before)
                    off = trace[i].when;
            }
            // A pulse seen as 100.4 ms gives +0.4, one of 99.7 ms gives -0.3.
            const double measured = duration<double, std::milli>(off - on).count();
            errorsMs.push_back(measured - pulseMs);
        }
    }

    // Percentiles use the size of the error, so short and long pulses both count as deviations;
    // the signed range is printed separately.
    std::vector<double> absolute(errorsMs.size());
    std::transform(errorsMs.begin(), errorsMs.end(), absolute.begin(),
                   [](double e) { return e < 0 ? -e : e; });
    std::printf("pulses: %zu (%d rounds x 8 outputs, %d ms each)\n", errorsMs.size(), rounds,
                pulseMs);
    std::printf("error |measured - asked| ms: p50 %.3f  p99 %.3f  max %.3f\n",
                percentile(absolute, 0.50), percentile(absolute, 0.99),
                *std::max_element(absolute.begin(), absolute.end()));
    std::printf("signed error ms: min %.3f  max %.3f\n",
                *std::min_element(errorsMs.begin(), errorsMs.end()),
                *std::max_element(errorsMs.begin(), errorsMs.end()));
    return 0;
}
