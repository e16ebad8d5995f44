// quarn before its window: --help, no display, a closing signal while a start-up message box is
// up, and a board that another server holds.

#include "quarn_process.h"

#include <filesystem>

namespace quarn::testing {
namespace {

// The usual environment of a test server with some entries replaced (the first entry of a name
// is the one the program sees).
std::vector<std::string> replaced(std::vector<std::string> environment, const std::vector<std::string>& changes)
{
    for (const std::string& change : changes) {
        // The name keeps its '=', so "DISPLAY=:97" is matched as "DISPLAY=" and cannot hit a
        // longer name that merely begins the same. Each change must contain a '=': without one the
        // name would be empty and match every entry.
        const std::string name = change.substr(0, change.find('=') + 1);
        for (std::string& entry : environment) {
            if (entry.compare(0, name.size(), name) == 0)
                entry = change;
        }
        // Covers a name the environment did not have yet. After a replacement this is a second,
        // equal entry, which changes nothing because the first one counts.
        environment.push_back(change);
    }
    return environment;
}

TEST_F(QuarnProcess, HelpPrintsTheUsageAndStartsNothing)
{
    // --simulate is passed along so that help has to win over an option that would otherwise start
    // a server. The missing pipe and settings file show that it stopped before either was made.
    const std::string pipe = dir.file("pipe");
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        Process quarn(quarnBinary(), {option, "--simulate"}, dir.path(), environment(pipe), dir.file("quarn.err"),
                      true);
        EXPECT_EQ(quarn.readLine(kStartLimit),
                  "usage: quarn [--simulate[=LIST]] [--no-client-controls] [--rules FILE] [--no-rules]");
        EXPECT_EQ(quarn.waitExit(kExitLimit), 0);
        EXPECT_FALSE(std::filesystem::exists(pipe));
        EXPECT_FALSE(std::filesystem::exists(dir.file("quarn.ini")));
    }
}

TEST_F(QuarnProcess, WithoutADisplayItSaysSoAndExitsFour)
{
    // Status 4 sets this ending apart from the 0 of --help and the 1 of a server closed by a
    // signal.
    const std::string pipe = dir.file("pipe");
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        const char* says;
    };
    // Both rows also empty QT_QPA_PLATFORM, since a platform chosen there, such as offscreen,
    // would need no display. A variable set to nothing counts as not set, as the first row's
    // message shows.
    const Case cases[] = {
        {"nothing set", {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="},
         "quarn: no display was found (neither DISPLAY nor WAYLAND_DISPLAY is set)."},
        {"a display that is not there", {"DISPLAY=:97", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="},
         "quarn: the display DISPLAY=:97 cannot be reached."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Process quarn(quarnBinary(), {"--simulate"}, dir.path(), replaced(environment(pipe), c.environment),
                      dir.file("quarn.err"));
        EXPECT_EQ(quarn.waitExit(kExitLimit), 4);
        const std::string said = readFile(dir.file("quarn.err"));
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_NE(said.find("quarnd serves the board without one"), std::string::npos) << said;
        // "Reinstalling" belongs to Qt's own message about a platform plugin that fails to load;
        // finding it would mean that Qt gave up before the program could explain itself.
        EXPECT_EQ(said.find("Reinstalling"), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(pipe));
    }
}

// The boxes wait for the operator; a closing signal must not.
TEST_F(QuarnProcess, ClosingSignalsEndTheProgramWhileAStartUpBoxIsUp)
{
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    // This server holds the pipe for the whole loop, which is what brings up the single instance
    // box in the first case.
    auto first = startQuarn({"--simulate"}, pipe);
    ASSERT_TRUE(waitListening(pipe));

    struct Case {
        const char* box;
        std::vector<std::string> args;
        std::string pipe;
    };
    // The second case takes another pipe to get past the instance check, and its empty address
    // list then leaves no board to find.
    const Case cases[] = {
        {"You can only run one instance of this program at a time!", {"--simulate"}, pipe},
        {"Unable to locate a K8055 card on your system!", {"--simulate="}, dir.file("other-pipe")},
    };
    for (const Case& c : cases) {
        for (int number : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(c.box) + " " + std::to_string(number));
            // The boxes are shown (on the offscreen platform).
            auto second = std::make_unique<Process>(quarnBinary(), c.args, dir.path(),
                                                    replaced(environment(c.pipe), {"QUARN_NONINTERACTIVE=0"}),
                                                    dir.file("second.err"));
            // The text goes to standard error just before the box opens.
            ASSERT_TRUE(waitUntil([&] { return readFile(dir.file("second.err")).find(c.box) != std::string::npos; },
                                  kStartLimit));
            // The text comes before the box, so a signal sent at once could arrive while no box is
            // up yet. The pause lets it open, and running() then shows that the program is waiting
            // and has not ended by itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_TRUE(second->running());  // the box waits
            second->signal(number);
            // A start that never got past its box ends with 0, unlike the first server below,
            // which was already serving and ends with 1.
            EXPECT_EQ(second->waitExit(kExitLimit), 0) << readFile(dir.file("second.err"));
        }
    }
    first->signal(SIGTERM);
    EXPECT_EQ(first->waitExit(kExitLimit), 1);
}

TEST_F(QuarnProcess, ABoardThatAnotherServerHoldsIsReportedAsInUse)
{
    writeSettings(settingsText(settings()));
    // The simulator runs as a process of its own, so that separate servers can compete for the
    // same board at address 0; with --simulate each would bring its own.
    auto sim = startSimulator(dir.file("sim"), "0");
    const std::string pipe = dir.file("pipe");
    auto first = startQuarn({}, pipe, dir.file("sim"));
    ASSERT_TRUE(waitListening(pipe));

    // The second server gets its own folder and pipe, so the board is all the two share and the
    // single instance check cannot end it first.
    std::filesystem::create_directory(dir.file("second"));
    Process second(quarnBinary(), {}, dir.file("second"), environment(dir.file("second/pipe"), dir.file("sim")),
                   dir.file("second.err"));
    EXPECT_EQ(second.waitExit(kExitLimit), 0);
    const std::string said = readFile(dir.file("second.err"));
    EXPECT_NE(said.find("The K8055 card at address 0 is in use by another server"), std::string::npos) << said;
    // A board in use must not be reported as a missing one, which would send the operator looking
    // for a cable fault.
    EXPECT_EQ(said.find("Unable to locate"), std::string::npos) << said;
    EXPECT_EQ(request(pipe, "1"), "0");  // the first one serves on

    // Once it is free again the second one finds it.
    first->signal(SIGTERM);
    // Waiting for the exit matters: the third server could otherwise look for the board while the
    // first still holds it.
    EXPECT_EQ(first->waitExit(kExitLimit), 1);
    // Folder, pipe and arguments are those of the second server, so only the freed board can
    // explain why this one gets as far as listening.
    Process third(quarnBinary(), {}, dir.file("second"), environment(dir.file("second/pipe"), dir.file("sim")),
                  dir.file("third.err"));
    EXPECT_TRUE(waitListening(dir.file("second/pipe")));
    third.signal(SIGTERM);
    EXPECT_EQ(third.waitExit(kExitLimit), 1);
}

}  // namespace
}  // namespace quarn::testing
