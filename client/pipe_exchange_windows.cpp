// The web client's exchange on Windows: the named pipe, in message read mode.

#include "pipe_exchange.h"

#include "peer_check.h"

#include <windows.h>

#include <thread>

namespace quarn::web {

namespace {

using Clock = ExchangeClock;

// Read the reply, write the request, set the read mode and read the pipe's owner; nothing more
// (in particular not FILE_CREATE_PIPE_INSTANCE, which GENERIC_WRITE would ask for).
constexpr DWORD kPipeRights = GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

std::wstring wide(const std::string& text)
{
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(size > 0 ? size : 0, L'\0');
    if (size > 0)
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

class PipeHandle {
public:
    PipeHandle() = default;
    ~PipeHandle()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
        if (event_)
            ::CloseHandle(event_);
    }
    PipeHandle(const PipeHandle&) = delete;
    PipeHandle& operator=(const PipeHandle&) = delete;

    HANDLE& handle() { return handle_; }
    HANDLE event()
    {
        if (!event_)
            event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return event_;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
};

DWORD millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// A missing pipe fails at once; while every instance is taken, CreateFile is tried again until
// kBusyWait has passed. WaitNamedPipe does the waiting where it waits; where it returns at once
// (as under wine) the loop still ends at the deadline.
bool connectTo(PipeHandle& pipe, const std::wstring& name)
{
    const auto deadline = Clock::now() + kBusyWait;
    for (;;) {
        // SECURITY_IDENTIFICATION: the server may learn who the client is, not act as it.
        pipe.handle() = ::CreateFileW(name.c_str(), kPipeRights, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe.handle() != INVALID_HANDLE_VALUE)
            break;
        if (::GetLastError() != ERROR_PIPE_BUSY)
            return false;
        const DWORD left = millisecondsUntil(deadline);
        if (left == 0)
            return false;
        if (!::WaitNamedPipeW(name.c_str(), left))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(pipe.handle(), &mode, nullptr, nullptr))
        return false;
    // Only the server gets the request: a pipe someone else made under the name is no server.
    return pipe::peerIsServer(pipe.handle());
}

// One overlapped read or write, finished before `deadline` or cancelled.
bool transfer(PipeHandle& pipe, bool write, char* data, std::size_t length, std::size_t& done,
              Clock::time_point deadline)
{
    const HANDLE event = pipe.event();
    if (!event)
        return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ::ResetEvent(event);
    const BOOL started = write ? ::WriteFile(pipe.handle(), data, static_cast<DWORD>(length), nullptr, &overlapped)
                               : ::ReadFile(pipe.handle(), data, static_cast<DWORD>(length), nullptr, &overlapped);
    if (!started && ::GetLastError() != ERROR_IO_PENDING)
        return false;  // a reply longer than the buffer (ERROR_MORE_DATA) among them
    DWORD transferred = 0;
    if (::WaitForSingleObject(event, millisecondsUntil(deadline)) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe.handle(), &overlapped);
        ::GetOverlappedResult(pipe.handle(), &overlapped, &transferred, TRUE);
        return false;
    }
    if (!::GetOverlappedResult(pipe.handle(), &overlapped, &transferred, FALSE))
        return false;
    done = transferred;
    return true;
}

}  // namespace

bool exchangeMessages(const std::string& pipePath, const char* request, std::size_t length, char* reply,
                      std::size_t size, std::size_t& received, Clock::time_point deadline)
{
    const std::wstring name = wide(pipePath);
    PipeHandle pipe;
    std::size_t sent = 0;
    std::size_t got = 0;
    if (name.empty() || !connectTo(pipe, name) ||
        !transfer(pipe, true, const_cast<char*>(request), length, sent, deadline) || sent != length ||
        !transfer(pipe, false, reply, size, got, deadline) || got == 0)
        return false;
    received = got;
    return true;
}

}  // namespace quarn::web
