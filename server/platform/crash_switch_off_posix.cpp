#include "platform/crash_switch_off.h"

#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace qnsrv {

namespace {

// Every signal whose default action ends the process, but SIGKILL, SIGPIPE (ignored by the
// servers) and those a front end closes on in order (it blocks them or installs its own handler
// after this one), and the realtime signals below.
constexpr std::array<int, 18> kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS,
                                            SIGTRAP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                            SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT};

static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
std::atomic<int> g_boardDescriptor{-1};
// The usbfs node's interrupt OUT endpoint, or -1 when the descriptor takes a plain write.
std::atomic<int> g_usbOutEndpoint{-1};
// Long enough for a board that answers, short enough not to hold up the end of a crash.
constexpr unsigned kUsbTimeoutMs = 200;
// Written only while the handlers are disarmed, so a handler never sees it half written.
CrashReport g_allOffReport{};
// What each fatal signal did before: the handler hands the signal back to it (the default, or a
// sanitizer's report).
std::array<struct sigaction, NSIG> g_previous{};  // by signal number

void onFatalSignal(int number)
{
    const int descriptor = g_boardDescriptor.load();
    const int endpoint = g_usbOutEndpoint.load();
    if (descriptor >= 0 && endpoint >= 0) {
        usbdevfs_bulktransfer transfer{};
        transfer.ep = static_cast<unsigned>(endpoint);
        transfer.len = static_cast<unsigned>(g_allOffReport.size() - 1);
        transfer.timeout = kUsbTimeoutMs;
        transfer.data = g_allOffReport.data() + 1;
        [[maybe_unused]] const int sent = ::ioctl(descriptor, USBDEVFS_BULK, &transfer);
    } else if (descriptor >= 0) {
        [[maybe_unused]] const auto written = ::write(descriptor, g_allOffReport.data(), g_allOffReport.size());
    }
    if (number > 0 && number < NSIG)
        ::sigaction(number, &g_previous[number], nullptr);
    // Delivered once this handler returns; a fault re-raises itself when its instruction runs again.
    ::raise(number);
}

void installHandlers()
{
    struct sigaction action{};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // A board socket whose peer has gone must not turn the crash into SIGPIPE.
    sigaddset(&action.sa_mask, SIGPIPE);
    // On the thread's alternate stack where it has one: a stack overflow still gets here.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    auto install = [&action](int number) {
        // An ignored signal ends nothing and stays ignored.
        struct sigaction previous{};
        if (::sigaction(number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            return;
        ::sigaction(number, &action, &g_previous[number]);
    };
    for (const int number : kFatalSignals)
        install(number);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        install(number);
}

}  // namespace

void armCrashSwitchOff(int descriptor, const CrashReport& allOff, int usbOutEndpoint)
{
    static std::once_flag installed;
    g_boardDescriptor = -1;
    std::copy(allOff.begin(), allOff.end(), g_allOffReport.begin());
    g_usbOutEndpoint = usbOutEndpoint;
    g_boardDescriptor = descriptor;
    if (descriptor >= 0)
        std::call_once(installed, installHandlers);
}

void disarmCrashSwitchOff()
{
    g_boardDescriptor = -1;
}

}  // namespace qnsrv
