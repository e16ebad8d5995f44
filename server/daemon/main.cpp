// quarnd: the board server without a window, for machines nobody logs into. The same engine,
// request socket and files as quarn; log lines on standard error, readiness and watchdog through
// the service manager's notification protocol.
// Exit codes: 0 closed by SIGTERM, SIGINT or SIGHUP; 2 bad command line; 3 no board; 4 another
// server uses the request socket path; 5 the request socket could not be created; 6 the socket's
// folder or its lock file is not safe to use.

#include "board/card.h"
#include "board/transport_choice.h"
#include "core/life_cycle.h"
#include "core/server.h"
#include "daemon_options.h"
#include "journal_log.h"
#include "pipe_protocol.h"
#include "service_notifier.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace {

using namespace quarn;
using namespace quarn::daemon;
using namespace std::chrono_literals;

enum ExitCode { kClosed = 0, kBadCommandLine = 2, kNoBoard = 3, kHeldElsewhere = 4, kNoSocket = 5, kPlaceRefused = 6 };

// The listener's thread reports a socket it cannot create with this signal to the main thread.
constexpr int kListenerFailedSignal = SIGUSR1;

[[noreturn]] void endProcess(int code)
{
    std::fflush(stderr);
    // Timers, the listener and pipe workers may still run; none of them may keep the process.
    std::_Exit(code);
}

// Blocked in every thread (they inherit it from here) and taken only by the main thread's wait.
sigset_t blockCloseSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGTERM, SIGINT, SIGHUP, kListenerFailedSignal})
        sigaddset(&signals, number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

class DaemonFrontEnd : public FrontEnd {
public:
    explicit DaemonFrontEnd(std::string pipePath) : pipePath_(std::move(pipePath)) {}

    void listenerFailed() override
    {
        logError("cannot create the request socket " + pipePath_);
        ::kill(::getpid(), kListenerFailedSignal);
    }

private:
    std::string pipePath_;
};

// Proof that the timer service still runs callbacks: a periodic tick the watchdog looks for.
class Heartbeat {
public:
    Heartbeat(TimerService& timers, std::chrono::milliseconds period)
        : timer_(timers, true, [this](IntervalTimer&, uint64_t) { ++beats_; })
    {
        timer_.setInterval(static_cast<int32_t>(period.count()));
        timer_.start();
    }
    // True when it has beaten since the last call.
    bool beatSince()
    {
        const uint64_t now = beats_;
        const bool advanced = now != seen_;
        seen_ = now;
        return advanced;
    }

private:
    std::atomic<uint64_t> beats_{0};
    uint64_t seen_ = 0;
    IntervalTimer timer_;
};

std::string statusText(int address, int32_t hits)
{
    return "board " + std::to_string(address) + ", " + std::to_string(hits) + " requests served";
}

std::string boardSearchText(int address)
{
    return address < 0 ? std::string("at addresses 0 to 3") : "at address " + std::to_string(address);
}

// Why no board was taken: the reason of a board that is there but cannot be used, else none found.
std::string noBoardText(int address)
{
    for (int a = address < 0 ? 0 : address; a <= (address < 0 ? 3 : address); ++a) {
        if (const std::string problem = qnsrv::qn::QN_OpenProblem(a); !problem.empty())
            return "K8055 board at address " + std::to_string(a) + " present but cannot be opened: " + problem;
    }
    return "no K8055 board found " + boardSearchText(address);
}

// How often the main thread looks at the count for STATUS when no watchdog sets the pace.
constexpr auto kStatusPeriod = std::chrono::milliseconds(1000);

// The next close signal, or 0 once `wait` has passed; a negative wait waits for ever.
int nextCloseSignal(const sigset_t& closeSignals, std::chrono::milliseconds wait)
{
    if (wait < 0ms) {
        int number = 0;
        return sigwait(&closeSignals, &number) == 0 ? number : 0;
    }
    const timespec timeout{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000L};
    return std::max(sigtimedwait(&closeSignals, nullptr, &timeout), 0);
}

// Serves until a close signal; returns the exit code. Nobody to tell, it sleeps until one comes;
// the heartbeat's timer runs only when a watchdog looks for it.
int serve(Server& server, LifeCycle& life, const ServiceNotifier& notifier, const sigset_t& closeSignals,
          int address)
{
    const bool watched = notifier.keepAlivePeriod() > 0us;
    const auto wait = !notifier.managed() ? -1ms
                      : watched ? std::max(std::chrono::duration_cast<std::chrono::milliseconds>(notifier.keepAlivePeriod()), 10ms)
                                : kStatusPeriod;
    std::optional<Heartbeat> heartbeat;
    if (watched)
        heartbeat.emplace(server.timers, std::max(wait / 2, 5ms));
    int32_t reportedHits = 0;
    for (;;) {
        const int number = nextCloseSignal(closeSignals, wait);
        if (number == kListenerFailedSignal)
            return kNoSocket;
        if (number > 0) {
            logInfo(std::string("closing on ") + sigabbrev_np(number));
            return kClosed;
        }
        if (heartbeat && heartbeat->beatSince() && life.listenerAlive())
            notifier.watchdog();
        if (const int32_t hits = server.state.g_hits; hits != reportedHits) {
            reportedHits = hits;
            notifier.status(statusText(address, hits));
        }
    }
}

int run(const DaemonOptions& options, const sigset_t& closeSignals)
{
    qnsrv::qn::useTransport(qnsrv::chooseTransport(options.simulated));
    const auto claimed = LifeCycle::claimBoard(options.address);
    const std::string& pipePath = claimed.socketPath;
    if (!claimed.notice.empty())
        logInfo(claimed.notice);
    switch (claimed.outcome) {
    case LifeCycle::Claim::Refused:
        logError(claimed.problem);
        return kPlaceRefused;
    case LifeCycle::Claim::HeldElsewhere:
        logError("another server uses the request socket " + pipePath);
        return kHeldElsewhere;
    case LifeCycle::Claim::NoBoard:
        logError(noBoardText(options.address));
        return kNoBoard;
    case LifeCycle::Claim::Found:
        break;
    }
    const int address = claimed.address;

    // Never destroyed, as in the window program: see endProcess.
    auto* server = new Server;
    server->inputs.setWriteFailureReport([](const std::string& text) { logWarning(text); });
    server->reconnector.setChangeReport([](qnsrv::BoardChanges::Level level, const std::string& line) {
        level == qnsrv::BoardChanges::Level::Warning ? logWarning(line) : logInfo(line);
    });
    auto* frontEnd = new DaemonFrontEnd(pipePath);
    auto* life = new LifeCycle(*server, *frontEnd, options.settingsFile, pipePath);
    if (!life->start(static_cast<int16_t>(address)))
        logWarning("settings: " + life->settingsProblem() + "; using the factory settings");
    std::thread([life] { life->runListener(); }).detach();

    const ServiceNotifier notifier;
    int code = kNoSocket;
    if (life->waitUntilListening(std::chrono::seconds(30))) {
        logInfo("started: board at address " + std::to_string(address) + ", socket " + pipePath + ", settings " +
                options.settingsFile);
        notifier.ready(statusText(address, server->state.g_hits));
        code = serve(*server, *life, notifier, closeSignals, address);
    }
    notifier.stopping();
    life->close();
    // The board's USB interface goes back to the kernel driver that held it before the server.
    server->reconnector.stop();
    {
        std::lock_guard card(server->state.mutCard);
        qnsrv::qn::QN_Close();
    }
    logInfo("closed: every output off");
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    // Every timer worker would otherwise get a malloc arena of its own: a tenth of the idle
    // resident memory, for threads that allocate next to nothing.
    mallopt(M_ARENA_MAX, 2);
    // Before any thread exists, so that every thread leaves these signals to the main thread.
    const sigset_t closeSignals = blockCloseSignals();

    std::string error;
    const auto options = parseDaemonOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        logError(error);
        std::fputs(kUsage, stderr);
        endProcess(kBadCommandLine);
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        std::fflush(stdout);
        return 0;
    }
    endProcess(run(*options, closeSignals));
}
