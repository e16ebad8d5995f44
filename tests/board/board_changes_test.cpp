// The board's changes in the log: one line per change, none while an outcome repeats; first on
// their own, then through the reconnector with a transport that plays a script of open outcomes.

#include "board/board_changes.h"
#include "board/card.h"
#include "board/reconnector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qnsrv {
namespace {

using namespace std::chrono_literals;

// The lines as "I text" or "W text".
class Lines {
public:
    // The returned function keeps a pointer to this object, so a Lines must outlive whatever it
    // reports for; the tests declare it before the BoardChanges or the reconnector.
    BoardChanges::Report report()
    {
        return [this](BoardChanges::Level level, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back((level == BoardChanges::Level::Warning ? "W " : "I ") + line);
        };
    }
    std::vector<std::string> taken()
    {
        // Copies under the lock, since a report may come from another thread while the test reads.
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// One step of a script: the board opened (at "where"), an exchange failed, none found (""), or
// one found that cannot be used (the reason).
struct Step {
    enum Kind { Opened, Lost, NotOpened } kind;
    std::string text;
};

TEST(BoardChangesTest, OneLinePerChangeAndNoneWhileAnOutcomeRepeats)
{
    // An empty reason means that no board was found. It reads as "unplugged" once the board has
    // been open and as "waiting for it" before that; any other reason is quoted in the line.
    const std::string gone;
    const std::string denied = "permission denied: the server's user quarn needs the group quarn-board";
    const std::string held = "in use by another server";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> expected;
    };
    // The expected lines depend on what came before, not just on the step. In the second case Lost
    // is followed directly by Opened, so the loss and the return share one warning, and the
    // further Opened adds nothing. In the third, six NotOpened steps with the reasons denied,
    // denied, held, held, gone, gone give three lines, one for each new reason.
    const Case cases[] = {
        {"unplugged for a while and back",
         {{Step::Opened, "USB bus 001 device 004"}, {Step::Lost, ""}, {Step::NotOpened, gone}, {Step::NotOpened, gone},
          {Step::NotOpened, gone}, {Step::Opened, "USB bus 001 device 005"}},
         {"I K8055 board found at address 0 (USB bus 001 device 004)", "W K8055 board at address 0 unplugged",
          "I K8055 board at address 0 back (USB bus 001 device 005)"}},
        {"a reset that the first reopen outlives",
         {{Step::Opened, ""}, {Step::Lost, ""}, {Step::Opened, ""}, {Step::Opened, ""}},
         {"I K8055 board found at address 0", "W K8055 board at address 0 stopped answering and was opened again"}},
        {"back but unusable, for one reason and then another",
         {{Step::Opened, ""}, {Step::Lost, ""}, {Step::NotOpened, denied}, {Step::NotOpened, denied},
          {Step::NotOpened, held}, {Step::NotOpened, held}, {Step::NotOpened, gone}, {Step::NotOpened, gone},
          {Step::Opened, ""}},
         {"I K8055 board found at address 0", "W K8055 board at address 0 present but cannot be opened: " + denied,
          "W K8055 board at address 0 present but cannot be opened: " + held, "W K8055 board at address 0 unplugged",
          "I K8055 board at address 0 back"}},
        {"waiting for a board that was never there",
         {{Step::NotOpened, gone}, {Step::NotOpened, gone}, {Step::NotOpened, denied}, {Step::Opened, ""}},
         {"W no K8055 board at address 0; waiting for it",
          "W K8055 board at address 0 present but cannot be opened: " + denied, "I K8055 board found at address 0"}},
        {"a failure before the board was ever open says nothing of its own",
         {{Step::Lost, ""}, {Step::Opened, ""}}, {"I K8055 board found at address 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines;
        // A fresh BoardChanges for each case: it remembers whether the board was ever open, and a
        // kept one would say "back" where the next case expects "found".
        BoardChanges changes;
        changes.setReport(lines.report());
        for (const Step& step : c.steps) {
            if (step.kind == Step::Opened)
                changes.opened(0, step.text);
            else if (step.kind == Step::Lost)
                changes.lost();
            else
                changes.notOpened(0, step.text);
        }
        EXPECT_EQ(lines.taken(), c.expected);
    }
}

// ---- Through the reconnector ----

class FlakyDevice : public BoardDevice {
public:
    // Atomic because the test sets it without holding mutCard, after the reconnector has been
    // started.
    std::atomic<bool> failing{false};
    bool writeReport(const Report&) override { return !failing; }
    bool readReport(Report& report) override
    {
        report = Report{};
        return !failing;
    }
    // This is the text in brackets, "(bench)", in the lines expected at the end of the reconnector
    // test.
    std::string describe() const override { return "bench"; }
};

// Plays `script` one open at a time: "" no board, "+" a board, anything else a reason the board
// cannot be used. Past its end every open gives a board.
class ScriptedTransport : public BoardTransport {
public:
    explicit ScriptedTransport(std::deque<std::string> script) : script_(std::move(script)) {}

    std::unique_ptr<BoardDevice> open(int address) override
    {
        // Both ways of opening go through openOrExplain(), so each takes one step of the script
        // and is counted; here the reason is dropped.
        std::string problem;
        return openOrExplain(address, problem);
    }
    std::unique_ptr<BoardDevice> openOrExplain(int, std::string& problem) override
    {
        // Guards the script, the count and last_, which the test reads while the reconnector may
        // be opening boards.
        std::lock_guard lock(mutex_);
        problem.clear();
        ++opens_;
        std::string next = "+";
        if (!script_.empty()) {
            next = script_.front();
            script_.pop_front();
        }
        if (next != "+") {
            problem = next;
            return nullptr;
        }
        auto device = std::make_unique<FlakyDevice>();
        // The caller owns the device; this pointer is good just as long as the caller keeps it.
        // The test uses it while the first board is still the open one.
        last_ = device.get();
        return device;
    }

    FlakyDevice* last()
    {
        std::lock_guard lock(mutex_);
        return last_;
    }
    int opens()
    {
        std::lock_guard lock(mutex_);
        return opens_;
    }

private:
    std::mutex mutex_;
    std::deque<std::string> script_;
    FlakyDevice* last_ = nullptr;
    int opens_ = 0;
};

TEST(BoardChangesTest, TheReconnectorLogsEachChangeOnceWhileItKeepsTrying)
{
    const std::string denied = "permission denied: the server's user quarn needs the group quarn-board";
    // The whole script is one board, 20 opens without a board, 10 refused, 5 without a board and a
    // board again.
    std::deque<std::string> script{"+"};
    for (int i = 0; i < 20; ++i)
        script.push_back("");
    for (int i = 0; i < 10; ++i)
        script.push_back(denied);
    for (int i = 0; i < 5; ++i)
        script.push_back("");
    script.push_back("+");
    // 1 + 20 + 10 + 5 + 1 = 37 opens. The test's own QN_Open takes the first, which leaves 36 for
    // the reconnector.
    const size_t scripted = script.size();

    qn::reset();
    auto transport = std::make_shared<ScriptedTransport>(script);
    qn::useTransport(transport);
    std::mutex mutCard;
    Lines lines;
    {
        // Lives in its own block so that it is destroyed before the lines are compared and the
        // global card state is reset.
        BoardReconnector reconnector(mutCard, 1ms);
        // Set before the first open and before start(), so that no change can go by without a
        // report.
        reconnector.setChangeReport(lines.report());
        g_card.address = 2;
        g_card.handle = qn::QN_Open(2);
        ASSERT_NE(g_card.handle.load(), nullptr);
        reconnector.start();

        // last() is not null here, because the open checked above went through this transport.
        transport->last()->failing = true;
        {
            // The reconnector was given this same mutex for the card, so the test takes it too
            // before it touches the board. The block frees it again before the wait below, which
            // would otherwise keep the reconnector from the card.
            std::lock_guard card(mutCard);
            EXPECT_EQ(qn::QN_Read(), -1);
        }
        // The limit just keeps a reconnector that never succeeds from hanging the test; the loop
        // normally ends at the first reconnection.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (reconnector.reconnections() < 1 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(reconnector.reconnections(), 1);
        // Checks both directions: fewer than 37 would mean that steps were skipped, more that the
        // board was opened again after it had come back, since opens past the script's end succeed
        // too.
        EXPECT_EQ(static_cast<size_t>(transport->opens()), scripted) << "every scripted open was tried";
        // Declared after the reconnector and so released before it: its destructor runs with
        // mutCard free.
        std::lock_guard card(mutCard);
        EXPECT_NE(g_card.handle.load(), nullptr);
    }
    // The 37 opens shrink to five lines: found, then one for each run of 20, 10 and 5 equal
    // outcomes, then back. The second "unplugged" is due because the refusals in between changed
    // the outcome.
    EXPECT_EQ(lines.taken(), (std::vector<std::string>{
                                 "I K8055 board found at address 2 (bench)",
                                 "W K8055 board at address 2 unplugged",
                                 "W K8055 board at address 2 present but cannot be opened: " + denied,
                                 "W K8055 board at address 2 unplugged",
                                 "I K8055 board at address 2 back (bench)",
                             }));
    // The card and the transport are global, so they are put back for the tests that follow.
    qn::reset();
    qn::useTransport(nullptr);
}

}  // namespace
}  // namespace qnsrv
