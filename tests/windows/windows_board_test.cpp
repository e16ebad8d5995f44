// The board on Windows: the HID interface search (wine lists HID interfaces of its own and no
// board), the device's report exchange, and the crash switch-off, with a message pipe standing in
// for the board's HID interface.

#include "board/card.h"
#include "board/hid_transport_windows.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <string>
#include <vector>

namespace qnsrv {
namespace {

// The board's end of a message pipe: what the server writes arrives here as one message.
class FakeBoardEnd {
public:
    // Every board gets a name of its own: the process id keeps parallel test runs apart, the
    // counter the boards within one run. In process 1234 the first two end in "1234-1" and
    // "1234-2".
    FakeBoardEnd()
        : name_("\\\\.\\pipe\\quarn-board-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(++count_))
    {
        // Message type keeps each write a unit of its own, so a report can't merge with the next
        // one. Overlapped mode is what lets the waits below end after `ms`. With one instance, a
        // board serves a single client.
        end_ = ::CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
        // Manual reset, and shared by waitForClient, receive and send. Each resets it before
        // starting, so only one of them may be under way on a board at a time.
        event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~FakeBoardEnd()
    {
        close();
        ::CloseHandle(event_);
    }
    void close()
    {
        // May be called twice: a test closes the board early and the destructor calls this again.
        // Resetting the handle keeps it from being closed a second time.
        if (end_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(end_);
        end_ = INVALID_HANDLE_VALUE;
    }
    const std::string& name() const { return name_; }

    // The server's side, opened as the transport opens a board.
    std::unique_ptr<HidBoardDevice> openDevice()
    {
        // This works without waitForClient, since a new pipe instance accepts a client before
        // ConnectNamedPipe is called.
        const HANDLE client = ::CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OVERLAPPED, nullptr);
        if (client == INVALID_HANDLE_VALUE)
            return nullptr;
        // A client handle starts in byte mode even on a message pipe; in message mode one read
        // ends at one message.
        DWORD mode = PIPE_READMODE_MESSAGE;
        ::SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
        return std::make_unique<HidBoardDevice>(client, "test");
    }

    // A client opened the other end within `ms`.
    bool waitForClient(DWORD ms)
    {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        ::ResetEvent(event_);
        if (::ConnectNamedPipe(end_, &overlapped))
            return true;
        // The client came between the pipe's creation and this call. That counts as connected, and
        // no wait may follow because nothing is pending that would set the event.
        if (::GetLastError() == ERROR_PIPE_CONNECTED)
            return true;
        if (::GetLastError() != ERROR_IO_PENDING)
            return false;
        if (::WaitForSingleObject(event_, ms) != WAIT_OBJECT_0) {
            ::CancelIoEx(end_, &overlapped);
            // Cancelling only asks for the end. Waiting for it keeps `overlapped` alive on this
            // stack frame until the system is finished with it.
            DWORD ignored = 0;
            ::GetOverlappedResult(end_, &overlapped, &ignored, TRUE);
            return false;
        }
        DWORD ignored = 0;
        return ::GetOverlappedResult(end_, &overlapped, &ignored, FALSE);
    }

    // One message, or nothing within `ms`.
    std::vector<unsigned char> receive(DWORD ms)
    {
        // Larger than a report of 9 bytes. A message over 64 bytes would fail the read and come
        // back as empty.
        std::vector<unsigned char> buffer(64);
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        ::ResetEvent(event_);
        if (!::ReadFile(end_, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return {};
        // An empty result stands for a timeout and also for a failed read, such as when the client
        // has closed its end; callers can't tell them apart.
        if (::WaitForSingleObject(event_, ms) != WAIT_OBJECT_0) {
            ::CancelIoEx(end_, &overlapped);
            // Here the wait protects `buffer` as well, which a read still under way could write to
            // after the return.
            DWORD ignored = 0;
            ::GetOverlappedResult(end_, &overlapped, &ignored, TRUE);
            return {};
        }
        DWORD got = 0;
        if (!::GetOverlappedResult(end_, &overlapped, &got, FALSE))
            return {};
        buffer.resize(got);
        return buffer;
    }
    bool send(const std::vector<unsigned char>& message)
    {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        ::ResetEvent(event_);
        DWORD written = 0;
        if (!::WriteFile(end_, message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return false;
        // Waits without a limit, and also gives the count when the write completed at once. A
        // partial write counts as failure.
        return ::GetOverlappedResult(end_, &overlapped, &written, TRUE) && written == message.size();
    }

private:
    static inline int count_ = 0;
    std::string name_;
    HANDLE end_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
};

// As a vector, a report compares with what receive returns in length as well as content, so a
// short or empty message fails the test.
std::vector<unsigned char> bytes(const Report& report)
{
    return {report.begin(), report.end()};
}

TEST(HidTransport, TheSearchListsTheSystemsHidInterfacesAndFindsNoBoardWhereThereIsNone)
{
    // Wine lists HID interfaces of its own; a machine without a board has none of 0x10CF.
    EXPECT_GE(countHidInterfaces(), 0) << "the HID interfaces could not be listed";
    HidTransport transport;
    for (int address = 0; address <= 3; ++address) {
        // Filled beforehand so that the check for "" proves the call clears the text, and not
        // merely that it leaves it alone.
        std::string problem = "left over";
        EXPECT_EQ(transport.openOrExplain(address, problem), nullptr) << "address " << address;
        EXPECT_EQ(problem, "") << "nothing is there, so nothing is wrong with it";
        EXPECT_FALSE(transport.heldByAnother(address));
    }
    std::string problem;
    EXPECT_EQ(transport.openOrExplain(10, problem), nullptr) << "no such jumper address";
}

TEST(HidBoardDevice, ReportsGoOutWholeAndComeInWithTheirReportId)
{
    FakeBoardEnd board;
    auto device = board.openDevice();
    ASSERT_TRUE(device);
    const Report out{0, 5, 0x81, 0x10, 0x20, 0, 0, 16, 16};
    ASSERT_TRUE(device->writeReport(out));
    EXPECT_EQ(board.receive(2000), bytes(out));

    const Report in{0, 0x51, 0x01, 0x80, 0x40, 3, 0, 7, 0};
    Report got{};
    // Sent from a second thread because readReport holds this one until it returns. The pipe keeps
    // the message, so it may arrive before or during the read.
    std::thread answer([&] { board.send(bytes(in)); });
    // EXPECT, not ASSERT: leaving the test here would destroy a thread not yet joined, which ends
    // the whole program.
    EXPECT_TRUE(device->readReport(got));
    answer.join();
    EXPECT_EQ(got, in);
}

TEST(HidBoardDevice, ABoardThatIsGoneFailsEveryExchange)
{
    FakeBoardEnd board;
    auto device = board.openDevice();
    ASSERT_TRUE(device);
    // Only the board's end closes; the device still holds its own handle, so the failures below
    // must come from the exchanges themselves.
    board.close();
    Report report{};
    EXPECT_FALSE(device->writeReport(Report{0, 5}));
    EXPECT_FALSE(device->readReport(report));
}

TEST(HidBoardDevice, AReadWithoutAnAnswerGivesUp)
{
    FakeBoardEnd board;
    auto device = board.openDevice();
    ASSERT_TRUE(device);
    Report report{};
    // A pattern unlike the answer, so that the final comparison can pass only on bytes the second
    // read delivered.
    report.fill(0xEE);
    EXPECT_FALSE(device->readReport(report));
    // The cancelled read took nothing: a report sent now is the next one read.
    const Report in{0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::thread answer([&] { board.send(bytes(in)); });
    EXPECT_TRUE(device->readReport(report));
    answer.join();
    EXPECT_EQ(report, in);
}

// The probe program built beside this one.
std::string probePath()
{
    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path = self;
    // Keeps the folder with its separator: "C:\out\tests.exe" gives "C:\out\crash_probe.exe".
    // Without a separator, npos + 1 is 0 and the bare file name remains.
    return path.substr(0, path.find_last_of("\\/") + 1) + "crash_probe.exe";
}

TEST(CrashSwitchOff, EveryCrashSendsTheAllOffReportToTheBoard)
{
    const Report allOn{0, 5, 0xFF, 0xFF, 0xFF, 0, 0, 16, 16};
    // Differs from `allOn` in bytes 2 to 4 only; the 5 and the two 16s must come back unchanged.
    const Report allOff{0, 5, 0, 0, 0, 0, 0, 16, 16};
    struct Case {
        // The probe's second argument, and the label in the failure messages.
        const char* how;
        bool switchesOff;
        bool endsWithFailure;  // wine ends a process on a stack overflow with exit code 0
    };
    for (const Case& c : {Case{"access-violation", true, true}, Case{"stack-overflow", true, false},
                          Case{"abort", true, true}, Case{"uncaught-exception", true, true},
                          Case{"disarmed", false, true}}) {
        // A new board for each case, so no client or unread report carries over from the last
        // probe.
        FakeBoardEnd board;
        std::string line = "\"" + probePath() + "\" " + board.name() + " " + c.how;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // No error dialog for the crash: it would wait for a click.
        ASSERT_TRUE(::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                     &process))
            << c.how;
        // Has to come before the first receive, which needs a connected client.
        EXPECT_TRUE(board.waitForClient(20000)) << c.how << ": the probe did not open the board";
        // Taking the all-on report first leaves the next message, if one comes, as the one the
        // crash caused.
        EXPECT_EQ(board.receive(20000), bytes(allOn)) << c.how << ": the probe did not arm";
        const auto last = board.receive(20000);
        if (c.switchesOff)
            EXPECT_EQ(last, bytes(allOff)) << c.how;
        else
            EXPECT_TRUE(last.empty()) << c.how << ": disarmed, yet a report came";
        EXPECT_EQ(::WaitForSingleObject(process.hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0)) << c.how;
        // Asked only after the wait, since a process still running reports 259 (STILL_ACTIVE),
        // which would pass for a failure code.
        DWORD code = 0;
        ::GetExitCodeProcess(process.hProcess, &code);
        if (c.endsWithFailure) {
            EXPECT_NE(code, 0u) << c.how << ": the crash must still end the process as a crash";
        }
        ::CloseHandle(process.hProcess);
        ::CloseHandle(process.hThread);
    }
}

}  // namespace
}  // namespace qnsrv
