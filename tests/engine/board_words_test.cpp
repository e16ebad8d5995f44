// A client's analog output values and counter resets as the server carries them out: replies,
// what is kept, what the window is told, and the state document's trigger times read while
// pulses start and end on other threads.

#include "support/engine_fixture.h"

#include "inputs/board_words.h"
#include "state/state_document.h"

#include <atomic>
#include <string>
#include <thread>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using pipe::BoardWord;
using Kind = BoardWord::Kind;
using qnsrv::g_card;

class BoardWordsTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        server->reconnector.start();
    }

    int32_t carryOut(const BoardWord& word) { return carryOutBoardWord(state(), server->inputs, word); }

    int windowCalls(const std::string& op, int32_t arg) const
    {
        int n = 0;
        for (const auto& call : window->calls())
            n += call.op == op && call.arg == arg;
        return n;
    }
};

TEST_F(BoardWordsTest, DoneWordsReachTheBoardTheStoredValuesAndTheWindow)
{
    board->setInputs({0, 0, 0, 300, 400});
    server->inputs.tmrDoInputsElapsed();
    window->clear();

    EXPECT_EQ(carryOut({Kind::Analog, 2, 201}), 0);
    EXPECT_EQ(board->analogOutput2(), 201);
    EXPECT_EQ(state().g_anaOuts[1], 201) << "what SAVE writes";
    EXPECT_EQ(windowCalls("AnalogOut", 2), 1);

    EXPECT_EQ(carryOut({Kind::Reset, 2, 0}), 0);
    EXPECT_EQ(board->inputs().counter2, 0);
    EXPECT_EQ(board->inputs().counter1, 300);
    EXPECT_EQ(g_card.counter2.load(), 0);
    EXPECT_EQ(windowCalls("InputLights", 0), 1) << "the window shows the reset count";
}

TEST_F(BoardWordsTest, NothingIsDoneWhileTheBoardIsAwayOrTheOperatorRefuses)
{
    state().g_anaOuts[0] = 40;
    server->inputs.setAnalogOutput(1, 40);
    board->setInputs({0, 0, 0, 7, 9});
    server->inputs.tmrDoInputsElapsed();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int32_t reply;
    };
    const Case cases[] = {
        // The board left, and the server knows it from its last exchange.
        {"known away", [&] { board->unplug(); server->inputs.tmrDoInputsElapsed(); }, kBoardWordBoardAway},
        // The board left, and the word's own report is the first exchange to find out.
        {"leaves now", [&] { board->unplug(); }, kBoardWordBoardAway},
        {"refused", [&] { state().g_clientControls = false; }, kRefusedByOperator},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        window->clear();
        board->clearTrace();
        EXPECT_EQ(carryOut({Kind::Analog, 1, 99}), c.reply);
        EXPECT_EQ(carryOut({Kind::Reset, 1, 0}), c.reply);
        EXPECT_EQ(state().g_anaOuts[0], 40);
        EXPECT_EQ(g_card.anaOut1.load(), 40) << "the value a board that comes back is sent";
        EXPECT_EQ(g_card.counter1.load(), 7);
        EXPECT_TRUE(board->trace().empty());
        EXPECT_TRUE(window->calls().empty());
        state().g_clientControls = true;
        board->plug();
        ASSERT_TRUE(waitFor([&] { return state().board.connected(); }, 5s)) << "the board never came back";
        board->setInputs({0, 0, 0, 7, 9});  // a board that comes back counts from 0
        server->inputs.tmrDoInputsElapsed();
    }
}

// The document is read on its own thread while pulses of a few milliseconds start and end and a
// client sets analog values: a trigger that holds nothing never shows time left, and no time left
// exceeds the pulse. (Under ThreadSanitizer this also shows the reads are free of races.)
TEST_F(BoardWordsTest, TriggerTimesReadWhilePulsesRunAreConsistent)
{
    setTrigger(0, {0}, 2);
    state().g_inTimes[0] = 15;
    setTrigger(1, {1, 2}, 1);
    state().g_outTimes[1] = 5;
    state().g_outTimes[2] = 25;
    std::atomic<bool> stop{false};
    std::atomic<int> documents{0};
    std::atomic<int> seenOn{0};
    std::string bad;
    std::thread reader([&] {
        while (!stop) {
            const StateSnapshot snapshot = takeSnapshot(server->state, server->engine);
            for (int t = 0; t < 2; ++t) {
                const TriggerSnapshot& trigger = snapshot.triggers[t];
                const int64_t limit = t == 0 ? 15 : 25;
                if (!trigger.on && trigger.leftMs && bad.empty())
                    bad = "trigger " + std::to_string(t + 1) + " off with time left";
                if (trigger.leftMs && (*trigger.leftMs < 0 || *trigger.leftMs > limit) && bad.empty())
                    bad = "trigger " + std::to_string(t + 1) + " left " + std::to_string(*trigger.leftMs);
                seenOn += trigger.on;
            }
            ++documents;
        }
    });
    std::thread client([&] {
        for (int k = 0; !stop; ++k)
            carryOut({Kind::Analog, 1 + k % 2, k % 256});
    });
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        engine().doCommand(1);
        engine().doCommand(2);
        std::this_thread::sleep_for(3ms);
    }
    stop = true;
    reader.join();
    client.join();
    EXPECT_EQ(bad, "");
    EXPECT_GT(documents.load(), 0);
    EXPECT_GT(seenOn.load(), 0) << "no document caught a trigger on";
}

}  // namespace
}  // namespace quarn::testing
