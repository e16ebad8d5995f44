// SIGTERM in the middle of heavy trigger traffic from fifty clients: the process ends quickly
// with code 1, and the board's last word is all off, for good.

#include "server_on_simulator.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

// One report of the board's trace: command, digital outputs, analog outputs 1 and 2.
struct TracedReport {
    int command;
    int digital;
    int analog1;
    int analog2;
};

std::vector<TracedReport> readTrace(const std::string& path)
{
    std::vector<TracedReport> reports;
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        long long micros;
        int address, b0;
        TracedReport r{};
        if (fields >> micros >> address >> b0 >> r.command >> r.digital >> r.analog1 >> r.analog2)
            reports.push_back(r);
    }
    return reports;
}

TEST_F(ServerOnSimulator, SigtermUnderFiftyClientsEndsFastWithEveryOutputOffForGood)
{
    ServerState& s = settings();
    for (int o = 0; o < 8; ++o)
        s.g_outTimes[o] = 20 + 10 * o;
    s.g_inverts[2] = 1;  // inverted outputs: lines set at rest, so "all off" really means cleared
    s.g_inverts[5] = 1;
    s.g_xbar[3][6] = 1;  // trigger 4 switches outputs 4 and 7
    s.g_usetime[4] = 0;  // trigger 5 stays on until its off command
    // Every report before shut-down carries these; the closing report is the first with 0.
    s.g_anaOuts[0] = 77;
    s.g_anaOuts[1] = 88;
    startServer();

    constexpr int kClients = 50;
    std::atomic<bool> stopClients{false};
    std::atomic<int> switchedOn{0}, badReplies{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(500 + c);
            while (!stopClients) {
                const int trigger = 1 + static_cast<int>(random() % 8);
                const bool on = random() % 3 != 0;
                const std::string reply =
                    request(pipe, std::to_string(on ? trigger : trigger * 10 + static_cast<int>(random() % 10)));
                if (reply.empty())
                    continue;  // refused or dropped while the server closes
                const int code = std::atoi(reply.c_str());
                const bool valid = std::to_string(code) == reply &&
                                   (on ? (code == trigger - 1 || code == -2) : code == trigger - 1);
                badReplies += valid ? 0 : 1;
                switchedOn += (on && code >= 0) ? 1 : 0;
            }
        });
    }
    std::this_thread::sleep_for(1500ms);
    const int onBeforeClose = switchedOn;
    const auto signalled = Clock::now();
    quarn->signal(SIGTERM);
    const int exitCode = quarn->waitExit(2000ms);
    const auto closingTime = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    if (exitCode == -1)
        quarn->signal(SIGKILL);  // a server that hangs on must not keep the clients waiting
    stopClients = true;
    for (auto& client : clients)
        client.join();

    EXPECT_EQ(exitCode, 1) << "not ended with code 1 within 2 s of SIGTERM";
    std::printf("[   info   ] closed %lld ms after SIGTERM, %d switch-ons before\n",
                static_cast<long long>(closingTime.count()), onBeforeClose);
    EXPECT_GE(onBeforeClose, 50) << "too little traffic to mean anything";
    EXPECT_EQ(badReplies, 0);

    settledLastReport();
    const std::vector<TracedReport> trace = readTrace(dir.file("trace.txt"));
    size_t closing = trace.size();
    for (size_t i = 0; i < trace.size() && closing == trace.size(); ++i) {
        if (trace[i].command == 5 && trace[i].analog1 == 0 && trace[i].analog2 == 0)
            closing = i;
    }
    ASSERT_LT(closing, trace.size()) << "no closing report in " << trace.size() << " reports";
    EXPECT_GT(closing, 100u) << "the load hardly reached the board";
    for (size_t i = closing; i < trace.size(); ++i) {
        SCOPED_TRACE("report " + std::to_string(i) + " of " + std::to_string(trace.size()));
        EXPECT_EQ(trace[i].digital, 0);
        EXPECT_EQ(trace[i].analog1, 0);
        EXPECT_EQ(trace[i].analog2, 0);
    }
}

}  // namespace
}  // namespace quarn::testing
