// The thread facilities on Windows: names, room on the stack for the crash filter, priority and
// the timer resolution.
#include "core/threads.h"

#include <windows.h>
#include <timeapi.h>

#include <string>

namespace quarn {

namespace {

// Enough for the unhandled-exception filter (one WriteFile) after a stack overflow.
constexpr ULONG kOverflowReserveBytes = 64 * 1024;

using SetThreadDescriptionCall = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up rather than linked: Windows versions before 10 (1607) do not have it.
SetThreadDescriptionCall setThreadDescription()
{
    static const auto call = [] {
        const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        return kernel ? reinterpret_cast<SetThreadDescriptionCall>(
                            reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                      : nullptr;
    }();
    return call;
}

}  // namespace

void ensureAlternateSignalStack()
{
    // A stack overflow raises its exception on the thread's own stack: the reserve keeps room for
    // the filter that switches the outputs off.
    thread_local const bool reserved = [] {
        ULONG size = kOverflowReserveBytes;
        return ::SetThreadStackGuarantee(&size) != 0;
    }();
    (void)reserved;
}

void setCurrentThreadName(const std::string& name)
{
    if (const auto call = setThreadDescription()) {
        const std::wstring wide(name.begin(), name.end());  // thread names are plain ASCII
        call(::GetCurrentThread(), wide.c_str());
    }
    ensureAlternateSignalStack();
}

void raiseCurrentThreadPriority()
{
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

void useFineTimerSlack()
{
    // The system's timer ticks every 15.6 ms by default, which would add to every pulse; 1 ms is
    // the finest it offers. Held for the life of the process.
    static const bool fine = ::timeBeginPeriod(1) == TIMERR_NOERROR;
    (void)fine;
}

}  // namespace quarn
