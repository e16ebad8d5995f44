/*
 * Runs random on, off and test commands from four threads against short pulses and checks that no
 * two outputs of one group are on together. SetUp spreads eight outputs over four groups, two
 * outputs inverted, and gives eight triggers overlapping outputs. While the commands run, a fifth
 * thread compares owners, group locks and board lines under the engine lock. Afterwards the
 * board's trace is checked report by report, which also covers moments inside a switch.
 */
#include "support/engine_fixture.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

class InterlockStress : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        // Outputs 2g and 2g+1 share group g, and the outputs' own times run from 3 to 31 ms, so
        // expiries keep falling among the commands.
        for (int o = 0; o < 8; ++o) {
            state().g_groups[o] = o / 2;
            state().g_outTimes[o] = 3 + 4 * o;
        }
        state().g_inverts[3] = 1;
        state().g_inverts[6] = 1;
        const std::vector<std::pair<std::vector<int>, int>> triggers{
            {{0}, 1}, {{1, 2}, 2}, {{2, 4}, 0}, {{3, 5, 7}, 1},
            {{0, 6}, 2}, {{1, 3}, 0}, {{5, 6}, 1}, {{7}, 2}};
        for (int t = 0; t < 8; ++t) {
            setTrigger(t, triggers[t].first, triggers[t].second);
            state().g_inTimes[t] = 5 + 3 * t;
        }
        {
            // Inverted outputs rest with their line set. Until they are driven there,
            // outputOnAtLine reads 3 and 6 as on although nothing owns them. This comes before
            // clearTrace so that the trace starts from rest levels.
            std::lock_guard locks(state().mutLocks);
            engine().turnTimerOff(3);
            engine().turnTimerOff(6);
        }
        board->clearTrace();
    }

    bool outputOnAtLine(uint8_t image, int o)
    {
        return (((image >> o) & 1) != 0) != (state().g_inverts[o] != 0);
    }

    // Under the engine lock every switch is complete, so the books and the board must agree.
    void checkInvariantsUnderLock()
    {
        std::lock_guard locks(state().mutLocks);
        const uint8_t image = qnsrv::g_card.digOuts;
        ASSERT_EQ(board->digitalOutputs(), image);
        for (int g = 0; g < 4; ++g) {
            int on = 0;
            for (int o = 2 * g; o < 2 * g + 2; ++o) {
                const bool owned = state().g_outOwners[o] != -1;
                ASSERT_EQ(owned, outputOnAtLine(image, o)) << "output " << o;
                on += owned ? 1 : 0;
            }
            ASSERT_LE(on, 1) << "group " << g;
            ASSERT_EQ(state().g_locker[g], on) << "group " << g;
        }
    }
};

TEST_F(InterlockStress, ConcurrentCommandsTestsAndExpiriesKeepTheInterlock)
{
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    std::atomic<int> finished{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c) {
        threads.emplace_back([&, c] {
            std::mt19937 random(1234 + c);
            while (std::chrono::steady_clock::now() < deadline) {
                const int t = static_cast<int>(random() % 8);
                switch (random() % 3) {
                case 0:
                    engine().doCommand(t + 1);
                    break;
                case 1:
                    // Codes run from 10 to 89: the trigger number, then any last digit, so t = 2
                    // with digit 5 gives 35, an off command for trigger 3.
                    engine().doCommand((t + 1) * 10 + static_cast<int>(random() % 10));
                    break;
                default:
                    engine().startTest(t);
                    break;
                }
            }
            ++finished;
        });
    }
    threads.emplace_back([&] {
        while (std::chrono::steady_clock::now() < deadline && !failed) {
            checkInvariantsUnderLock();
            // A failed ASSERT in the helper only returns from the helper, so the loop has to ask
            // whether one failed.
            if (::testing::Test::HasFatalFailure())
                failed = true;
        }
        ++finished;
    });

    const auto watchdog = deadline + 20s;
    // Counting finished threads before joining lets a deadlock be reported; a join on a stuck
    // thread would hang the test.
    while (finished < static_cast<int>(threads.size())) {
        if (std::chrono::steady_clock::now() > watchdog) {
            ADD_FAILURE() << "deadlock: the switching threads did not finish";
            std::abort();
        }
        std::this_thread::sleep_for(10ms);
    }
    for (auto& thread : threads)
        thread.join();
    engine().waitForShortLivedThreads();
    ASSERT_FALSE(failed);
    checkInvariantsUnderLock();

    // Judged from the board's own record: never two outputs of one group on at once.
    const auto trace = board->trace();
    ASSERT_GT(trace.size(), 100u);
    for (const auto& report : trace) {
        for (int g = 0; g < 4; ++g) {
            const int on = (outputOnAtLine(report.bytes[2], 2 * g) ? 1 : 0) +
                           (outputOnAtLine(report.bytes[2], 2 * g + 1) ? 1 : 0);
            ASSERT_LE(on, 1) << "group " << g << " image " << int(report.bytes[2]);
        }
    }
}

}  // namespace
}  // namespace quarn::testing
