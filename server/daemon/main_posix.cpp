// quarnd: the board server without a window, for machines nobody logs into. The same engine,
// request socket and files as quarn; log lines on standard error, readiness and watchdog through
// the service manager's notification protocol.
// SIGHUP reads the rules file and the names file again without touching the outputs.
// Exit codes: 0 closed by SIGTERM or SIGINT; 2 bad command line; 3 no board; 4 another
// server uses the request socket path; 5 the request socket could not be created; 6 the socket's
// folder or its lock file is not safe to use. Any other signal whose default action ends the
// process (SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, the realtime signals...) closes in the same order,
// every output off, and then ends the process by that signal.

#include "assembly/life_cycle.h"
#include "assembly/server.h"
#include "daemon_options.h"
#include "daemon_run.h"
#include "journal_log.h"
#include "process_life.h"
#include "service_notifier.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

using namespace quarn;
using namespace quarn::daemon;
using namespace std::chrono_literals;

// The listener's thread reports a socket it cannot create with this signal, queued by the process
// itself, to the main thread; the same signal from elsewhere is a close signal like the others.
constexpr int kListenerFailedSignal = SIGUSR1;

// The close signal that is to end the process once every output is off; 0 for an exit code.
int g_endingSignal = 0;

[[noreturn]] void endProcess(int code)
{
    std::fflush(stderr);
    if (const int number = g_endingSignal; number != 0) {
        // Ends as the signal would have without the orderly close (core dump included).
        ::signal(number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, number);
        ::raise(number);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    }
    // Timers, the listener and pipe workers may still run; none of them may keep the process.
    std::_Exit(code);
}

// Closes with an exit code of 0; the other close signals end the process by themselves.
bool closesWithExitCode(int number)
{
    return number == SIGTERM || number == SIGINT;
}

// Not a close signal: it asks for the rules and names files to be read again.
constexpr int kRereadSignal = SIGHUP;

// Every signal whose default action ends the process and that can wait for the main thread: all
// but SIGKILL, SIGPIPE (ignored) and those the kernel sends to the thread that caused them
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP: the crash handler's single write).
// SIGXFSZ is among them: a write beyond the file size limit then fails (and a log line is
// dropped) instead of ending the server. SIGTERM and SIGINT close it, and SIGHUP rereads, even when
// they were ignored at its start (a blocked signal is never discarded); any other that was ignored
// then stays ignored, as a background job's SIGQUIT.
sigset_t closeSignalSet()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGTERM, SIGINT, kRereadSignal})
        sigaddset(&signals, number);
    auto add = [&signals](int number) {
        struct sigaction current{};
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&signals, number);
    };
    for (int number : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR,
                       SIGSTKFLT})
        add(number);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        add(number);
    // Queued by this process itself, it must arrive even where it was ignored.
    sigaddset(&signals, kListenerFailedSignal);
    return signals;
}

// Blocked in every thread (they inherit it from here) and taken only by the main thread's wait.
sigset_t blockCloseSignals()
{
    const sigset_t signals = closeSignalSet();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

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

// How often the main thread looks at the count for STATUS when no watchdog sets the pace.
constexpr auto kStatusPeriod = std::chrono::milliseconds(1000);

struct CloseSignal {
    int number = 0;       // 0: none came within the wait
    bool fromSelf = false;  // queued by this process
};

// The next close signal; none once `wait` has passed. A negative wait waits for ever.
CloseSignal nextCloseSignal(const sigset_t& closeSignals, std::chrono::milliseconds wait)
{
    siginfo_t info{};
    int number = 0;
    if (wait < 0ms) {
        while ((number = sigwaitinfo(&closeSignals, &info)) < 0 && errno == EINTR) {
        }
    } else {
        const timespec timeout{static_cast<time_t>(wait.count() / 1000),
                               static_cast<long>(wait.count() % 1000) * 1000000L};
        number = sigtimedwait(&closeSignals, &info, &timeout);
    }
    if (number <= 0)
        return {};
    return {number, info.si_code == SI_QUEUE && info.si_pid == ::getpid()};
}

// Serves until a close signal; returns the exit code. Nobody to tell, it sleeps until one comes;
// the heartbeat's timer runs only when a watchdog looks for it. SIGHUP rereads on this thread,
// which holds no lock, and serves on.
int serve(Server& server, LifeCycle& life, const ProcessLife& process, const ServiceNotifier& notifier,
          const sigset_t& closeSignals, int address)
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
        const CloseSignal signal = nextCloseSignal(closeSignals, wait);
        if (signal.number == kListenerFailedSignal && signal.fromSelf)
            return kNoChannel;
        if (signal.number == kRereadSignal) {
            logInfo("SIGHUP: reading the rules and names again");
            notifier.reloading();
            process.reread();
            notifier.ready(statusText(address, server.state.g_hits));
            continue;
        }
        if (signal.number > 0) {
            const char* name = sigabbrev_np(signal.number);
            logInfo(std::string("closing on ") + (name ? std::string(name) : "signal " + std::to_string(signal.number)));
            if (!closesWithExitCode(signal.number))
                g_endingSignal = signal.number;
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

// Close signals and the service manager's notifications.
class PosixLife : public ProcessLife {
public:
    explicit PosixLife(const sigset_t& closeSignals) : closeSignals_(closeSignals) {}

    void listenerFailed() override
    {
        logError("cannot create the request socket " + channel());
        ::sigqueue(::getpid(), kListenerFailedSignal, sigval{});
    }
    void ready(const std::string& status) override { notifier_.ready(status); }
    int serve(Server& server, LifeCycle& life, int address) override
    {
        return ::serve(server, life, *this, notifier_, closeSignals_, address);
    }
    void stopping() override { notifier_.stopping(); }

private:
    const sigset_t closeSignals_;
    const ServiceNotifier notifier_;
};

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
    PosixLife life(closeSignals);
    endProcess(runServer(*options, life));
}
