// The crash switch-off on Windows: an unhandled exception (access violation, stack overflow,
// illegal instruction...) or abort() sends the prepared all-off report to the board's open handle
// with one WriteFile (waited for up to 200 ms), and the crash then goes on as it would have
// (Windows Error Reporting, a debugger). The board's descriptor is its handle as a 32-bit value
// (HandleToLong): kernel handles fit in 32 bits on every Windows.

#include "platform/crash_switch_off.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <mutex>

namespace qnsrv {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "read from a crash filter");
std::atomic<int> g_boardHandle{-1};
// Written only while disarmed, so the filter never sees it half written.
CrashReport g_allOffReport{};
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
// Signalled when the write is done; made once, before the filter is installed.
HANDLE g_written = nullptr;
// Long enough for a board that answers, short enough not to hold up the end of a crash.
constexpr DWORD kWriteWaitMs = 200;
// One report, even when abort() and then the exception it may raise both come here.
std::atomic_flag g_sent = ATOMIC_FLAG_INIT;

void sendAllOff() noexcept
{
    const int value = g_boardHandle.load();
    if (value < 0 || g_sent.test_and_set())
        return;
    // The board's handle is opened for overlapped I/O, which needs an OVERLAPPED; a plain handle
    // takes one too and completes at once.
    const HANDLE handle = LongToHandle(value);
    OVERLAPPED overlapped{};
    overlapped.hEvent = g_written;
    if (::WriteFile(handle, g_allOffReport.data(), static_cast<DWORD>(g_allOffReport.size()), nullptr, &overlapped) ||
        ::GetLastError() != ERROR_IO_PENDING)
        return;
    if (::WaitForSingleObject(g_written, kWriteWaitMs) != WAIT_OBJECT_0)
        ::CancelIoEx(handle, &overlapped);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception)
{
    sendAllOff();
    return g_previousFilter ? g_previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

extern "C" void onAbortSignal(int number)
{
    sendAllOff();
    std::signal(number, SIG_DFL);
    std::raise(number);
}

void installFilter()
{
    g_written = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_previousFilter = ::SetUnhandledExceptionFilter(onUnhandledException);
    std::signal(SIGABRT, onAbortSignal);
}

}  // namespace

void armCrashSwitchOff(int descriptor, const CrashReport& allOff, [[maybe_unused]] int usbOutEndpoint)
{
    static std::once_flag installed;
    g_boardHandle = -1;
    std::copy(allOff.begin(), allOff.end(), g_allOffReport.begin());
    g_boardHandle = descriptor;
    if (descriptor >= 0)
        std::call_once(installed, installFilter);
}

void disarmCrashSwitchOff()
{
    g_boardHandle = -1;
}

}  // namespace qnsrv
