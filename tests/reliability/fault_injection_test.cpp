// Faults around the running quarn program: its board unplugged while outputs pulse, and its log
// folder taken away while it polls.

#include "server_on_simulator.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The input file's nine lines for what `in 0 0x91 200 7 12 34` sets: inputs 1, 3 and 5 on,
// counters 12 and 34, analog inputs 200 and 7.
const std::string kReadingsA = "1\r\n0\r\n1\r\n0\r\n1\r\n12\r\n34\r\n200\r\n7\r\n";
const std::string kInputsA = "in 0 0x91 200 7 12 34";
// `in 0 0x60 5 6 7 8`: inputs 2 and 4 on, counters 7 and 8, analog inputs 5 and 6.
const std::string kReadingsB = "0\r\n1\r\n0\r\n1\r\n0\r\n7\r\n8\r\n5\r\n6\r\n";
const std::string kInputsB = "in 0 0x60 5 6 7 8";

// ---------------------------------------------------------------------------------------------

TEST_F(ServerOnSimulator, UnpluggedBoardRefusesCommandsAndGetsTheOutputsThatShouldBeOnWhenBack)
{
    ServerState& s = settings();
    s.g_InputPollTime = 100;
    s.g_outTimes[0] = 3000;  // trigger 1: output 1 pulses for 3 s
    s.g_usetime[1] = 0;      // trigger 2: output 2 stays on until an off command
    s.g_xbar[2][3] = 1;      // trigger 3: outputs 3 and 4, both in group C
    s.g_groups[3] = 2;
    startServer();
    ASSERT_TRUE(sim->writeLine(kInputsA));
    ASSERT_TRUE(waitForInputFile(kReadingsA));

    ASSERT_EQ(request(pipe, "1"), "0");
    ASSERT_EQ(request(pipe, "2"), "1");
    ASSERT_TRUE(waitForLastOutputs(0x03));

    ASSERT_TRUE(sim->writeLine("unplug 0"));
    ASSERT_TRUE(sim->writeLine(kInputsB));  // readings the server can no longer see
    ASSERT_TRUE(waitUntil([&] { return request(pipe, "4") == "-4"; }, 5s)) << "the board's absence went unseen";
    const std::string traceAtUnplug = readFile(dir.file("trace.txt"));
    // No file at all rather than old readings that pass for current ones.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(inputFilePath()); }, 5s)) << inputFile();

    // Nothing is switched while the board is away, not even later.
    struct Case {
        const char* request;
        const char* reply;
    };
    const Case whileAway[] = {
        {"1", "-4"},   // output 1 still pulses
        {"3", "-4"},   // would be a clash
        {"90", "-1"},  // not a command
        {"20", "-4"},  // output 2 stays on
        {"5", "-4"},
    };
    for (const Case& c : whileAway)
        EXPECT_EQ(request(pipe, c.request), c.reply) << "request " << c.request;
    std::this_thread::sleep_for(1s);  // ten more poll periods
    EXPECT_EQ(readFile(dir.file("trace.txt")), traceAtUnplug) << "the board was still reached";
    EXPECT_FALSE(fs::exists(inputFilePath())) << "the input file came back without the board";

    // Back: output 2 is on, output 1 only until its pulse ends, output 5 never.
    ASSERT_TRUE(sim->writeLine("plug 0"));
    EXPECT_TRUE(waitForLastOutputs(0x02));
    EXPECT_FALSE(anyReportHadOutputs(0x10)) << "a refused command reached the board";
    ASSERT_TRUE(sim->writeLine(kInputsB));  // a board back from a reset has its counters at 0
    EXPECT_TRUE(waitForInputFile(kReadingsB));
    EXPECT_EQ(request(pipe, "3"), "-3");
    EXPECT_EQ(request(pipe, "20"), "1");
    EXPECT_TRUE(waitForLastOutputs(0x00));
    EXPECT_TRUE(quarn->running());
}

// ---------------------------------------------------------------------------------------------

// What lies at a path: nothing, a file's content, or a folder's names and contents.
std::string describe(const std::string& path)
{
    std::error_code error;
    if (fs::is_directory(path, error)) {
        std::string listing = "folder:";
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path, error))
            names.insert(entry.path().filename().string());
        for (const auto& name : names)
            listing += " " + name + "=" + readFile(path + "/" + name);
        return listing;
    }
    if (fs::exists(path, error))
        return "file: " + readFile(path);
    return "absent";
}

struct FolderFault {
    const char* name;
    void (*breakIt)(const std::string& folder);
    void (*repair)(const std::string& folder);
    bool permissionBased;  // root writes through permission bits, so it cannot show this one
};

const FolderFault kFolderFaults[] = {
    {"Removed", [](const std::string& f) { fs::remove_all(f); },
     [](const std::string& f) { fs::create_directory(f); }, false},
    {"ReplacedByAFile",
     [](const std::string& f) {
         fs::remove_all(f);
         std::ofstream(f) << "not a folder";
     },
     [](const std::string& f) {
         fs::remove(f);
         fs::create_directory(f);
     },
     false},
    {"ReadOnly", [](const std::string& f) { fs::permissions(f, fs::perms(0555)); },
     [](const std::string& f) { fs::permissions(f, fs::perms(0755)); }, true},
};

void PrintTo(const FolderFault& fault, std::ostream* out)
{
    *out << fault.name;
}

class LogFolderFault : public ServerOnSimulator, public ::testing::WithParamInterface<FolderFault> {};

TEST_P(LogFolderFault, WritesAreSkippedTheServerRunsOnAndTheFileComesBack)
{
    const FolderFault& fault = GetParam();
    if (fault.permissionBased && ::geteuid() == 0)
        GTEST_SKIP() << "running as root: permission bits do not stop root's writes";
    logFolder = dir.file("logs");
    fs::create_directory(logFolder);
    settings().g_InputPollTime = 100;
    startServer();
    ASSERT_TRUE(sim->writeLine(kInputsA));
    ASSERT_TRUE(waitForInputFile(kReadingsA));

    fault.breakIt(logFolder);
    const std::string broken = describe(logFolder);
    ASSERT_TRUE(sim->writeLine(kInputsB));  // any write that got through would show these
    // Fifteen poll periods: the folder stays as the fault left it, and requests are served.
    const auto end = Clock::now() + 1500ms;
    int served = 0;
    while (Clock::now() < end) {
        ASSERT_EQ(describe(logFolder), broken);
        ASSERT_EQ(request(pipe, served % 2 == 0 ? "1" : "10"), "0");
        ++served;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(served, 10);

    fault.repair(logFolder);
    EXPECT_TRUE(waitForInputFile(kReadingsB)) << "the input file did not come back";
    EXPECT_TRUE(quarn->running());
}

INSTANTIATE_TEST_SUITE_P(Faults, LogFolderFault, ::testing::ValuesIn(kFolderFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::testing
