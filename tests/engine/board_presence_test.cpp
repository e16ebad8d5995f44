// A board that drops off and comes back: commands refused while it is away switch nothing, the
// state document says so, and the board that returns gets the outputs that should be on then.

#include "support/engine_fixture.h"

#include "state/state_document.h"

#include <string>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

class BoardPresenceTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        server->reconnector.start();
    }

    // The next exchange (the input poll's read) finds the board gone.
    void unplugAndPoll()
    {
        board->unplug();
        server->inputs.tmrDoInputsElapsed();
        ASSERT_FALSE(state().board.connected());
    }

    void plugAndWait()
    {
        board->plug();
        ASSERT_TRUE(waitFor([&] { return state().board.connected(); }, 5s)) << "the board never came back";
    }

    std::string document() { return stateDocument(state()); }

    bool anyReportHad(uint8_t lines) const
    {
        for (const auto& report : board->trace()) {
            if ((report.bytes[2] & lines) != 0)
                return true;
        }
        return false;
    }
};

TEST_F(BoardPresenceTest, CommandsWhileTheBoardIsAwaySwitchNothingAndAnswerMinusFour)
{
    setTrigger(1, {1}, 0);  // trigger 2 keeps output 2 on until its off command
    ASSERT_EQ(engine().doCommand(2), 1);
    ASSERT_TRUE(lineOn(1));
    unplugAndPoll();

    struct Case {
        int32_t command;
        int32_t reply;
    };
    const Case cases[] = {
        {1, -4},   // a pulse
        {3, -4},
        {8, -4},
        {20, -4},  // the release of an output that is on: it stays on
        {10, -4},  // the release of a trigger that holds nothing
        {90, -1},  // still not a command
        {0, -1},
        {9, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine().doCommand(c.command), c.reply) << "command " << c.command;
    engine().TestThread(4);  // the window's Test button

    for (int o = 0; o < kOutputs; ++o)
        EXPECT_EQ(state().g_outOwners[o], o == 1 ? 1 : -1) << "output " << o + 1;
    EXPECT_EQ(qnsrv::g_card.digOuts.load(), 0x02);
    EXPECT_EQ(state().g_locker[0], 0);
}

TEST_F(BoardPresenceTest, TheDocumentSaysWhetherTheBoardAnswersAndSinceWhenAndWatchersHearIt)
{
    const int64_t start = state().board.sinceMs();
    EXPECT_NE(document().find(",\"address\":0,\"board\":{\"connected\":true,\"since\":" +
                              std::to_string(start) + "},\"poll_ms\":"),
              std::string::npos)
        << document();

    const uint64_t before = state().changes.count();
    unplugAndPoll();
    EXPECT_GT(state().changes.count(), before) << "watchers were not woken";
    const int64_t leftAt = state().board.sinceMs();
    EXPECT_GE(leftAt, start);
    EXPECT_NE(document().find("\"board\":{\"connected\":false,\"since\":" + std::to_string(leftAt) + "}"),
              std::string::npos)
        << document();

    // More failed exchanges are no change.
    const uint64_t away = state().changes.count();
    server->inputs.tmrDoInputsElapsed();
    EXPECT_EQ(engine().doCommand(1), -4);
    EXPECT_EQ(state().board.sinceMs(), leftAt);
    EXPECT_EQ(state().changes.count(), away);

    plugAndWait();
    EXPECT_GT(state().changes.count(), away);
    EXPECT_GE(state().board.sinceMs(), leftAt);
    EXPECT_NE(document().find("\"board\":{\"connected\":true,"), std::string::npos) << document();
    EXPECT_EQ(engine().doCommand(1), 0) << "commands are carried out again";
}

TEST_F(BoardPresenceTest, ABoardBackGetsTheOutputsThatShouldBeOnButNoRefusedPulse)
{
    setTrigger(1, {1}, 0);       // output 2 stays on
    state().g_inverts[5] = 1;    // output 6 rests with its line on
    engine().applyInversion(5);
    engine().waitForShortLivedThreads();
    server->inputs.setAnalogOutput(1, 100);
    server->inputs.setAnalogOutput(2, 7);
    ASSERT_EQ(engine().doCommand(2), 1);
    ASSERT_EQ(boardOutputs(), 0x22);

    unplugAndPoll();
    EXPECT_EQ(engine().doCommand(1), -4);
    EXPECT_EQ(engine().doCommand(6), -4);  // would clear output 6's line
    board->clearTrace();
    plugAndWait();

    EXPECT_EQ(boardOutputs(), 0x22);
    EXPECT_EQ(board->analogOutput1(), 100);
    EXPECT_EQ(board->analogOutput2(), 7);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(anyReportHad(0x01)) << "a refused pulse reached the board";
    EXPECT_EQ(boardOutputs(), 0x22);
}

// A pulse that was running when the board left runs on in the server: the board that comes back
// gets its line only while the pulse would still be on.
TEST_F(BoardPresenceTest, APulseRunningWhenTheBoardLeftEndsOnTime)
{
    struct Case {
        const char* name;
        int32_t pulseMs;
        bool onWhenBack;
    };
    const Case cases[] = {{"ended while away", 200, false}, {"still running at the return", 4000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state().g_outTimes[0] = c.pulseMs;
        ASSERT_EQ(engine().doCommand(1), 0);
        unplugAndPoll();
        if (!c.onWhenBack) {
            ASSERT_TRUE(waitFor([&] { return state().g_outOwners[0] == -1; }));
        }
        plugAndWait();
        EXPECT_EQ(lineOn(0), c.onWhenBack);
        EXPECT_TRUE(waitFor([&] { return !lineOn(0); }, 8s)) << "the pulse never ended on the board";
        EXPECT_EQ(state().g_locker[0], 0);
    }
}

// The board goes while a command is being carried out (no exchange had failed before): the
// command's own failed write marks it away, and what it switched is taken back.
TEST_F(BoardPresenceTest, ACommandWhoseWriteFindsTheBoardGoneIsRefusedAndUndone)
{
    setTrigger(2, {2, 4}, 0);
    board->unplug();
    EXPECT_EQ(engine().doCommand(3), -4);
    EXPECT_FALSE(state().board.connected());
    EXPECT_EQ(state().g_outOwners[2], -1);
    EXPECT_EQ(state().g_outOwners[4], -1);
    EXPECT_EQ(qnsrv::g_card.digOuts.load(), 0);
    for (int g = 0; g < kGroups; ++g)
        EXPECT_EQ(state().g_locker[g], 0) << "group " << g;
    plugAndWait();
    EXPECT_EQ(boardOutputs(), 0);
}

}  // namespace
}  // namespace quarn::testing
