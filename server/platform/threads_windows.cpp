// The thread facilities on Windows: names, room on the stack for the crash filter, priority and
// the timer resolution.
#include "platform/threads.h"

#include <windows.h>
#include <timeapi.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <process.h>
#include <string>
#include <system_error>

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
    // the filter that switches the outputs off. Asking again only sets the same reserve; no
    // thread_local remembers it, as a thread's local storage is torn down at its end and that
    // could meet the process's own end.
    ULONG size = kOverflowReserveBytes;
    ::SetThreadStackGuarantee(&size);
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

ThreadEnd startDetachedThread(std::function<void()> work)
{
    auto* owned = new std::function<void()>(std::move(work));
    // _beginthreadex rather than CreateThread: the C runtime sets up the thread for itself.
    const uintptr_t handle = ::_beginthreadex(
        nullptr, 0,
        [](void* argument) -> unsigned {
            std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
            try {
                (*body)();
            } catch (...) {
                std::terminate();
            }
            return 0;
        },
        owned, 0, nullptr);
    if (handle == 0) {
        delete owned;
        throw std::system_error(errno, std::generic_category(), "cannot start a thread");
    }
    return ThreadEnd(std::shared_ptr<void>(reinterpret_cast<HANDLE>(handle), ::CloseHandle));
}

bool ThreadEnd::ended() const
{
    return !handle_ || ::WaitForSingleObject(handle_.get(), 0) == WAIT_OBJECT_0;
}

void ThreadEnd::wait() const
{
    if (handle_)
        ::WaitForSingleObject(handle_.get(), INFINITE);
}

}  // namespace quarn
