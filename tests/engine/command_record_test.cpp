// The record of who switched what, for the commands that come from inside the server: the
// window's own controls and a pulse timer's end.

#include "support/engine_fixture.h"

#include "core/command_log.h"

#include <string>
#include <vector>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using CommandRecordInside = EngineFixture;

std::vector<std::string> entries(ServerState& state)
{
    std::vector<std::string> texts;
    for (const CommandEntry& entry : state.commands.recent())
        texts.push_back(entry.what + "; " + entry.outcome + "; " + entry.who);
    return texts;
}

TEST_F(CommandRecordInside, TheWindowsControlsAndAPulsesEndAreRecordedWithTheirSource)
{
    std::vector<std::string> lines;
    std::mutex mutex;
    state().commands.setSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    const std::string window = windowSource();
#ifdef _WIN32
    ASSERT_EQ(window, "window");  // accounts have no uid there
#else
    ASSERT_TRUE(window.starts_with("window of uid ")) << window;
#endif

    // A Test pulse of output 2, a second Test while it runs (its group is held), then its end.
    state().g_outTimes[1] = 1000;
    engine().startTest(1);
    engine().waitForShortLivedThreads();
    engine().startTest(1);
    engine().waitForShortLivedThreads();
    ASSERT_TRUE(waitFor([&] { return entries(state()).size() == 3; }, 5s)) << ::testing::PrintToString(entries(state()));
    // A trigger that stays on, released from the window; a release that finds nothing held
    // switched nothing and is not recorded.
    setTrigger(2, {4}, 0);
    ASSERT_EQ(engine().doCommand(3), 2);
    engine().releaseTrigger(2);
    engine().waitForShortLivedThreads();
    engine().releaseTrigger(5);
    engine().waitForShortLivedThreads();
    // The analog boxes and a counter's reset.
    server->inputs.setAnalogOutput(1, 77);
    server->inputs.resetCounter(2, nullptr);

    const std::vector<std::string> expected = {
        "test of output 2; done; " + window,
        "test of output 2; output group busy; " + window,
        "end of the pulse of output 2 (trigger 2); done; pulse timer",
        "release of trigger 3; done; " + window,
        "analog 1 77; done; " + window,
        "reset 2; done; " + window,
    };
    EXPECT_EQ(entries(state()), expected);
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& e = expected[i];
        const std::string what = e.substr(0, e.find(';'));
        EXPECT_NE(lines[i].find("Z: " + what + ";"), std::string::npos) << lines[i];
    }
}

// While the board is away the window's Test switches nothing, and says so in the record.
TEST_F(CommandRecordInside, ATestWhileTheBoardIsAwayIsRecordedAsRefused)
{
    state().board.set(false);
    engine().startTest(4);
    engine().waitForShortLivedThreads();
    const auto kept = state().commands.recent();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].what, "test of output 5");
    EXPECT_EQ(kept[0].outcome, "board not connected");
    EXPECT_EQ(boardOutputs(), 0);
}

}  // namespace
}  // namespace quarn::testing
