// The rules at work on their own thread: new rules read while the server runs take over at once,
// the old ones' edges fire nothing more, and the counts start from zero.

#include "rules/rule_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::rules {
namespace {

using namespace std::chrono_literals;

std::vector<Rule> rulesOf(const char* text)
{
    RulesLoad load = parseRules(text, "rules.conf");
    EXPECT_TRUE(load.ok()) << load.problem;
    return std::move(load.rules);
}

// The commands the rules sent, in order.
class Commands {
public:
    RuleHooks hooks()
    {
        RuleHooks hooks;
        hooks.doCommand = [this](int32_t number) {
            {
                std::lock_guard hold(mutex_);
                sent_.push_back(number);
            }
            arrived_.notify_all();
            return 0;
        };
        return hooks;
    }
    // The commands once there are `count` of them (or what came within 5 s).
    std::vector<int32_t> waitFor(std::size_t count)
    {
        std::unique_lock hold(mutex_);
        arrived_.wait_for(hold, 5s, [&] { return sent_.size() >= count; });
        return sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<int32_t> sent_;
};

Readings inputOn(int input)
{
    Readings readings;
    if (input > 0)
        readings.inputs[input - 1] = true;
    return readings;
}

TEST(RuleRunner, ReplacedRulesTakeOverAndCountFromZero)
{
    Commands commands;
    RuleRunner runner(rulesOf("door: when input 1 rises do pulse trigger 3\n"), commands.hooks());
    runner.start();
    runner.readings(inputOn(0));
    runner.readings(inputOn(1));
    ASSERT_EQ(commands.waitFor(1), (std::vector<int32_t>{3}));
    // The count follows the action's outcome.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runner.statusJson().find(R"("fired":1,)") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_NE(runner.statusJson().find(R"("name":"door","line":1,"do":"pulse trigger 3","fired":1,)"), std::string::npos)
        << runner.statusJson();

    runner.replace(rulesOf("# the bell instead\nbell: when input 2 rises do pulse trigger 4\n"));
    EXPECT_EQ(runner.size(), 1u);
    EXPECT_EQ(runner.statusJson(),
              R"([{"name":"bell","line":2,"do":"pulse trigger 4","fired":0,"last":null,"outcome":null}])");
    // The first reading after the replacement is the ground, whatever the old rules saw.
    runner.readings(inputOn(2));
    runner.readings(inputOn(0));
    runner.readings(inputOn(1));  // the old rule's edge
    runner.readings(inputOn(2));
    EXPECT_EQ(commands.waitFor(2), (std::vector<int32_t>{3, 4}));
    runner.stop();
}

}  // namespace
}  // namespace quarn::rules
