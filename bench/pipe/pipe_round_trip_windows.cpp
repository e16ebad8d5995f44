// The Windows request pipe under load: the round trip of one request through the named pipe
// (connect, owner check, request, reply, hang-up) one client at a time, and requests per second
// with 8 clients at once. The listener is the server's own, in this process, with a command that
// does nothing; the client is quarnweb's exchange.
//   pipe_round_trip_bench.exe [REQUESTS]   (default 2000)

#include "core/server_state.h"
#include "pipe/pipe_service.h"
#include "pipe_exchange.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

std::string g_pipe;

bool roundTrip()
{
    static const char request[] = "7";
    char reply[64];
    std::size_t received = 0;
    return quarn::web::exchangeMessages(g_pipe, request, sizeof(request), reply, sizeof(reply), received,
                                        Clock::now() + std::chrono::seconds(10)) &&
           std::string(reply, received) == std::string("0", 2);
}

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

}  // namespace

int main(int argc, char** argv)
{
    const int requests = argc > 1 ? std::max(16, std::atoi(argv[1])) : 2000;
    g_pipe = R"(\\.\pipe\quarn-bench-)" + std::to_string(::GetCurrentProcessId());
    quarn::ServerState state;
    quarn::PipeHooks hooks;
    hooks.doCommand = [](int32_t) { return 0; };
    quarn::PipeService service(state, hooks, g_pipe);
    std::thread listener([&service] { service.BossThread(); });
    if (!service.waitUntilListening(std::chrono::seconds(20))) {
        std::fprintf(stderr, "the listener did not start\n");
        service.stop();
        listener.join();
        return 1;
    }

    std::vector<double> trips;
    int failed = 0;
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        if (!roundTrip())
            ++failed;
        trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("sequential: %d requests, %d failed; round trip median %.2f ms, p90 %.2f ms, p99 %.2f ms\n",
                requests, failed, percentile(trips, 0.5), percentile(trips, 0.9), percentile(trips, 0.99));

    constexpr int kClients = 8;
    std::atomic<int> concurrentFailed{0};
    const int each = requests / kClients;
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < each; ++i)
                if (!roundTrip())
                    ++concurrentFailed;
        });
    }
    for (auto& client : clients)
        client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("8 clients: %d requests, %d failed, %.0f requests/s\n", each * kClients, concurrentFailed.load(),
                each * kClients / seconds);

    service.stop();
    listener.join();
    service.waitForWorkers(std::chrono::seconds(20));
    return failed + concurrentFailed.load() == 0 ? 0 : 1;
}
