// The built quarn program, run as a process on the offscreen platform: the one-instance guard,
// the board search, the closing signals, and the board's last report at exit (k8055sim --trace).

#include "as_user.h"
#include "quarn_process.h"

#include <sys/un.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

namespace quarn::testing {
namespace {

TEST_F(QuarnProcess, SecondStartWithTheSamePipeShowsTheOneInstanceMessageAndExitsZero)
{
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    auto first = startQuarn({"--simulate"}, pipe);
    ASSERT_TRUE(waitListening(pipe));

    auto second = startQuarn({"--simulate"}, pipe, "", "second");
    EXPECT_EQ(second->waitExit(kExitLimit), 0);
    const std::string said = readFile(dir.file("second.err"));
    EXPECT_NE(said.find("You can only run one instance of this program at a time!"), std::string::npos) << said;
    // Why, and what to do.
    EXPECT_NE(said.find("already serves the request socket " + pipe + ". Close that one first"), std::string::npos)
        << said;

    // A server with its own pipe path is not held back by the first.
    std::filesystem::create_directory(dir.file("other"));
    const std::string otherPipe = dir.file("other/pipe");
    auto other = std::make_unique<Process>(quarnBinary(), std::vector<std::string>{"--simulate"}, dir.file("other"),
                                           environment(otherPipe), dir.file("other.err"));
    EXPECT_TRUE(waitListening(otherPipe));
    other->signal(SIGTERM);
    EXPECT_EQ(other->waitExit(kExitLimit), 1);

    first->signal(SIGTERM);
    EXPECT_EQ(first->waitExit(kExitLimit), 1);
    // Neither the refused server nor the closed one leaves a lock file behind.
    EXPECT_FALSE(std::filesystem::exists(pipe + ".lock"));
    EXPECT_FALSE(std::filesystem::exists(otherPipe + ".lock"));
}

// The guard used to be a name in the abstract socket namespace, which any user may bind first.
TEST_F(QuarnProcess, AnotherUserHoldingTheOldAbstractGuardNameDoesNotStopTheStart)
{
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    uint64_t hash = 14695981039346656037ull;  // FNV-1a of the socket path, as the name was made
    for (const unsigned char c : pipe) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[40];
    std::snprintf(name, sizeof name, "quarn-instance-%016llx", static_cast<unsigned long long>(hash));
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        ::close(hold[1]);
        if (::setgid(testsupport::kNogroup) != 0 || ::setuid(testsupport::kNobody) != 0)
            ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name, std::strlen(name));
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name));
        const char bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &bound, 1);
        char end;
        n = ::read(hold[0], &end, 1);
        ::_exit(0);
    }
    char bound = 0;
    ASSERT_EQ(::read(ready[0], &bound, 1), 1);
    ASSERT_EQ(bound, 'y');

    auto quarn = startQuarn({"--simulate"}, pipe);
    EXPECT_TRUE(waitListening(pipe)) << readFile(dir.file("quarn.err"));
    quarn->signal(SIGTERM);
    EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
    ::close(hold[1]);
    ::waitpid(squatter, nullptr, 0);
    for (const int fd : {ready[0], ready[1], hold[0]})
        ::close(fd);
}

// In a socket folder that the group may write, a member could swap the socket for one of its own
// or take its name first; the server does not start there.
TEST_F(QuarnProcess, SocketFolderThatOthersCanWriteIsRefused)
{
    writeSettings(settingsText(settings()));
    const std::string folder = dir.file("run");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, testsupport::kNogroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);

    auto quarn = startQuarn({"--simulate"}, folder + "/pipeTank");

    EXPECT_EQ(quarn->waitExit(kExitLimit), 3);
    EXPECT_NE(readFile(dir.file("quarn.err"))
                  .find("The socket folder " + folder + " is writable by others"),
              std::string::npos)
        << readFile(dir.file("quarn.err"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/pipeTank"));
}

TEST_F(QuarnProcess, NoBoardShowsItsMessageAndExitsZero)
{
    writeSettings(settingsText(settings()));
    std::filesystem::create_directory(dir.file("empty"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string simDir;
    };
    const Case cases[] = {
        {"k8055sim folder without boards", {}, dir.file("empty")},
        {"no simulated address", {"--simulate="}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto quarn = startQuarn(c.args, dir.file("pipe"), c.simDir);
        EXPECT_EQ(quarn->waitExit(kExitLimit), 0);
        EXPECT_NE(readFile(dir.file("quarn.err")).find("Unable to locate a K8055 card on your system!"),
                  std::string::npos);
    }
}

TEST_F(QuarnProcess, BoardsAtOneAndThreeGiveAddressOne)
{
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "1,3");
    auto quarn = startQuarn({}, pipe, dir.file("sim"));
    ASSERT_TRUE(waitListening(pipe));
    EXPECT_TRUE(std::filesystem::exists(dir.file("CARD1-INS.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("CARD3-INS.txt")));
    quarn->signal(SIGTERM);
    EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
}

// Each closing signal runs the closing handler: the settings reach the file, and the process
// ends with 1 even though the listener is waiting for a client.
class QuarnSignal : public QuarnProcess, public ::testing::WithParamInterface<int> {};

TEST_P(QuarnSignal, ClosesTheWindowThroughTheClosingHandlerAndExitsOne)
{
    writeLooseSettings();
    const std::string pipe = dir.file("pipe");
    auto quarn = startQuarn({"--simulate"}, pipe);
    ASSERT_TRUE(waitListening(pipe));
    // A client that never sends its request keeps a pipe worker waiting.
    const int idleClient = connectTo(pipe);
    EXPECT_GE(idleClient, 0);
    quarn->signal(GetParam());
    EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
    ::close(idleClient);
    EXPECT_EQ(readFile(dir.file("quarn.ini")), settingsText(settings()));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pipe))) << "a dead socket stayed behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, QuarnSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(QuarnProcess, PipeThatCannotBeCreatedShowsItsMessageAndClosesTheWindow)
{
    settings().g_anaOuts[0] = 12;
    writeLooseSettings();
    auto quarn = startQuarn({"--simulate"}, dir.file("no-such-folder/pipe"));
    EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
    EXPECT_NE(readFile(dir.file("quarn.err")).find("Unable to create a named pipe!"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("quarn.ini")), settingsText(settings()));  // the closing handler ran
}

TEST_F(QuarnProcess, SigtermWithPulsesRunningEndsWithAllOutputsOffAndTheSettingsSaved)
{
    for (int o = 0; o < 8; ++o)
        settings().g_outTimes[o] = 600000;
    settings().g_inverts[6] = 1;  // an inverted output is on while idle
    settings().g_anaOuts[0] = 99;
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    auto quarn = startQuarn({}, pipe, dir.file("sim"));
    ASSERT_TRUE(waitListening(pipe));
    EXPECT_EQ(request(pipe, "1"), "0");
    EXPECT_EQ(request(pipe, "3"), "2");

    // Outputs 1 and 3 pulsing, 7 at rest (inverted).
    ASSERT_TRUE(waitForLastOutputs(0x01 | 0x04 | 0x40));

    quarn->signal(SIGTERM);
    EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
    const std::vector<int> last = settledLastReport();
    ASSERT_EQ(last.size(), 10u);
    EXPECT_EQ(last[2], 5);  // command 5
    EXPECT_EQ(last[3], 0);  // digital outputs
    EXPECT_EQ(last[4], 0);  // analog output 1
    EXPECT_EQ(last[5], 0);  // analog output 2
    EXPECT_EQ(readFile(dir.file("quarn.ini")), settingsText(settings()));
}

TEST_F(QuarnProcess, ReadOnlySettingsStillGiveTheFinalAllOff)
{
    for (int o = 0; o < 8; ++o)
        settings().g_outTimes[o] = 600000;
    settings().g_anaOuts[1] = 50;
    writeSettings(settingsText(settings()));
    ASSERT_EQ(::chmod(dir.file("quarn.ini").c_str(), 0444), 0);
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    auto quarn = startQuarn({}, pipe, dir.file("sim"));
    ASSERT_TRUE(waitListening(pipe));
    EXPECT_EQ(request(pipe, "2"), "1");
    ASSERT_TRUE(waitForLastOutputs(0x02));

    quarn->signal(SIGTERM);
    EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
    const std::vector<int> last = settledLastReport();
    ASSERT_EQ(last.size(), 10u);
    EXPECT_EQ(last[3], 0);  // digital outputs
    EXPECT_EQ(last[5], 0);  // analog output 2
    EXPECT_EQ(readFile(dir.file("quarn.ini")), settingsText(settings()));
}

// Start-up has already set the board (an inverted output on at rest, an analog output set) when
// the window fails to build: the process must not end with the board left so.
TEST_F(QuarnProcess, WindowThatCannotBeBuiltSwitchesEverythingOffAndExitsTwo)
{
    settings().g_inverts[6] = 1;
    settings().g_anaOuts[0] = 99;
    writeSettings(settingsText(settings()));
    auto sim = startSimulator(dir.file("sim"), "0");
    extraEnvironment = {"QUARN_TEST_FAULT=window-build"};
    auto quarn = startQuarn({}, dir.file("pipe"), dir.file("sim"));
    EXPECT_EQ(quarn->waitExit(kExitLimit), 2);
    const std::string err = readFile(dir.file("quarn.err"));
    EXPECT_NE(err.find("Fatal Error"), std::string::npos) << err;
    EXPECT_NE(err.find("QUARN_TEST_FAULT=window-build"), std::string::npos) << err;
    // The simulator traces a report a moment after it arrives: read the trace once it is whole.
    // Start-up sends the analog outputs itself; the inverted output's rest level comes from a
    // helper thread a moment later, which the failed build may or may not wait for.
    const std::vector<int> last = settledLastReport();
    std::istringstream trace(readFile(dir.file("trace.txt")));
    bool analogWasSet = false;
    for (std::string line; std::getline(trace, line) && !analogWasSet;) {
        std::istringstream fields(line);
        long long micros = 0;
        int address = 0, id = 0, command = 0, outputs = 0, analog1 = 0;
        analogWasSet = fields >> micros >> address >> id >> command >> outputs >> analog1 && analog1 == 99;
    }
    EXPECT_TRUE(analogWasSet) << "start-up never set the analog output";
    ASSERT_EQ(last.size(), 10u);
    EXPECT_EQ(last[3], 0);  // digital outputs
    EXPECT_EQ(last[4], 0);  // analog output 1
}

}  // namespace
}  // namespace quarn::testing
