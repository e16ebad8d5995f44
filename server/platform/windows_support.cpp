#include "platform/windows_support.h"

#include <sddl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::windows {

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring result(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), result.data(),
                          size);
    return result;
}

std::string narrow(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string result(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                          nullptr);
    return result;
}

std::string errorText(DWORD error)
{
    char* buffer = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = length > 0 && buffer ? std::string(buffer, length) : "error " + std::to_string(error);
    if (buffer)
        ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::wstring ownAccount()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::wstring result;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<unsigned char[]>(size ? size : 1);
    if (size && ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        wchar_t* text = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
            result = text;
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return result;
}

SecurityDescriptor privateSecurityDescriptor()
{
    const std::wstring account = ownAccount();
    if (account.empty())
        return nullptr;
    const std::wstring text = L"D:P(A;OICI;FA;;;" + account + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return SecurityDescriptor(descriptor);
}

namespace {

// The bound of every flushPipe: one thread for the process that cancels a flush still running at
// its deadline. A flush registers and deregisters under a lock, so that no cancel can reach a
// later call of the same thread; the watchdog opens the thread only to cancel its flush. It is
// woken only when a flush's deadline comes before its next wake-up, which under a stream of
// flushes with the same limit is about once per limit: waking it for each flush cost a thread
// switch per request, and a thread-pool wait per flush more than the flush itself.
class FlushWatchdog {
public:
    // The caller's entry, or 0 when the flush cannot be bounded.
    uint64_t enter(std::chrono::milliseconds limit)
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            try {
                std::thread([this] { watch(); }).detach();
            } catch (...) {
                return 0;
            }
            started_ = true;
        }
        const uint64_t id = ++last_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        flushes_.push_back({id, ::GetCurrentThreadId(), deadline});
        if (deadline < wakeUp_)
            changed_.notify_one();
        return id;
    }

    void leave(uint64_t id)
    {
        std::lock_guard lock(mutex_);
        for (auto flush = flushes_.begin(); flush != flushes_.end(); ++flush) {
            if (flush->id == id) {
                flushes_.erase(flush);
                return;
            }
        }
    }

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Flush {
        uint64_t id;
        DWORD thread;
        TimePoint deadline;
    };

    void watch()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            wakeUp_ = TimePoint::max();
            for (Flush& flush : flushes_) {
                if (flush.deadline <= now) {
                    // The thread is still in its flush: it deregisters under the lock first.
                    if (const HANDLE thread = ::OpenThread(THREAD_TERMINATE, FALSE, flush.thread)) {
                        ::CancelSynchronousIo(thread);
                        ::CloseHandle(thread);
                    }
                    // Cancelled once; its owner deregisters it when its flush returns.
                    flush.deadline = TimePoint::max();
                } else {
                    wakeUp_ = std::min(wakeUp_, flush.deadline);
                }
            }
            if (wakeUp_ == TimePoint::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, wakeUp_);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Flush> flushes_;
    TimePoint wakeUp_ = TimePoint::min();  // the watchdog's next wake-up, when it waits
    uint64_t last_ = 0;
    bool started_ = false;
};

// Never destroyed: its thread runs until the process ends.
FlushWatchdog& flushWatchdog()
{
    static FlushWatchdog* watchdog = new FlushWatchdog;
    return *watchdog;
}

}  // namespace

void flushPipe(HANDLE pipe, std::chrono::milliseconds limit)
{
    const uint64_t entry = flushWatchdog().enter(limit);
    if (entry == 0)
        return;  // without a bound the wait is left out rather than left unbounded
    ::FlushFileBuffers(pipe);
    flushWatchdog().leave(entry);
}

}  // namespace quarn::windows
