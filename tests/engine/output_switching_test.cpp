/*
 * Drives outputs through commands, pulse expiries, releases, inversion, group changes and
 * shut-down, and checks the board's lines, the owners and group locks in the state, and the calls
 * the window received. doCommand(3) switches trigger 3 on and a two-digit code such as 30 switches
 * it off; both return the trigger's index, here 2. Direct turnTimerOn and turnTimerOff calls are
 * made with mutLocks held, while releaseTrigger and applyInversion finish on short-lived threads
 * that are waited for before the result is read.
 */
#include "support/engine_fixture.h"

#include <atomic>
#include <thread>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using OutputSwitching = EngineFixture;

// The moment (relative to the first report) at which `output`'s line was last cleared.
std::chrono::milliseconds lineClearedAt(const std::vector<qnsrv::TracedReport>& trace, int output)
{
    // Searches backwards, so the last clearing counts. The first report has no predecessor and is
    // not taken for a clearing. A line that was never cleared gives -1 ms, which fails the
    // caller's lower bound.
    for (size_t i = trace.size(); i-- > 0;) {
        const bool set = (trace[i].bytes[2] >> output) & 1;
        const bool wasSet = i > 0 && ((trace[i - 1].bytes[2] >> output) & 1);
        if (!set && wasSet)
            return std::chrono::duration_cast<std::chrono::milliseconds>(trace[i].when -
                                                                         trace.front().when);
    }
    return std::chrono::milliseconds(-1);
}

TEST_F(OutputSwitching, InvertedOutputClearsItsLineWhileOnAndItsLampShowsTheSwitchNotTheLine)
{
    state().g_inverts[2] = 1;
    setTrigger(2, {2}, 0);
    {
        std::lock_guard locks(state().mutLocks);
        engine().turnTimerOff(2);  // rest level, as start-up does for inverted outputs
    }
    EXPECT_TRUE(lineOn(2));
    window->clear();

    ASSERT_EQ(engine().doCommand(3), 2);
    EXPECT_FALSE(lineOn(2));
    ASSERT_EQ(engine().doCommand(30), 2);
    EXPECT_TRUE(lineOn(2));
    // Switching on sends lamp code 2 and switching off 12, the output's index plus 10, although
    // the line moved the opposite way: cleared when on, set when off.
    const std::vector<WindowCall> expected{
        {"Dsabs", 2}, {"Lights", 2}, {"Lights", 12}, {"Enbls", 2}};
    EXPECT_EQ(window->calls(), expected);
}

// Here the line follows the switch, and the codes have the same form, 5 for on and 15 for off, so
// inversion does not show in them.
TEST_F(OutputSwitching, NormalOutputLampCodes)
{
    setTrigger(5, {5}, 0);
    ASSERT_EQ(engine().doCommand(6), 5);
    ASSERT_EQ(engine().doCommand(60), 5);
    const std::vector<WindowCall> expected{
        {"Dsabs", 5}, {"Lights", 5}, {"Lights", 15}, {"Enbls", 5}};
    EXPECT_EQ(window->calls(), expected);
}

TEST_F(OutputSwitching, TimerModesChooseThePulseLength)
{
    // Trigger 1: mode "Trigger" 400 ms over outputs with own times 100 and 250.
    // Trigger 2: mode "Outputs" over outputs with own times 100 and 250.
    // Trigger 3: mode "None".
    state().g_outTimes[0] = 100;
    state().g_outTimes[1] = 250;
    state().g_outTimes[2] = 100;
    state().g_outTimes[3] = 250;
    state().g_inTimes[0] = 400;
    setTrigger(0, {0, 1}, 2);
    setTrigger(1, {2, 3}, 1);
    setTrigger(2, {4}, 0);
    ASSERT_EQ(engine().doCommand(1), 0);
    ASSERT_EQ(engine().doCommand(2), 1);
    ASSERT_EQ(engine().doCommand(3), 2);
    ASSERT_TRUE(waitFor([&] { return (boardOutputs() & 0x0F) == 0; }, 3s));
    std::this_thread::sleep_for(100ms);
    const auto trace = board->trace();

    struct Expect {
        int output;
        std::chrono::milliseconds length;
    };
    // The bounds tell the modes apart: output 1 has to clear between 395 and 550 ms after the
    // first report, so its own 250 ms would fail, and output 2 between 95 and 250 ms.
    for (Expect e : {Expect{0, 400ms}, Expect{1, 400ms}, Expect{2, 100ms}, Expect{3, 250ms}}) {
        const auto at = lineClearedAt(trace, e.output);
        EXPECT_GE(at, e.length - 5ms) << "output " << e.output;
        EXPECT_LE(at, e.length + 150ms) << "output " << e.output;
    }
    EXPECT_TRUE(lineOn(4)) << "mode None stays on until the off command";
    EXPECT_EQ(engine().doCommand(35), 2);
    EXPECT_FALSE(lineOn(4));
}

TEST_F(OutputSwitching, TimesAreReadAtSwitchOn)
{
    state().g_outTimes[0] = 150;
    setTrigger(0, {0}, 1);
    ASSERT_EQ(engine().doCommand(1), 0);
    // Longer than the 2 s wait below, so the test fails if the running pulse picks up the new
    // time.
    state().g_outTimes[0] = 5000;
    EXPECT_TRUE(waitFor([&] { return !lineOn(0); }, 2s));
}

// An off command ends a pulse early; its timer must not later switch off whatever holds the
// output or its group by then.
TEST_F(OutputSwitching, StalePulseTimerNeverActsAfterAnOffCommand)
{
    state().g_outTimes[0] = 200;
    state().g_groups[1] = 0;
    setTrigger(0, {0}, 1);
    setTrigger(1, {1}, 0);

    ASSERT_EQ(engine().doCommand(1), 0);
    ASSERT_EQ(engine().doCommand(10), 0);
    ASSERT_EQ(engine().doCommand(2), 1) << "output 2 takes group A, untimed";
    state().g_usetime[0] = 0;
    ASSERT_EQ(engine().doCommand(20), 1);
    ASSERT_EQ(engine().doCommand(1), 0) << "output 1 taken again, untimed";

    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(lineOn(0));
    EXPECT_EQ(state().g_outOwners[0], 0);
    EXPECT_EQ(state().g_locker[0], 1);
}

TEST_F(OutputSwitching, StalePulseTimerNeverActsAfterAModeChangeRelease)
{
    state().g_outTimes[3] = 200;
    setTrigger(3, {3}, 1);
    ASSERT_EQ(engine().doCommand(4), 3);
    engine().releaseTrigger(3);
    engine().waitForShortLivedThreads();
    EXPECT_FALSE(lineOn(3));
    state().g_usetime[3] = 0;
    ASSERT_EQ(engine().doCommand(4), 3);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(lineOn(3));
}

TEST_F(OutputSwitching, ReleaseTriggerLeavesOtherTriggersOutputsOn)
{
    setTrigger(4, {4}, 0);
    setTrigger(5, {5}, 0);
    ASSERT_EQ(engine().doCommand(5), 4);
    ASSERT_EQ(engine().doCommand(6), 5);
    engine().releaseTrigger(4);
    engine().waitForShortLivedThreads();
    EXPECT_FALSE(lineOn(4));
    EXPECT_TRUE(lineOn(5));
}

TEST_F(OutputSwitching, InversionOfAnIdleOutputWhoseGroupIsHeldMovesOnlyItsLine)
{
    state().g_groups[1] = 0;
    setTrigger(0, {0}, 0);
    ASSERT_EQ(engine().doCommand(1), 0);
    window->clear();

    state().g_inverts[1] = 1;
    engine().applyInversion(1);
    engine().waitForShortLivedThreads();
    EXPECT_TRUE(lineOn(1));
    EXPECT_TRUE(lineOn(0));
    EXPECT_EQ(state().g_locker[0], 1);
    EXPECT_EQ(state().g_outOwners[0], 0);
    EXPECT_TRUE(window->calls().empty()) << "controls stay as they are";

    state().g_inverts[1] = 0;
    engine().applyInversion(1);
    engine().waitForShortLivedThreads();
    EXPECT_FALSE(lineOn(1));
}

TEST_F(OutputSwitching, AfterShutDownInvertedOutputsStayClearAndNothingSwitchesOn)
{
    state().g_inverts[6] = 1;
    state().g_outTimes[6] = 100;
    setTrigger(6, {6}, 1);
    ASSERT_EQ(engine().doCommand(7), 6);
    // Output 6 is on with its line clear. Its pulse ends about 100 ms after switch-on, and an
    // ordinary switch-off would then set the line to the inverted rest level. After shut-down the
    // line has to stay 0 while the owner is still given up.
    server->switchAllOff();
    EXPECT_EQ(boardOutputs(), 0);
    ASSERT_TRUE(waitFor([&] { return state().g_outOwners[6] == -1; }));
    EXPECT_FALSE(lineOn(6)) << "the pulse end leaves an inverted line clear after shut-down";

    setTrigger(0, {0}, 0);
    EXPECT_EQ(engine().doCommand(1), 0);
    EXPECT_EQ(boardOutputs(), 0) << "no line is set once shut-down has begun";
}

TEST_F(OutputSwitching, NoReportAfterTheFinalAllOffSwitchesAnOutputOn)
{
    for (int t = 0; t < 8; ++t)
        setTrigger(t, {t}, 0);
    // Analog output 1 marks the reports: 7 before shut-down, 0 from the final all-off on.
    {
        std::lock_guard card(state().mutCard);
        qnsrv::g_card.anaOut1 = 7;
    }
    std::atomic<bool> go{true};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            // The clients start at different triggers and step through the eight, so commands are
            // under way on several threads when the close comes, and go on for 50 ms after it.
            for (int n = 0; go; ++n) {
                const int t = (n + c) % 8;
                engine().doCommand(t + 1);
                engine().doCommand((t + 1) * 10);
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    server->switchAllOff();
    std::this_thread::sleep_for(50ms);
    go = false;
    for (auto& client : clients)
        client.join();

    const auto trace = board->trace();
    size_t finalReport = 0;
    // Skips the reports that still carry 7. If no other value followed, the index reaches the end
    // and the first ASSERT fails; index 0 would mean that no switching came before the close.
    while (finalReport < trace.size() && trace[finalReport].bytes[3] == 7)
        ++finalReport;
    ASSERT_LT(finalReport, trace.size());
    ASSERT_GT(finalReport, 0u) << "the clients switched outputs before the close";
    EXPECT_EQ(trace[finalReport].bytes[2], 0);
    for (size_t i = finalReport; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].bytes[2], 0) << "report " << i << " after the final all-off";
        EXPECT_EQ(trace[i].bytes[3], 0) << "report " << i;
    }
    EXPECT_EQ(boardOutputs(), 0);
}

}  // namespace
}  // namespace quarn::testing

namespace quarn::testing {
namespace {

// Tests build and destroy a server for every case; pulses expiring at that moment must not touch
// a timer or an engine that is going away (seen by the sanitizers).
TEST_F(OutputSwitching, ServerDestroyedWhilePulsesExpire)
{
    for (int round = 0; round < 200; ++round) {
        for (int o = 0; o < 8; ++o)
            state().g_outTimes[o] = 1;
        {
            std::lock_guard locks(state().mutLocks);
            for (int o = 0; o < 8; ++o)
                engine().turnTimerOn(o, o, 1);
        }
        // Waits at least 900, 950, 1000, 1050 or 1100 microseconds in turn, so that the teardown
        // falls around the 1 ms expiries.
        std::this_thread::sleep_for(std::chrono::microseconds(900 + (round % 5) * 50));
        // The old server has to be gone before the next is built; assigning from make_unique alone
        // would construct the new one first and have two alive at once.
        server.reset();
        server = std::make_unique<Server>();
        applyFactorySettings(server->state);
        server->engine.createPulseTimers();
        server->window.attach(window, window->ops());
    }
    // The last server's pulse timers work as on a first start.
    state().g_outTimes[0] = 5;
    setTrigger(0, {0}, 1);
    ASSERT_EQ(engine().doCommand(1), 0);
    EXPECT_TRUE(waitFor([&] { return state().g_outOwners[0] == -1; }));
}

// Outputs 0 and 1 share group A and trigger 1 turns output 0 on; output 2 starts in group C.
TEST_F(OutputSwitching, ChooseGroupKeepsTheGroupOfAnOutputThatIsOn)
{
    using Choice = OutputEngine::GroupChoice;
    struct Case {
        int output;
        int group;
        Choice expected;
        int groupAfter;
    };
    const Case cases[] = {
        {0, 3, Choice::Kept, 0},  // on: moving it would lose group A's lock
        {2, 0, Choice::Held, 0},  // joins group A, which output 0 holds
        {2, 5, Choice::Free, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // Each pass restores the groups, since a case may leave output 2 in group 0 or 5, and then
        // turns output 0 on again.
        state().g_groups[0] = 0;
        state().g_groups[1] = 0;
        state().g_groups[2] = 2;
        setTrigger(0, {0}, 0);
        ASSERT_EQ(engine().doCommand(1), 0);

        EXPECT_EQ(engine().chooseGroup(c.output, c.group), c.expected);
        EXPECT_EQ(state().g_groups[c.output], c.groupAfter);

        ASSERT_EQ(engine().doCommand(10), 0);
        for (int g = 0; g < 8; ++g)
            EXPECT_EQ(state().g_locker[g], 0) << "group " << g << " still locked with every output off";
    }
}

}  // namespace
}  // namespace quarn::testing
