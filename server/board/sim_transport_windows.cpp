// k8055sim's link on Windows: one message-mode named pipe per board, overlapped, so that every
// wait is bounded as the socket's time-outs bound it on Linux.

#include "board/sim_transport.h"

#include "platform/windows_support.h"

#include <windows.h>

#include <mutex>
#include <thread>
#include <cstring>
#include <tuple>

namespace qnsrv {

namespace {

constexpr uint8_t kReadRequest = 'R';
constexpr uint8_t kBusyNotice = 'B';
constexpr size_t kReportSize = std::tuple_size_v<Report>;
// How long the close waits for the simulator to take the last reports (it reads at once).
constexpr std::chrono::milliseconds kCloseFlushLimit{1000};

using Clock = std::chrono::steady_clock;

std::wstring wide(const std::string& text)
{
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(size > 0 ? size : 0, L'\0');
    if (size > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

DWORD millisecondsOf(std::chrono::milliseconds limit)
{
    // Zero means no limit, as for the socket's time-outs.
    return limit.count() <= 0 ? INFINITE : static_cast<DWORD>(limit.count());
}

// One pipe end and the event its overlapped operations complete through.
class PipeEnd {
public:
    PipeEnd() = default;
    ~PipeEnd()
    {
        if (pipe_ != INVALID_HANDLE_VALUE) {
            // A report still unread when the pipe closes would be lost, the all-off one at the
            // server's stop among them.
            quarn::windows::flushPipe(pipe_, kCloseFlushLimit);
            ::CloseHandle(pipe_);
        }
        if (event_)
            ::CloseHandle(event_);
    }
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    // Connects, trying again while the simulator is busy taking another connection, until the
    // limit; false when there is no such pipe or it stays busy.
    bool connect(const std::wstring& name, std::chrono::milliseconds limit)
    {
        event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const auto deadline = Clock::now() + limit;
        for (;;) {
            pipe_ = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
            if (pipe_ != INVALID_HANDLE_VALUE)
                break;
            if (::GetLastError() != ERROR_PIPE_BUSY || Clock::now() >= deadline)
                return false;
            ::WaitNamedPipeW(name.c_str(), 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        return event_ && ::SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
    }

    // One whole message out, or one message in of at most `size` bytes (its length in `done`),
    // within `limit`; a longer message is a failure.
    bool transfer(bool write, void* data, size_t size, DWORD& done, DWORD limitMs)
    {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        ::ResetEvent(event_);
        const BOOL started = write ? ::WriteFile(pipe_, data, static_cast<DWORD>(size), nullptr, &overlapped)
                                   : ::ReadFile(pipe_, data, static_cast<DWORD>(size), nullptr, &overlapped);
        if (!started && ::GetLastError() != ERROR_IO_PENDING) {
            if (::GetLastError() == ERROR_MORE_DATA)
                discardRest();
            return false;
        }
        if (::WaitForSingleObject(event_, limitMs) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe_, &overlapped);
            ::GetOverlappedResult(pipe_, &overlapped, &done, TRUE);
            return false;
        }
        if (!::GetOverlappedResult(pipe_, &overlapped, &done, FALSE)) {
            if (::GetLastError() == ERROR_MORE_DATA)
                discardRest();
            return false;
        }
        return !write || done == size;
    }

    // An answer that came after its read gave up must not pass for the answer to the next
    // request. False when the simulator has closed the pipe.
    bool discardLateAnswers()
    {
        for (;;) {
            DWORD available = 0;
            if (!::PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr))
                return false;
            if (available == 0)
                return true;
            uint8_t scratch[kReportSize + 1];
            DWORD done = 0;
            if (!transfer(false, scratch, sizeof scratch, done, 0) && ::GetLastError() != ERROR_MORE_DATA)
                return false;
        }
    }

    bool exchangeInputReport(Report& report, DWORD limitMs)
    {
        uint8_t request = kReadRequest;
        uint8_t buffer[kReportSize + 1];
        DWORD done = 0;
        if (!transfer(true, &request, 1, done, limitMs) || !transfer(false, buffer, sizeof buffer, done, limitMs) ||
            done != kReportSize)
            return false;
        std::memcpy(report.data(), buffer, kReportSize);
        return true;
    }

private:
    void discardRest()
    {
        uint8_t scratch[64];
        DWORD done = 0;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        while (!::ReadFile(pipe_, scratch, sizeof scratch, nullptr, &overlapped) && ::GetLastError() == ERROR_MORE_DATA)
            ::GetOverlappedResult(pipe_, &overlapped, &done, FALSE);
    }

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
};

class SimPipeDevice : public BoardDevice {
public:
    SimPipeDevice(std::unique_ptr<PipeEnd> end, std::chrono::milliseconds answerTimeout)
        : end_(std::move(end)), limitMs_(millisecondsOf(answerTimeout))
    {
    }

    bool writeReport(const Report& report) override
    {
        std::lock_guard lock(mutex_);
        Report copy = report;
        DWORD done = 0;
        return end_->transfer(true, copy.data(), copy.size(), done, limitMs_);
    }

    bool readReport(Report& report) override
    {
        // The lock keeps each request paired with its own answer.
        std::lock_guard lock(mutex_);
        return end_->discardLateAnswers() && end_->exchangeInputReport(report, limitMs_);
    }

private:
    std::unique_ptr<PipeEnd> end_;
    DWORD limitMs_;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<BoardDevice> SimSocketTransport::open(int address)
{
    auto end = std::make_unique<PipeEnd>();
    if (!end->connect(wide(socketPath(dir_, address)), proofTimeout_))
        return nullptr;
    // The simulator takes a second connection to a taken board and ends it at once, so only an
    // answered request proves that this connection is the board's.
    Report proof{};
    if (!end->exchangeInputReport(proof, millisecondsOf(proofTimeout_)))
        return nullptr;
    return std::make_unique<SimPipeDevice>(std::move(end), answerTimeout_);
}

bool SimSocketTransport::heldByAnother(int address)
{
    PipeEnd end;
    if (!end.connect(wide(socketPath(dir_, address)), proofTimeout_))
        return false;
    uint8_t answer[kReportSize + 1];
    DWORD done = 0;
    return end.transfer(false, answer, sizeof answer, done, millisecondsOf(proofTimeout_)) && done == 1 &&
           answer[0] == kBusyNotice;
}

}  // namespace qnsrv
