// k8055sim.exe and the server's link to it over named pipes, the simulator started as the tests
// and quarnd start it: its commands on standard input, its trace in a file.

#include "board/sim_transport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qnsrv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Simulator {
public:
    Simulator(const std::string& dir, const fs::path& trace, const std::string& addresses)
    {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        HANDLE childInput = nullptr;
        HANDLE childOutput = nullptr;
        if (!::CreatePipe(&childInput, &input_, &inherit, 0) || !::CreatePipe(&output_, &childOutput, &inherit, 0))
            return;
        ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childInput;
        startup.hStdOutput = childOutput;
        startup.hStdError = childOutput;
        std::wstring line = L"\"" + fs::path(K8055SIM_PATH).wstring() + L"\" --dir " +
                            std::wstring(dir.begin(), dir.end()) + L" --addresses " +
                            std::wstring(addresses.begin(), addresses.end()) + L" --trace \"" + trace.wstring() + L"\"";
        started_ = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process_);
        ::CloseHandle(childInput);
        ::CloseHandle(childOutput);
    }
    ~Simulator()
    {
        close();
        if (started_) {
            if (::WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0)
                ::TerminateProcess(process_.hProcess, 1);
            ::CloseHandle(process_.hProcess);
            ::CloseHandle(process_.hThread);
        }
        if (output_)
            ::CloseHandle(output_);
    }

    // The next line it writes ("ready", an answer to a command).
    std::string line()
    {
        std::string text;
        char c;
        DWORD got = 0;
        while (::ReadFile(output_, &c, 1, &got, nullptr) && got == 1 && c != '\n')
            text += c;
        return text;
    }

    std::string command(const std::string& text)
    {
        const std::string withEnd = text + "\n";
        DWORD written = 0;
        ::WriteFile(input_, withEnd.data(), static_cast<DWORD>(withEnd.size()), &written, nullptr);
        return line();
    }

    // The end of its input ends it.
    void close()
    {
        if (input_)
            ::CloseHandle(input_);
        input_ = nullptr;
    }

    bool endsWithin(DWORD ms) { return ::WaitForSingleObject(process_.hProcess, ms) == WAIT_OBJECT_0; }
    bool started() const { return started_; }

private:
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

std::vector<std::string> traceReports(const fs::path& trace)
{
    std::ifstream in(trace);
    std::vector<std::string> reports;
    for (std::string line; std::getline(in, line);) {
        // "MICROS ADDRESS B0 .. B8": the address and the report.
        const auto first = line.find(' ');
        reports.push_back(first == std::string::npos ? line : line.substr(first + 1));
    }
    return reports;
}

class SimLinkTest : public ::testing::Test {
protected:
    const std::string dir_ = "quarn-sim-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const fs::path trace_ = fs::temp_directory_path() / (dir_ + ".trace");
    ~SimLinkTest() override
    {
        std::error_code ignored;
        fs::remove(trace_, ignored);
    }
};

TEST_F(SimLinkTest, ReportsGoBothWaysThroughTheBoardsPipe)
{
    Simulator sim(dir_, trace_, "0,3");
    ASSERT_TRUE(sim.started());
    ASSERT_EQ(sim.line(), "ready");
    SimSocketTransport link(dir_);
    EXPECT_EQ(link.open(1), nullptr) << "no board 1 was asked for";
    auto board = link.open(3);
    ASSERT_NE(board, nullptr);
    const Report on{0, 5, 0x24, 7, 9, 0, 0, 0, 0};
    const Report off{0, 5, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(board->writeReport(on));
    ASSERT_TRUE(board->writeReport(off));
    EXPECT_EQ(sim.command("in 3 0x1F 200 50 4660 65535").rfind("board 3:", 0), 0u);
    Report input{};
    ASSERT_TRUE(board->readReport(input));
    EXPECT_EQ(input, (Report{0, 0x1F, 0, 200, 50, 52, 18, 255, 255}));
    sim.close();
    ASSERT_TRUE(sim.endsWithin(10000));
    EXPECT_EQ(traceReports(trace_), (std::vector<std::string>{"3 0 5 36 7 9 0 0 0 0", "3 0 5 0 0 0 0 0 0 0"}));
}

TEST_F(SimLinkTest, ATakenBoardSaysSoAndAnUnpluggedOneIsGoneUntilPluggedIn)
{
    Simulator sim(dir_, trace_, "0");
    ASSERT_TRUE(sim.started());
    ASSERT_EQ(sim.line(), "ready");
    SimSocketTransport link(dir_);
    auto first = link.open(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(link.open(0), nullptr);
    EXPECT_TRUE(link.heldByAnother(0));

    EXPECT_EQ(sim.command("unplug 0"), "board 0: unplugged");
    Report input{};
    EXPECT_FALSE(first->readReport(input));
    first.reset();
    EXPECT_EQ(link.open(0), nullptr);
    EXPECT_FALSE(link.heldByAnother(0));

    EXPECT_EQ(sim.command("plug 0"), "board 0: plugged in (outputs off, counters 0)");
    auto again = link.open(0);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->readReport(input));
}

// What quarnd does at its stop: one report, and the pipe closed at once. Sometimes the client is
// gone before the simulator has taken the connection, sometimes after; neither may stall it.
bool writeOneReportAndClose(const std::string& dir, const Report& report)
{
    const std::string name = SimSocketTransport::socketPath(dir, 0);
    const std::wstring wideName(name.begin(), name.end());
    // Busy for a moment while the simulator puts up the next instance, as for any client.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    while ((pipe = ::CreateFileW(wideName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                 nullptr)) == INVALID_HANDLE_VALUE &&
           ::GetLastError() == ERROR_PIPE_BUSY && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    DWORD mode = PIPE_READMODE_MESSAGE;
    DWORD written = 0;
    const bool sent = ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) &&
                      ::WriteFile(pipe, report.data(), static_cast<DWORD>(report.size()), &written, nullptr) &&
                      written == report.size();
    ::CloseHandle(pipe);
    return sent;
}

TEST_F(SimLinkTest, AWriterThatClosesAtOnceLeavesTheBoardServing)
{
    Simulator sim(dir_, trace_, "0");
    ASSERT_TRUE(sim.started());
    ASSERT_EQ(sim.line(), "ready");
    const Report on{0, 5, 0x01, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(writeOneReportAndClose(dir_, on)) << "client " << i << " found no board: " << ::GetLastError();
        if (i % 2)
            std::this_thread::sleep_for(20ms);  // let the simulator take the connection first
    }
    // A server's start after them finds the board, and its requests are answered.
    SimSocketTransport link(dir_);
    auto board = link.open(0);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(sim.command("inputs 0 2").rfind("board 0:", 0), 0u);
    Report input{};
    ASSERT_TRUE(board->readReport(input));
    EXPECT_EQ(input[1], 0x20) << "input 2 on";
    // quarnd's own link, closed right after its last report (the all-off at its stop): the report
    // reaches the board before the pipe goes.
    // Several in a row, so that the last comes while the simulator is still busy with the others.
    const Report off{0, 5, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(board->writeReport(on));
    ASSERT_TRUE(board->writeReport(off));
    board.reset();
    // The close returns once the simulator has read the report; its trace line follows at its
    // next turn (standard input may come first, so "quit" waits for it).
    const auto lastReport = [this] {
        const auto reports = traceReports(trace_);
        return reports.empty() ? std::string() : reports.back();
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lastReport() != "0 0 5 0 0 0 0 0 0 0" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lastReport(), "0 0 5 0 0 0 0 0 0 0") << "the last report before the close was lost";
    EXPECT_EQ(sim.command("quit"), "quit: the boards go away");
    EXPECT_TRUE(sim.endsWithin(10000)) << "\"quit\" did not end the simulator";
}

}  // namespace
}  // namespace qnsrv
