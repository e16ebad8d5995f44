/*
 * Converts between UTF-8 and UTF-16, words system errors, builds an access-restricted security
 * descriptor and flushes a pipe under a time limit. The functions share no state; only
 * privateSecurityDescriptor builds on another, ownAccount. Failed conversions and account lookups
 * give an empty string, a failed descriptor gives null, so callers have to check.
 */
#include "core/windows_support.h"

#include <sddl.h>

namespace quarn::windows {

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    // This first call only measures. MB_ERR_INVALID_CHARS makes malformed UTF-8 fail, so it yields
    // an empty result instead of replacement characters.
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
    // Without flags an unpaired surrogate becomes U+FFFD, where wide() would reject bad input. The
    // size counts bytes: one U+00E9 gives 2.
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
    // A code the system has no message for, say 99999, becomes "error 99999".
    std::string text = length > 0 && buffer ? std::string(buffer, length) : "error " + std::to_string(error);
    if (buffer)
        ::LocalFree(buffer);
    // System messages end with a line break, which would split a log line.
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
    // A SID varies in length, so the first query is meant to fail and only leaves the needed byte
    // count in size.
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
    // P blocks entries inherited from the parent. Each A entry grants full access (FA), inherited
    // by files and subfolders (OICI): to this account, the local system (SY) and the
    // administrators (BA).
    const std::wstring text = L"D:P(A;OICI;FA;;;" + account + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return SecurityDescriptor(descriptor);
}

namespace {

// The watchdog of flushPipe: cancels the flush on the waiting thread's behalf.
VOID CALLBACK cancelFlush(PVOID thread, BOOLEAN timedOut)
{
    // False means the event was set because the flush ended by itself, leaving nothing to cancel.
    if (timedOut)
        ::CancelSynchronousIo(static_cast<HANDLE>(thread));
}

}  // namespace

void flushPipe(HANDLE pipe, std::chrono::milliseconds limit)
{
    // GetCurrentThread gives a pseudo handle that would mean the callback's own thread when used
    // there, so a real one is duplicated, with the THREAD_TERMINATE right that CancelSynchronousIo
    // requires.
    HANDLE self = nullptr;
    const HANDLE process = ::GetCurrentProcess();
    if (!::DuplicateHandle(process, ::GetCurrentThread(), process, &self, THREAD_TERMINATE, FALSE, 0)) {
        ::FlushFileBuffers(pipe);
        return;
    }
    const HANDLE flushed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE wait = nullptr;
    const bool bounded = flushed && ::RegisterWaitForSingleObject(&wait, flushed, cancelFlush, self,
                                                                   static_cast<DWORD>(limit.count()),
                                                                   WT_EXECUTEONLYONCE);
    if (bounded) {
        ::FlushFileBuffers(pipe);
        ::SetEvent(flushed);
        // Waits for a callback that is running, so no cancel can reach a later call.
        ::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
    } else {
        // Without a watchdog the wait is left out rather than left unbounded; what is unread
        // may then be lost.
    }
    // Closed only after the wait is unregistered, since the wait and its callback use both
    // handles.
    if (flushed)
        ::CloseHandle(flushed);
    ::CloseHandle(self);
}

}  // namespace quarn::windows
