// The moments at which a group lock is released, held open on purpose: only the output that
// holds a lock may release it, and only while its switch-on is still the current one.

#include "support/engine_fixture.h"

#include <atomic>
#include <mutex>

namespace quarn::testing {
namespace {

using LockRelease = EngineFixture;

// Output 2 is idle in group B; output 5 is on in group C, which it shares with output 3. The
// operator ticks output 2's Invert box and, while the engine drives line 2 to its new rest level
// (the board lock held, as behind a poll read), moves output 2 into group C.
TEST_F(LockRelease, IdleOutputMovedIntoAHeldGroupNeverReleasesIt)
{
    state().g_groups[1] = 1;
    state().g_groups[2] = 2;
    state().g_groups[4] = 2;
    setTrigger(2, {2}, 0);
    setTrigger(4, {4}, 0);
    ASSERT_EQ(engine().doCommand(5), 4);
    window->clear();

    std::atomic<bool> moved{false};
    std::atomic<OutputEngine::GroupChoice> choice{OutputEngine::GroupChoice::Kept};
    board->onOutputReport([&](const qnsrv::TracedReport& report) {
        if ((report.bytes[2] & 0x02) != 0 && !moved.exchange(true))
            choice = engine().chooseGroup(1, 2);
    });
    state().g_inverts[1] = 1;
    engine().applyInversion(1);
    engine().waitForShortLivedThreads();
    board->onOutputReport(nullptr);

    ASSERT_TRUE(moved);
    ASSERT_EQ(choice, OutputEngine::GroupChoice::Held);
    EXPECT_TRUE(lineOn(1)) << "line 2 at its inverted rest level";
    EXPECT_EQ(state().g_locker[2], 1) << "output 5 still holds group C";
    for (const WindowCall& call : window->calls())
        EXPECT_NE(call.op, "Enbls") << "group C's controls enabled while output 5 is on";

    EXPECT_EQ(engine().doCommand(3), -2) << "output 3 is in group C, which output 5 holds";
    EXPECT_TRUE(lineOn(4));
    EXPECT_FALSE(lineOn(2));
}

// A pulse expires while its callback cannot have the engine lock; before it gets the lock the
// output is switched off and on again, untimed. That expiry belongs to a pulse that has ended.
TEST_F(LockRelease, ExpiryThatWaitedForTheLockNeverEndsTheNextSwitchOn)
{
    IntervalTimer* timer = engine().pulseTimer(0);
    ASSERT_NE(timer, nullptr);
    state().g_outTimes[0] = 5;
    {
        std::lock_guard locks(state().mutLocks);
        ASSERT_TRUE(engine().turnTimerOn(0, 0, 1));
        // A one-shot timer stops running once its expiry is handed to the callback.
        ASSERT_TRUE(waitFor([&] { return !timer->running(); }));
        engine().turnTimerOff(0);
        ASSERT_TRUE(engine().turnTimerOn(0, 0, 0));
    }
    timer->stopAndDrain();  // the waiting callback has had the lock and is done

    EXPECT_TRUE(lineOn(0));
    EXPECT_EQ(state().g_outOwners[0], 0);
    EXPECT_EQ(state().g_locker[0], 1);
}

// Loading the settings changes every trigger's mode, and each change releases that trigger on a
// thread of its own, a moment later. A command that arrives in that moment (the listener is
// already up) switches the trigger on; the late release must not take its outputs off again.
TEST_F(LockRelease, ModeChangeReleasesOnlyWhatTheTriggerHeldWhenItChanged)
{
    setTrigger(2, {2}, 0);
    {
        std::lock_guard locks(state().mutLocks);  // the release waits here, as behind a command
        engine().releaseTrigger(2);
        ASSERT_TRUE(engine().turnTimerOn(2, 2, 0));
    }
    engine().waitForShortLivedThreads();
    EXPECT_TRUE(lineOn(2));
    EXPECT_EQ(state().g_outOwners[2], 2);

    // What the trigger holds at the change still goes.
    engine().releaseTrigger(2);
    engine().waitForShortLivedThreads();
    EXPECT_FALSE(lineOn(2));
    EXPECT_EQ(state().g_outOwners[2], -1);
    EXPECT_EQ(state().g_locker[state().g_groups[2]], 0);
}

}  // namespace
}  // namespace quarn::testing
