/*
 * Sends numbered commands to the output engine and compares the answers with the lines, the
 * reports to the board, the window calls and the owner and lock tables. Numbers 1 to 8 switch a
 * trigger on; 10 to 89 switch it off, with the tens digit naming the trigger. The answer is the
 * trigger's index counted from 0, or -1 for no command, -2 for a busy group and -3 for outputs of
 * one trigger that share a group. Most tests arrange triggers and groups in the shared state
 * before the command that depends on them.
 */
#include "support/engine_fixture.h"

#include <thread>

namespace quarn::testing {
namespace {

using TriggerCommands = EngineFixture;

TEST_F(TriggerCommands, NumbersThatAreNotCommandsAnswerMinusOneAndSendNothing)
{
    // 9 and 90 lie just outside the on and off ranges. The last entry is a subtraction because
    // 2147483648 does not fit a 32-bit int before the minus is applied.
    for (int32_t number : {0, 9, 90, 99, 100, -1, -10, 2147483647, -2147483647 - 1}) {
        EXPECT_EQ(engine().doCommand(number), -1) << number;
    }
    EXPECT_TRUE(board->trace().empty());
}

TEST_F(TriggerCommands, OnAndOffNumbersMapToTheirTrigger)
{
    struct Case {
        int32_t on;
        int32_t offLow;
        int32_t offHigh;
    };
    for (int t = 0; t < 8; ++t)
        state().g_usetime[t] = 0;  // untimed, so only the off command ends them
    // The last digit of an off number does not matter: 50 and 57 both give 5 - 1 = 4 and end what
    // command 5 switched on.
    for (Case c : {Case{1, 10, 19}, Case{5, 50, 57}, Case{8, 80, 89}}) {
        const int32_t t = c.on - 1;
        EXPECT_EQ(engine().doCommand(c.on), t);
        EXPECT_TRUE(lineOn(t)) << c.on;
        EXPECT_EQ(engine().doCommand(c.offHigh), t);
        EXPECT_FALSE(lineOn(t)) << c.offHigh;
        EXPECT_EQ(engine().doCommand(c.on), t);
        EXPECT_EQ(engine().doCommand(c.offLow), t);
        EXPECT_FALSE(lineOn(t)) << c.offLow;
        // A free output has owner -1, since 0 is a real trigger index.
        EXPECT_EQ(state().g_outOwners[t], -1);
        EXPECT_EQ(state().g_locker[t], 0);
    }
}

TEST_F(TriggerCommands, SwitchOnSendsOneReportPerOutputWithWindowUpdates)
{
    setTrigger(2, {1, 4, 6}, 0);
    EXPECT_EQ(engine().doCommand(3), 2);
    const auto reports = board->trace();
    ASSERT_EQ(reports.size(), 3u);
    // Byte 2 carries the state of all lines, not just the changed one: bit 1 gives 0x02, bit 4
    // makes it 0x12 and bit 6 makes it 0x52.
    EXPECT_EQ(reports[0].bytes[2], 0b0000'0010);
    EXPECT_EQ(reports[1].bytes[2], 0b0001'0010);
    EXPECT_EQ(reports[2].bytes[2], 0b0101'0010);
    for (const auto& report : reports)
        EXPECT_EQ(report.bytes[1], 5);
    // The window is told output by output, Dsabs before Lights, and not in two separate rounds.
    const std::vector<WindowCall> expected{{"Dsabs", 1}, {"Lights", 1}, {"Dsabs", 4},
                                           {"Lights", 4}, {"Dsabs", 6}, {"Lights", 6}};
    EXPECT_EQ(window->calls(), expected);
    for (int o : {1, 4, 6}) {
        EXPECT_EQ(state().g_outOwners[o], 2);
        EXPECT_EQ(state().g_locker[state().g_groups[o]], 1);
    }
}

TEST_F(TriggerCommands, TriggerWithoutOutputsAnswersItsNumberAndSendsNothing)
{
    setTrigger(3, {}, 1);
    EXPECT_EQ(engine().doCommand(4), 3);
    EXPECT_EQ(engine().doCommand(40), 3);
    EXPECT_TRUE(board->trace().empty());
}

TEST_F(TriggerCommands, SharedGroupInOneTriggerIsRefusedEvenWhenIdle)
{
    setTrigger(1, {0, 2}, 1);
    // Moves output 2 into the group of output 0. The clash lies in the settings alone, so -3 comes
    // back although no group is held, and the refusal leaves the group's lock at 0.
    state().g_groups[2] = 0;
    EXPECT_FALSE(OutputEngine::valXbar(state(), 1));
    EXPECT_EQ(engine().doCommand(2), -3);
    EXPECT_TRUE(board->trace().empty());
    EXPECT_EQ(state().g_locker[0], 0);
}

TEST_F(TriggerCommands, ClashIsCheckedBeforeBusy)
{
    setTrigger(0, {0}, 0);
    setTrigger(1, {0, 2}, 1);
    state().g_groups[2] = 0;
    // With group 0 now held, command 2 would be both busy and clashing; -3 must win over -2.
    ASSERT_EQ(engine().doCommand(1), 0);
    EXPECT_EQ(engine().doCommand(2), -3);
}

TEST_F(TriggerCommands, BusyGroupRefusesTheWholeTrigger)
{
    setTrigger(0, {0}, 0);
    setTrigger(1, {1, 4}, 0);
    state().g_groups[1] = 0;  // output 2 in group A, output 5 in group E
    ASSERT_EQ(engine().doCommand(1), 0);
    // Drops the report of command 1, so the empty trace below speaks for the refused command
    // alone.
    board->clearTrace();
    EXPECT_EQ(engine().doCommand(2), -2);
    EXPECT_FALSE(lineOn(4));
    EXPECT_EQ(state().g_outOwners[4], -1);
    EXPECT_TRUE(board->trace().empty());
    EXPECT_EQ(engine().doCommand(1), -2) << "a trigger that is still on is busy";

    EXPECT_EQ(engine().doCommand(10), 0);
    EXPECT_EQ(engine().doCommand(2), 1) << "free again at once after the off command";
    EXPECT_TRUE(lineOn(1));
    EXPECT_TRUE(lineOn(4));
}

TEST_F(TriggerCommands, OffCommandReleasesOnlyWhatTheTriggerOwns)
{
    setTrigger(0, {3}, 0);
    setTrigger(2, {3, 5}, 0);
    ASSERT_EQ(engine().doCommand(1), 0);
    // The answer is still the trigger's index when nothing was switched off, so it does not tell
    // whether a line changed.
    EXPECT_EQ(engine().doCommand(30), 2);
    EXPECT_TRUE(lineOn(3)) << "trigger 3 never owned output 4";
    EXPECT_EQ(engine().doCommand(10), 0);
    EXPECT_FALSE(lineOn(3));
}

TEST_F(TriggerCommands, OffCommandFollowsOwnersNotTheCurrentMatrix)
{
    setTrigger(0, {2}, 0);
    ASSERT_EQ(engine().doCommand(1), 0);
    // The matrix now names output 5 while output 2 is on. An off command that read the matrix
    // would leave output 2 on for good.
    setTrigger(0, {5}, 0);
    EXPECT_EQ(engine().doCommand(10), 0);
    EXPECT_FALSE(lineOn(2));
}

TEST_F(TriggerCommands, TestPulseIsOwnedByTheTriggerOfTheSameNumber)
{
    engine().startTest(1);
    // The pulse is switched from another thread, so the line may be read only after this wait.
    engine().waitForShortLivedThreads();
    ASSERT_TRUE(lineOn(1));
    EXPECT_EQ(state().g_outOwners[1], 1);
    EXPECT_EQ(engine().doCommand(20), 1);
    EXPECT_FALSE(lineOn(1));
}

TEST_F(TriggerCommands, TestIsRefusedWhileItsGroupIsHeld)
{
    setTrigger(0, {0}, 0);
    state().g_groups[1] = 0;
    ASSERT_EQ(engine().doCommand(1), 0);
    board->clearTrace();
    engine().startTest(1);
    // Output 0 is held itself and output 1 shares its group, so both tests must be turned down.
    engine().startTest(0);
    engine().waitForShortLivedThreads();
    EXPECT_TRUE(board->trace().empty());
    EXPECT_EQ(state().g_outOwners[1], -1);
    EXPECT_EQ(state().g_outOwners[0], 0);
}

TEST_F(TriggerCommands, SwitchingWorksWithoutAWindow)
{
    server->window.detach();
    setTrigger(0, {0}, 0);
    EXPECT_EQ(engine().doCommand(1), 0);
    EXPECT_TRUE(lineOn(0));
    EXPECT_EQ(engine().doCommand(10), 0);
    EXPECT_FALSE(lineOn(0));
    EXPECT_TRUE(window->calls().empty());
}

// The window may move an idle output into a held group while a command switches its trigger
// (each switched output waits for the window's thread). The command must not put two outputs of
// one group on: it undoes what it switched and answers busy.
TEST_F(TriggerCommands, GroupTakenWhileTheTriggerSwitchesUndoesTheCommand)
{
    setTrigger(5, {5}, 0);
    setTrigger(0, {0, 2}, 0);
    ASSERT_EQ(engine().doCommand(6), 5);
    WindowOps ops = window->ops();
    // Runs in the middle of command 1: group 2 was free when the command began, and switching
    // output 0 moves output 2 into group 5, which trigger 5 holds.
    ops.Dsabs = [this](int32_t output) {
        if (output == 0)
            state().g_groups[2] = state().g_groups[5].load();  // the operator's edit
    };
    server->window.attach(window, ops);

    EXPECT_EQ(engine().doCommand(1), -2);
    EXPECT_FALSE(lineOn(0));
    EXPECT_FALSE(lineOn(2));
    EXPECT_TRUE(lineOn(5));
    EXPECT_EQ(state().g_outOwners[0], -1);
    EXPECT_EQ(state().g_outOwners[2], -1);
    EXPECT_EQ(state().g_locker[0], 0);
    EXPECT_EQ(state().g_locker[5], 1);
}

TEST(ValXbar, ClashDependsOnTickedOutputsSharingAGroup)
{
    ServerState state;
    applyFactorySettings(state);
    struct Case {
        std::vector<int> outputs;
        std::vector<std::pair<int, int>> groups;  // output, group
        bool noClash;
    };
    // In the case with outputs 6 and 7, group 3 belongs by default to output 3, which is not
    // ticked; the clash comes from 6 and 7 meeting there.
    const std::vector<Case> cases{
        {{}, {}, true},
        {{7}, {}, true},
        {{0, 1}, {}, true},
        {{0, 1}, {{1, 0}}, false},
        {{6, 7}, {{6, 3}, {7, 3}}, false},
        {{0, 7}, {{7, 0}}, false},
        {{0, 2, 4}, {{4, 2}}, false},
    };
    for (const auto& c : cases) {
        // Puts the groups back, or a group moved by one case would still be shared in the next.
        applyFactorySettings(state);
        for (int o = 0; o < 8; ++o)
            state.g_xbar[0][o] = 0;
        for (int o : c.outputs)
            state.g_xbar[0][o] = 1;
        for (auto [o, g] : c.groups)
            state.g_groups[o] = g;
        EXPECT_EQ(OutputEngine::valXbar(state, 0), c.noClash) << ::testing::PrintToString(c.outputs);
    }
}

}  // namespace
}  // namespace quarn::testing
