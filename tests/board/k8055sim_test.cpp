// k8055sim as a separate process, reached through the board layer's socket transport.

#include "board/card.h"
#include "board/sim_transport.h"
#include "sim_process.h"
#include "temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qnsrv {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::SimProcess;

// One parsed trace line. Field order matters, because the tests brace-initialise it as time,
// address, bytes; expected lines put 0 for the time and never compare it.
struct TraceLine {
    long long micros = 0;
    int address = 0;
    Report bytes{};
};

// Parses one trace line strictly: 11 decimal fields separated by single spaces.
std::optional<TraceLine> parseTraceLine(const std::string& text)
{
    // Splitting at each space turns a doubled space into an empty field, which the digit check
    // below rejects.
    std::vector<std::string> fields;
    std::stringstream words(text);
    for (std::string field; std::getline(words, field, ' ');)
        fields.push_back(field);
    // Time and address plus the nine report bytes make eleven.
    if (fields.size() != 11)
        return std::nullopt;
    std::vector<long long> values;
    for (const std::string& field : fields) {
        // At most 18 digits keeps std::stoll from overflowing: 999999999999999999 still fits a
        // 64-bit integer. Signs and hex prefixes fail the digit test, so stoll never sees text it
        // would throw on.
        if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 18)
            return std::nullopt;
        values.push_back(std::stoll(field));
    }
    TraceLine line;
    line.micros = values[0];
    line.address = static_cast<int>(values[1]);
    for (size_t i = 0; i < line.bytes.size(); ++i) {
        // Checked before the narrowing cast, which would otherwise turn 256 into 0 and let a bad
        // line pass as a good one.
        if (values[2 + i] > 255)
            return std::nullopt;
        line.bytes[i] = static_cast<uint8_t>(values[2 + i]);
    }
    return line;
}

// A plain connection whose receives give up after a few seconds.
int connectRaw(const std::string& path)
{
    // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one message and its length
    // can tell a request from a report.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // Five seconds. When they run out, recv returns -1, so a missing answer fails the test instead
    // of hanging it.
    timeval timeout{5, 0};
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // On failure the descriptor is closed here, so callers own one only when the result is 0 or
    // more.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes as a single message, of whatever length, which the board layer's fixed-size
// reports do not allow. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE.
bool sendRaw(int fd, const std::vector<uint8_t>& message)
{
    return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

// Gives each test its own folder, trace file and simulator process. A test calls launch(), then
// works on two separate channels: text commands through sim_ and reports through a
// SimSocketTransport on the same folder. Nothing orders one channel against the other, so the
// effect of a command is polled for with eventually(), while a report and a following read on one
// connection need no polling.
class K8055SimTest : public ::testing::Test {
protected:
    // SimProcess::command() writes to a pipe whose reader may already have exited; with the
    // default action that write would end the whole test program instead of returning false.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    // A fatal failure here makes gtest skip the test body, so no test runs without a folder.
    void SetUp() override { ASSERT_TRUE(dir_.valid()); }
    // The card layer's state is global to the test program, so a transport or handle left by one
    // test would reach the next. This runs before the members are destroyed, while a simulator
    // that is still running can be reached.
    void TearDown() override
    {
        qn::reset();
        qn::useTransport(nullptr);
    }

    // Puts the test's own options after the common ones, so each simulator started through here
    // shares the folder and the trace file.
    std::vector<std::string> argsWith(std::vector<std::string> extra) const
    {
        std::vector<std::string> args{"--dir", dir_.path(), "--trace", tracePath()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Starts `process` (the fixture's own by default) and waits until it is ready.
    ::testing::AssertionResult launch(std::vector<std::string> extra, SimProcess* process = nullptr)
    {
        // A second process gets the same folder and trace path as the fixture's own, which the
        // tests about stale sockets rely on.
        SimProcess& target = process ? *process : sim_;
        if (!target.start(K8055SIM_PATH, argsWith(std::move(extra))))
            return ::testing::AssertionFailure() << "cannot start " << K8055SIM_PATH;
        // Tests connect right after launch() returns, so returning before the ready line would
        // make their first open a race.
        if (!target.waitForReady(10s))
            return ::testing::AssertionFailure() << "k8055sim never printed ready";
        return ::testing::AssertionSuccess();
    }

    std::string tracePath() const { return dir_.file("trace.txt"); }
    std::string socketPath(int address) const { return SimSocketTransport::socketPath(dir_.path(), address); }

    // Reads the whole file anew on each call, so it can be polled. A file that does not exist yet
    // gives an empty list; a malformed line fails the test and is left out.
    std::vector<TraceLine> readTrace() const
    {
        std::vector<TraceLine> lines;
        std::ifstream file(tracePath());
        for (std::string text; std::getline(file, text);) {
            auto line = parseTraceLine(text);
            EXPECT_TRUE(line.has_value()) << "bad trace line: \"" << text << "\"";
            if (line)
                lines.push_back(*line);
        }
        return lines;
    }

    // False both for a failed read and for different bytes, so it can be polled until a command
    // has taken effect.
    static bool readsAs(BoardDevice& device, const Report& expected)
    {
        Report report{};
        return device.readReport(report) && report == expected;
    }

    testsupport::TempDir dir_;
    SimProcess sim_;  // declared after the folder: the child is gone before the folder is removed
};

TEST_F(K8055SimTest, OutputReportsAreTracedInOrderWithTheirBoardAddress)
{
    // Two addresses with a gap, opened in reverse order, so a board mixed up with its position in
    // the list would show in the trace.
    ASSERT_TRUE(launch({"--addresses", "0,2"}));
    SimSocketTransport transport(dir_.path());
    auto board2 = transport.open(2);
    auto board0 = transport.open(0);
    ASSERT_NE(board2, nullptr);
    ASSERT_NE(board0, nullptr);

    const std::vector<std::pair<BoardDevice*, TraceLine>> sent = {
        {board2.get(), {0, 2, {0, 1, 0, 0, 0, 0, 0, 16, 16}}},
        {board2.get(), {0, 2, {0, 2, 0, 0, 0, 0, 0, 16, 16}}},
        {board0.get(), {0, 0, {0, 5, 0, 7, 9, 0, 0, 16, 16}}},
        {board2.get(), {0, 2, {0, 5, 5, 128, 0, 0, 0, 16, 16}}},
    };
    // Waiting for each answer before the next write also fixes the order between the two
    // connections, which are otherwise independent.
    for (const auto& [device, line] : sent) {
        ASSERT_TRUE(device->writeReport(line.bytes));
        // An answered read proves the report before it was taken: one connection is served in order.
        Report ignored{};
        ASSERT_TRUE(device->readReport(ignored));
    }

    auto trace = readTrace();
    // Equal sizes also show that the reads left no lines of their own.
    ASSERT_EQ(trace.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(trace[i].address, sent[i].second.address) << i;
        EXPECT_EQ(trace[i].bytes, sent[i].second.bytes) << i;
        // Equal times are allowed, since two reports may fall within the same microsecond.
        if (i > 0) {
            EXPECT_LE(trace[i - 1].micros, trace[i].micros) << i;
        }
    }
}

TEST_F(K8055SimTest, TraceFileIsAppendedNotReplaced)
{
    {
        // The inner block closes the stream, so the line is on disk before the simulator opens the
        // file.
        std::ofstream earlier(tracePath());
        earlier << "1 0 0 5 0 0 0 0 0 16 16\n";
    }
    ASSERT_TRUE(launch({}));
    SimSocketTransport transport(dir_.path());
    auto board = transport.open(0);
    ASSERT_NE(board, nullptr);
    ASSERT_TRUE(board->writeReport(Report{0, 5, 1, 0, 0, 0, 0, 16, 16}));
    Report ignored{};
    ASSERT_TRUE(board->readReport(ignored));
    auto trace = readTrace();
    // The seeded line plus the new one; a truncated file would hold just one.
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[1].bytes, (Report{0, 5, 1, 0, 0, 0, 0, 16, 16}));
}

TEST_F(K8055SimTest, InCommandSetsTheInputsThatReadsReport)
{
    struct Case {
        const char* command;
        Report expected;
    };
    // Byte 1 holds the inputs, bytes 3 and 4 the analog values, then each counter takes two bytes,
    // low byte first: 4660 is 18 * 256 + 52, hence 52, 18, and 256 becomes 0, 1. The input byte is
    // given in hex, decimal and mixed-case hex in turn.
    const Case cases[] = {
        {"in 0 0x1F 200 50 4660 65535", {0, 0x1F, 0, 200, 50, 52, 18, 255, 255}},
        {"in 0 31 0 255 1 256", {0, 31, 0, 0, 255, 1, 0, 0, 1}},
        {"in 0 0XfF 1 2 3 4", {0, 255, 0, 1, 2, 3, 0, 4, 0}},
    };
    ASSERT_TRUE(launch({}));
    SimSocketTransport transport(dir_.path());
    auto board = transport.open(0);
    ASSERT_NE(board, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(sim_.command(c.command));
        EXPECT_TRUE(eventually([&] { return readsAs(*board, c.expected); }));
    }
}

TEST_F(K8055SimTest, MalformedCommandsChangeNothing)
{
    const Report inputs{0, 9, 0, 8, 7, 6, 0, 5, 0};
    ASSERT_TRUE(launch({}));
    SimSocketTransport transport(dir_.path());
    auto board = transport.open(0);
    ASSERT_NE(board, nullptr);
    ASSERT_TRUE(sim_.command("in 0 9 8 7 6 5"));
    ASSERT_TRUE(eventually([&] { return readsAs(*board, inputs); }));
    // Among these are a byte and a counter one past their maximum, too few fields, an address that
    // is not served, a negative number, a hex prefix without digits, an unknown word and a surplus
    // word.
    for (const char* bad : {"in 0 256 0 0 0 0", "in 0 1 2 3", "in 0 1 2 3 4 65536", "in 4 1 1 1 1 1",
                            "in 0 -1 0 0 0 0", "in 0 0x 0 0 0 0", "unplug 5", "unplug", "shout 0", "quit now"}) {
        ASSERT_TRUE(sim_.command(bad)) << bad;
    }
    // A marker command after the bad ones: once it shows, every bad one has been handled.
    const Report marker{0, 1, 0, 1, 1, 1, 0, 1, 0};
    // The marker differs from the earlier inputs in each value it sets. Without it, unchanged
    // inputs could just mean that the bad lines were still waiting in the pipe.
    ASSERT_TRUE(sim_.command("in 0 1 1 1 1 1"));
    ASSERT_TRUE(eventually([&] { return readsAs(*board, marker); }));
    ASSERT_TRUE(sim_.command("in 0 9 8 7 6 5"));
    EXPECT_TRUE(eventually([&] { return readsAs(*board, inputs); }));
    EXPECT_TRUE(sim_.running());
}

// The forms a person types: each changes only what it names, and every line is answered with the
// board's inputs as they are now.
TEST_F(K8055SimTest, ReadableCommandsSetWhatTheyNameAndAnswerEachLine)
{
    struct Case {
        const char* command;
        Report expected;
        const char* answer;
    };
    // The cases build on each other, so their order matters: the analog values set in the second
    // are still expected in the fifth. Inputs 1 and 3 together make 0x11, and 2, 4 and 5 make
    // 0xE0. In the last case 0x1F splits into 0x11, which are inputs, and 0x0E, which are not.
    const Case cases[] = {
        {"inputs 0 1 3", {0, 0x11, 0, 0, 0, 0, 0, 0, 0}, "board 0: inputs on: 1 3; analog 0 0; counters 0 0"},
        {"analog 0 120 40", {0, 0x11, 0, 120, 40, 0, 0, 0, 0}, "board 0: inputs on: 1 3; analog 120 40; counters 0 0"},
        {"counters 0 3 0x100", {0, 0x11, 0, 120, 40, 3, 0, 0, 1},
         "board 0: inputs on: 1 3; analog 120 40; counters 3 256"},
        {"inputs 0 5 2 4", {0, 0xE0, 0, 120, 40, 3, 0, 0, 1}, "board 0: inputs on: 2 4 5; analog 120 40; counters 3 256"},
        {"inputs 0", {0, 0, 0, 120, 40, 3, 0, 0, 1}, "board 0: inputs on: none; analog 120 40; counters 3 256"},
        // The raw byte in the board's own layout; the bits that are no input are pointed out.
        {"in 0 0x1f 1 2 3 4", {0, 0x1F, 0, 1, 2, 3, 0, 4, 0},
         "board 0: inputs on: 1 3; analog 1 2; counters 3 4 (bits 0x0e of the byte are no input; "
         "\"inputs\" takes input numbers)"},
    };
    ASSERT_TRUE(launch({}));
    SimSocketTransport transport(dir_.path());
    auto board = transport.open(0);
    ASSERT_NE(board, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(sim_.command(c.command));
        // One answer is taken per command, which keeps answers and commands in step through the
        // loop.
        EXPECT_EQ(sim_.nextLine(5s), std::optional<std::string>(c.answer));
        EXPECT_TRUE(eventually([&] { return readsAs(*board, c.expected); }));
    }
}

TEST_F(K8055SimTest, IgnoredLinesAreAnsweredWithTheReason)
{
    // Each answer quotes the rejected line and then names the first thing wrong with it: the
    // number of words, a value out of range, or an address without a board.
    const std::pair<const char*, const char*> cases[] = {
        {"inputs 0 6", "ignored \"inputs 0 6\": \"6\" is not an input; the inputs are 1 to 5"},
        {"inputs 0 0", "ignored \"inputs 0 0\": \"0\" is not an input; the inputs are 1 to 5"},
        {"analog 0 256 1", "ignored \"analog 0 256 1\": analog 1 \"256\" is not a number from 0 to 255"},
        {"analog 0 1", "ignored \"analog 0 1\": expected: analog ADDR ANA1 ANA2  (0 to 255)"},
        {"counters 0 1 65536", "ignored \"counters 0 1 65536\": counter 2 \"65536\" is not a number from 0 to 65535"},
        {"in 0 1 2 3", "ignored \"in 0 1 2 3\": expected: in ADDR BYTE ANA1 ANA2 CTR1 CTR2"},
        {"in 0 0x 0 0 0 0", "ignored \"in 0 0x 0 0 0 0\": the input byte \"0x\" is not a number from 0 to 255"},
        {"inputs 4 1", "ignored \"inputs 4 1\": no board at address 4 (boards: 0,2)"},
        {"unplug 10", "ignored \"unplug 10\": the address \"10\" is not a number from 0 to 9"},
        {"plug", "ignored \"plug\": expected: plug ADDR"},
        {"shout 0", "ignored \"shout 0\": unknown command \"shout\"; \"help\" lists the commands"},
        {"quit now", "ignored \"quit now\": expected: quit"},
    };
    // Serving 0 and 2 gives the "no board" answer a list to show, and leaves 4 a valid number
    // without a board.
    ASSERT_TRUE(launch({"--addresses", "0,2"}));
    SimSocketTransport transport(dir_.path());
    auto board = transport.open(0);
    ASSERT_NE(board, nullptr);
    ASSERT_TRUE(sim_.command("in 0 9 8 7 6 5"));
    // Takes the answer to the setup command; left unread, it would be compared with the first
    // case's answer and shift all the later ones.
    ASSERT_TRUE(sim_.nextLine(5s).has_value());
    for (const auto& [command, answer] : cases) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(sim_.command(command));
        EXPECT_EQ(sim_.nextLine(5s), std::optional<std::string>(answer));
    }
    // A blank line is no command and gets no answer: the next answer is the marker's.
    ASSERT_TRUE(sim_.command("   "));
    ASSERT_TRUE(sim_.command("unplug 2"));
    EXPECT_EQ(sim_.nextLine(5s), std::optional<std::string>("board 2: unplugged"));
    // Board 0 still has the inputs set before the loop, so neither the ignored lines nor
    // unplugging board 2 touched it.
    EXPECT_TRUE(readsAs(*board, Report{0, 9, 0, 8, 7, 6, 0, 5, 0}));
    EXPECT_TRUE(sim_.running());
}

// A reader that takes no answers fills the pipe; the boards must keep serving all the same.
TEST_F(K8055SimTest, UnreadAnswersDoNotStallTheBoards)
{
    // This test never calls nextLine(), so the answers pile up in the pipe from the simulator's
    // output.
    ASSERT_TRUE(launch({}));
    SimSocketTransport transport(dir_.path());
    auto board = transport.open(0);
    ASSERT_NE(board, nullptr);
    for (int i = 0; i < 3000; ++i)  // far more than a pipe holds
        ASSERT_TRUE(sim_.command("counters 0 " + std::to_string(i) + " 7"));
    // The last command sets counter 1 to 2999, which is 0x0BB7 and so reads as 0xB7, 0x0B. Seeing
    // it means that the commands were worked through to the end, and the answered read shows the
    // board is still served.
    EXPECT_TRUE(eventually([&] { return readsAs(*board, Report{0, 0, 0, 0, 0, 0xB7, 0x0B, 7, 0}); }, 20s));
}

TEST_F(K8055SimTest, CounterResetCommandsReachTheModel)
{
    ASSERT_TRUE(launch({}));
    SimSocketTransport transport(dir_.path());
    auto board = transport.open(0);
    ASSERT_NE(board, nullptr);
    ASSERT_TRUE(sim_.command("in 0 0 0 0 4660 65535"));
    ASSERT_TRUE(eventually([&] { return readsAs(*board, Report{0, 0, 0, 0, 0, 52, 18, 255, 255}); }));
    // A report with 3 in byte 1 clears counter 1 and leaves counter 2 at 65535; the one with 4
    // below clears counter 2. The reads need no polling because they follow the reports on the
    // same connection.
    ASSERT_TRUE(board->writeReport(Report{0, 3, 0, 0, 0, 0, 0, 16, 16}));
    EXPECT_TRUE(readsAs(*board, Report{0, 0, 0, 0, 0, 0, 0, 255, 255}));
    ASSERT_TRUE(board->writeReport(Report{0, 4, 0, 0, 0, 0, 0, 16, 16}));
    EXPECT_TRUE(readsAs(*board, Report{0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(K8055SimTest, CardFunctionsWorkThroughTheSimulator)
{
    ASSERT_TRUE(launch({"--addresses", "1,3"}));
    // Must come before QN_Open(), which looks for boards through the transport set here.
    qn::useTransport(std::make_shared<SimSocketTransport>(dir_.path()));
    // Only 1 and 3 are served, so opening address 0 has to fail rather than fall back to another
    // board.
    EXPECT_EQ(qn::QN_Open(0), nullptr);
    // QN_Read() and QN_Write() take no board argument; they work on the handle and values kept in
    // g_card.
    g_card.handle = qn::QN_Open(1);
    ASSERT_NE(g_card.handle.load(), nullptr);
    g_card.digOuts = 0x81;
    g_card.anaOut1 = 12;
    g_card.setting1 = 16;
    g_card.setting2 = 16;
    ASSERT_TRUE(sim_.command("in 1 0x10 200 50 4660 65535"));
    // A successful read alone may still carry the old inputs, so the wait also asks for the new
    // counter value. The checks below then look at that same read.
    ASSERT_TRUE(eventually([] { return qn::QN_Read() == 0 && g_card.counter1 == 4660; }));
    EXPECT_EQ(g_card.digIns, 0x10);
    EXPECT_EQ(g_card.anaIn1, 200);
    EXPECT_EQ(g_card.anaIn2, 50);
    EXPECT_EQ(g_card.counter2, 65535);
    ASSERT_EQ(qn::QN_Write(5), 0);
    // Used as a barrier: once this read is answered, the report written before it is in the trace.
    ASSERT_EQ(qn::QN_Read(), 0);
    auto trace = readTrace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].address, 1);
    // The argument 5 lands in byte 1, followed by digOuts 0x81 and anaOut1 12; the two settings of
    // 16 fill the last two bytes.
    EXPECT_EQ(trace[0].bytes, (Report{0, 5, 0x81, 12, 0, 0, 0, 16, 16}));
}

TEST_F(K8055SimTest, UnplugFailsTheBoardAndRefusesNewConnections)
{
    ASSERT_TRUE(launch({"--addresses", "0,1"}));
    SimSocketTransport transport(dir_.path());
    auto board0 = transport.open(0);
    auto board1 = transport.open(1);
    ASSERT_NE(board0, nullptr);
    ASSERT_NE(board1, nullptr);
    ASSERT_TRUE(sim_.command("unplug 0"));
    Report report{};
    // The command travels through another channel, so reads may still succeed for a moment. From
    // the first failure on, the connection has to stay dead.
    ASSERT_TRUE(eventually([&] { return !board0->readReport(report); }));
    EXPECT_FALSE(board0->writeReport(Report{0, 5, 1, 0, 0, 0, 0, 16, 16}));
    EXPECT_FALSE(board0->readReport(report));
    EXPECT_EQ(transport.open(0), nullptr);
    // The other board carries on.
    EXPECT_TRUE(board1->writeReport(Report{0, 5, 2, 0, 0, 0, 0, 16, 16}));
    EXPECT_TRUE(board1->readReport(report));
    auto trace = readTrace();
    // Only board 1's report is there; the one written to the unplugged board left no line.
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].address, 1);
}

TEST_F(K8055SimTest, PlugBringsTheBoardBackAsFromAReset)
{
    ASSERT_TRUE(launch({}));
    SimSocketTransport transport(dir_.path());
    auto before = transport.open(0);
    ASSERT_NE(before, nullptr);
    ASSERT_TRUE(sim_.command("in 0 0x11 7 8 300 400"));
    // Low byte first, 300 is 1 * 256 + 44 and 400 is 1 * 256 + 144. Nonzero counters are needed
    // here to show later that plugging in clears them.
    ASSERT_TRUE(eventually([&] { return readsAs(*before, Report{0, 0x11, 0, 7, 8, 44, 1, 144, 1}); }));
    ASSERT_TRUE(before->writeReport(Report{0, 5, 0xFF, 9, 9, 0, 0, 16, 16}));
    ASSERT_TRUE(eventually([&] { return readTrace().size() == 1; }));  // taken before the unplug
    ASSERT_TRUE(sim_.command("unplug 0"));
    Report report{};
    ASSERT_TRUE(eventually([&] { return !before->readReport(report); }));
    ASSERT_TRUE(sim_.command("plug 5"));  // no such board: ignored
    ASSERT_TRUE(sim_.command("plug 0"));

    std::unique_ptr<BoardDevice> after;
    // The open is retried until the plug command has been handled. The assignment inside the
    // condition keeps the device that finally opened, so no second connection is made.
    ASSERT_TRUE(eventually([&] { return (after = transport.open(0)) != nullptr; }));
    // Inputs as last set, counters cleared; the old connection stays dead.
    EXPECT_TRUE(readsAs(*after, Report{0, 0x11, 0, 7, 8, 0, 0, 0, 0}));
    EXPECT_FALSE(before->readReport(report));
    EXPECT_TRUE(after->writeReport(Report{0, 5, 0x02, 0, 0, 0, 0, 16, 16}));
    ASSERT_TRUE(eventually([&] { return readTrace().size() == 2; }));
    auto trace = readTrace();
    EXPECT_EQ(trace[1].bytes[2], 0x02);
}

TEST_F(K8055SimTest, SecondConnectionToABoardIsClosedAtOnce)
{
    ASSERT_TRUE(launch({}));
    SimSocketTransport transport(dir_.path());
    auto first = transport.open(0);
    ASSERT_NE(first, nullptr);
    // The refusal shows up as a null device, not as a device whose first read fails.
    EXPECT_EQ(transport.open(0), nullptr);
    Report report{};
    EXPECT_TRUE(first->readReport(report));
    // Destroying the device closes its connection and frees the board for the open below.
    first.reset();
    // The simulator sees the end of the first connection before the next one arrives.
    EXPECT_NE(transport.open(0), nullptr);
}

TEST_F(K8055SimTest, QuitOrEndOfInputEndsTheProgramAndRemovesItsSockets)
{
    // Each round has a process of its own, because the first one has exited by the time the second
    // starts. Both use the same folder, so the second also needs the first round's sockets to be
    // gone.
    for (bool byQuit : {true, false}) {
        SCOPED_TRACE(byQuit ? "quit" : "end of input");
        SimProcess process;
        ASSERT_TRUE(launch({"--addresses", "0,3"}, &process));
        EXPECT_TRUE(std::filesystem::exists(socketPath(0)));
        EXPECT_TRUE(std::filesystem::exists(socketPath(3)));
        // Only the addresses asked for get a socket.
        EXPECT_FALSE(std::filesystem::exists(socketPath(1)));
        SimSocketTransport transport(dir_.path());
        auto board = transport.open(3);  // an open connection must not keep it alive
        ASSERT_NE(board, nullptr);
        if (byQuit)
            ASSERT_TRUE(process.command("quit"));
        else
            process.closeInput();
        // Zero means a normal exit; waitForExit() gives no value for a process ended by a signal
        // or still running at the timeout.
        EXPECT_EQ(process.waitForExit(10s), std::optional<int>(0));
        EXPECT_FALSE(std::filesystem::exists(socketPath(0)));
        EXPECT_FALSE(std::filesystem::exists(socketPath(3)));
        Report report{};
        EXPECT_FALSE(board->readReport(report));
    }
}

TEST_F(K8055SimTest, TerminationSignalRemovesTheSockets)
{
    ASSERT_TRUE(launch({}));
    sim_.kill(SIGTERM);
    // Death by the signal itself would give no value here, so a 0 shows that SIGTERM was handled
    // and led to an ordinary exit.
    EXPECT_EQ(sim_.waitForExit(10s), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(socketPath(0)));
}

TEST_F(K8055SimTest, LatencyDelaysAnswersAndEffects)
{
    // Has to match the 300 passed on the command line below.
    constexpr auto latency = 300ms;
    ASSERT_TRUE(launch({"--latency-ms", "300"}));
    SimSocketTransport transport(dir_.path());
    auto board = transport.open(0);
    ASSERT_NE(board, nullptr);

    auto before = std::chrono::steady_clock::now();
    Report report{};
    ASSERT_TRUE(board->readReport(report));
    // Only the lower bound is checked, since a busy machine may add any amount of delay.
    EXPECT_GE(std::chrono::steady_clock::now() - before, latency);

    before = std::chrono::steady_clock::now();
    ASSERT_TRUE(board->writeReport(Report{0, 5, 1, 0, 0, 0, 0, 16, 16}));
    // Looks after 100 of the 300 ms, which leaves 200 ms of room for a slow wake-up before the
    // report is due.
    std::this_thread::sleep_for(latency / 3);
    EXPECT_TRUE(readTrace().empty()) << "the report took effect before the latency passed";
    ASSERT_TRUE(eventually([&] { return readTrace().size() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - before, latency);
}

TEST_F(K8055SimTest, ClientsThatVanishOrSendOddMessagesDoNotDisturbIt)
{
    ASSERT_TRUE(launch({"--latency-ms", "100"}));
    // Gone before its answer is due; its report was sent, so it still takes effect.
    int vanishing = connectRaw(socketPath(0));
    ASSERT_GE(vanishing, 0);
    // The single byte R asks for a read and nine bytes are an output report. Both are sent before
    // the close, well within the 100 ms latency.
    ASSERT_TRUE(sendRaw(vanishing, {'R'}));
    ASSERT_TRUE(sendRaw(vanishing, {0, 5, 3, 0, 0, 0, 0, 16, 16}));
    ::close(vanishing);

    SimSocketTransport transport(dir_.path());
    std::unique_ptr<BoardDevice> board;
    // A board serves one connection at a time, so this open is retried until the vanished client
    // has been let go.
    ASSERT_TRUE(eventually([&] { return (board = transport.open(0)) != nullptr; }));
    EXPECT_TRUE(eventually([&] { return readTrace().size() == 1; }));

    // Odd messages are dropped; the connection still works afterwards.
    board.reset();
    int odd = -1;
    // A successful connect is no proof of being served, as a surplus connection is accepted and
    // then closed. Only a nine-byte answer to R counts; each retry first closes the descriptor of
    // the one before.
    ASSERT_TRUE(eventually([&] {
        if (odd >= 0)
            ::close(odd);
        odd = connectRaw(socketPath(0));
        uint8_t answer[16];
        return odd >= 0 && sendRaw(odd, {'R'}) && ::recv(odd, answer, sizeof answer, 0) == 9;
    }));
    // One byte that is not R, then lengths below, just above and far above the nine of a report.
    for (const std::vector<uint8_t>& message :
         {std::vector<uint8_t>{'X'}, std::vector<uint8_t>(5, 1), std::vector<uint8_t>(10, 1),
          std::vector<uint8_t>(100, 1)})
        ASSERT_TRUE(sendRaw(odd, message));
    ASSERT_TRUE(sendRaw(odd, {'R'}));
    uint8_t answer[16];
    EXPECT_EQ(::recv(odd, answer, sizeof answer, 0), 9);
    ::close(odd);
    // Still just the vanished client's report, so none of the odd messages was taken as one.
    EXPECT_EQ(readTrace().size(), 1u);
    EXPECT_TRUE(sim_.running());
}

TEST_F(K8055SimTest, LiveSocketIsKeptAndAStaleOneReplaced)
{
    ASSERT_TRUE(launch({}));
    SimProcess second;
    // Same folder and default address as the running simulator, so both want the same socket path.
    // The loser exits with 1 and never prints ready.
    ASSERT_TRUE(second.start(K8055SIM_PATH, argsWith({})));
    EXPECT_FALSE(second.waitForReady(10s));
    EXPECT_EQ(second.waitForExit(10s), std::optional<int>(1));

    // A killed simulator leaves its socket file behind; the next one takes the path over.
    sim_.kill(SIGKILL);
    // Reaps the process, so it is certainly gone before the third one tries the path.
    sim_.waitForExit(10s);
    ASSERT_TRUE(std::filesystem::exists(socketPath(0)));
    SimProcess third;
    ASSERT_TRUE(launch({}, &third));
    SimSocketTransport transport(dir_.path());
    EXPECT_NE(transport.open(0), nullptr);
}

TEST_F(K8055SimTest, MissingFolderIsCreatedForItsUserAlone)
{
    // Two levels are missing, so the parent has to be created as well.
    const std::string folder = dir_.file("new/boards");
    SimProcess process;
    ASSERT_TRUE(process.start(K8055SIM_PATH, {"--dir", folder}));
    ASSERT_TRUE(process.waitForReady(10s));
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    SimSocketTransport transport(folder);
    EXPECT_NE(transport.open(0), nullptr);
}

// Whoever may write to the folder could put a board socket of their own in the server's way.
TEST_F(K8055SimTest, FolderThatOthersCanWriteIsRefused)
{
    // Write permission for the group, for others, for the group with set-group-ID, and for
    // everyone with and without the sticky bit. The sticky bit does not make a folder acceptable.
    for (const mode_t mode : {0770, 0707, 02770, 01777, 0777}) {
        SCOPED_TRACE(::testing::Message() << "mode " << std::oct << mode);
        const std::string folder = dir_.file("open" + std::to_string(mode));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // Set with chmod because the umask would take bits away from a mode given to mkdir.
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        SimProcess process;
        ASSERT_TRUE(process.start(K8055SIM_PATH, {"--dir", folder}));
        EXPECT_FALSE(process.waitForReady(10s));
        EXPECT_EQ(process.waitForExit(10s), std::optional<int>(1));
        // The refusal has to come before any socket is created in the folder.
        EXPECT_FALSE(std::filesystem::exists(SimSocketTransport::socketPath(folder, 0)));
    }
}

TEST_F(K8055SimTest, BadArgumentsAreRefused)
{
    // In order: no options, an option without its value, no folder, a repeated address, one that
    // is no number, an empty list entry, two addresses out of range, a negative latency and an
    // unknown option. Address 4 is refused while other tests serve 3, so 3 is the highest.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--dir"},
        {"--addresses", "0"},
        {"--dir", ".", "--addresses", "0,0"},
        {"--dir", ".", "--addresses", "1,x"},
        {"--dir", ".", "--addresses", "0,"},
        {"--dir", ".", "--addresses", "10"},
        {"--dir", ".", "--addresses", "0,4"},
        {"--dir", ".", "--latency-ms", "-1"},
        {"--dir", ".", "--colour", "blue"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        SimProcess process;
        ASSERT_TRUE(process.start(K8055SIM_PATH, args));
        EXPECT_FALSE(process.waitForReady(10s));
        // Bad arguments give 2, which tells them apart from the 1 of a refused folder or a socket
        // in use.
        EXPECT_EQ(process.waitForExit(10s), std::optional<int>(2));
    }
}

}  // namespace
}  // namespace qnsrv
