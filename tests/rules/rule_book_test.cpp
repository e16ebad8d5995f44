// Local rules: the file (each kind of rule read, each kind of mistake named with its line), and
// when each rule fires, on readings and on a clock the test drives: edges and levels only on a
// present board, hysteresis, daylight-saving nights and leaps of the clock, and a chattering input.

#include "rules/rule_book.h"

#include "scoped_env.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

namespace quarn::rules {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

Rule only(const std::string& text)
{
    const RulesLoad load = parseRules(text, "rules.conf");
    EXPECT_TRUE(load.ok()) << load.problem;
    return load.rules.empty() ? Rule{} : load.rules[0];
}

TEST(RulesFile, EachKindOfRuleIsRead)
{
    const RulesLoad load = parseRules("# the pump room\r\n"
                                      "\n"
                                      "door: when input 1 rises do pulse trigger 3\r\n"
                                      "  dark: when input 2 falls do release trigger 8 holdoff 5s\n"
                                      "held: when input 5 on for 1500ms do reset counter 2\n"
                                      "hot: when analog 1 above 200 hysteresis 10 do set analog 1 to 255\n"
                                      "cold: when analog 2 below 40 do set analog 2 to 0\n"
                                      "full: when counter 2 reaches 1000 do reset counter 2\n"
                                      "night: when at 02:30 on mon,wed,sun do pulse trigger 1\n"
                                      "work: when at 07:05 on weekdays do pulse trigger 2\n"
                                      "beat: when every 10m do pulse trigger 4",
                                      "rules.conf");
    ASSERT_TRUE(load.ok()) << load.problem;
    ASSERT_EQ(load.rules.size(), 9u);
    const Rule& door = load.rules[0];
    EXPECT_EQ(door.name, "door");
    EXPECT_EQ(door.line, 3);
    EXPECT_EQ(door.when, When::Rises);
    EXPECT_EQ(door.source, 1);
    EXPECT_EQ(door.action.what, Do::Pulse);
    EXPECT_EQ(door.action.target, 3);
    EXPECT_EQ(door.holdOff, kDefaultHoldOff);
    EXPECT_EQ(load.rules[1].when, When::Falls);
    EXPECT_EQ(load.rules[1].action.what, Do::Release);
    EXPECT_EQ(load.rules[1].action.target, 8);
    EXPECT_EQ(load.rules[1].holdOff, 5s);
    EXPECT_EQ(load.rules[2].when, When::StaysOn);
    EXPECT_EQ(load.rules[2].period, 1500ms);
    EXPECT_EQ(load.rules[2].action.what, Do::ResetCounter);
    EXPECT_EQ(load.rules[3].when, When::Above);
    EXPECT_EQ(load.rules[3].level, 200);
    EXPECT_EQ(load.rules[3].hysteresis, 10);
    EXPECT_EQ(load.rules[3].action.what, Do::SetAnalog);
    EXPECT_EQ(load.rules[3].action.value, 255);
    EXPECT_EQ(load.rules[4].when, When::Below);
    EXPECT_EQ(load.rules[4].hysteresis, 0);
    EXPECT_EQ(load.rules[5].when, When::Reaches);
    EXPECT_EQ(load.rules[5].level, 1000);
    EXPECT_EQ(load.rules[6].when, When::AtTime);
    EXPECT_EQ(load.rules[6].minuteOfDay, 150);
    EXPECT_EQ(load.rules[6].weekdays, 0b0001011);
    EXPECT_EQ(load.rules[7].weekdays, 0b0111110);
    EXPECT_EQ(load.rules[8].when, When::Every);
    EXPECT_EQ(load.rules[8].period, 10min);
}

struct Mistake {
    std::string line;
    std::string reason;
};

// Line 2 is wrong: the whole file is refused with its name, the line and the reason.
TEST(RulesFile, EachKindOfMistakeIsNamedWithItsLineAndNoRuleIsKept)
{
    const Mistake cases[] = {
        {"when input 1 rises do pulse trigger 1", "a rule starts with its name (letters, digits, - and _, up to 32) and a colon"},
        {"bad name: when input 1 rises do pulse trigger 1", "a rule starts with its name (letters, digits, - and _, up to 32) and a colon"},
        {"first: when input 2 rises do pulse trigger 1", "a second rule named \"first\""},
        {"r: if input 1 rises do pulse trigger 1", "expected \"when\""},
        {"r: when relay 1 rises do pulse trigger 1", "\"relay\" is no event (input, analog, counter, at or every)"},
        {"r: when input 6 rises do pulse trigger 1", "the input must be 1 to 5, not \"6\""},
        {"r: when input 1 blinks do pulse trigger 1", "an input rises, falls or is on for a time"},
        {"r: when input 1 on for 3 do pulse trigger 1", "\"3\" is no duration (10ms to 7 days: 500ms, 10s, 5m, 2h)"},
        {"r: when input 1 on for 5ms do pulse trigger 1", "\"5ms\" is no duration (10ms to 7 days: 500ms, 10s, 5m, 2h)"},
        {"r: when input 1 on for 8d do pulse trigger 1", "\"8d\" is no duration (10ms to 7 days: 500ms, 10s, 5m, 2h)"},
        {"r: when analog 3 above 10 do pulse trigger 1", "the analog input must be 1 to 2, not \"3\""},
        {"r: when analog 1 over 10 do pulse trigger 1", "an analog input goes above or below a level"},
        {"r: when analog 1 above 256 do pulse trigger 1", "the level must be 0 to 255, not \"256\""},
        {"r: when analog 1 above 20 hysteresis -1 do pulse trigger 1", "the hysteresis must be 0 to 255, not \"-1\""},
        {"r: when counter 1 reaches 0 do reset counter 1", "the count must be 1 to 65535, not \"0\""},
        {"r: when counter 1 hits 5 do reset counter 1", "expected \"reaches\""},
        {"r: when at 24:00 do pulse trigger 1", "\"24:00\" is no time of day (HH:MM, 00:00 to 23:59)"},
        {"r: when at 2:30 do pulse trigger 1", "\"2:30\" is no time of day (HH:MM, 00:00 to 23:59)"},
        {"r: when at 02:30 on monday do pulse trigger 1", "\"monday\" are no days (daily, weekdays, weekends or mon,tue,wed,thu,fri,sat,sun)"},
        {"r: when at 02:30 on mon, do pulse trigger 1", "\"mon,\" are no days (daily, weekdays, weekends or mon,tue,wed,thu,fri,sat,sun)"},
        {"r: when every 0s do pulse trigger 1", "\"0s\" is no duration (10ms to 7 days: 500ms, 10s, 5m, 2h)"},
        {"r: when input 1 rises then pulse trigger 1", "expected \"do\""},
        {"r: when input 1 rises do switch trigger 1", "\"switch\" is no action (pulse, release, set or reset)"},
        {"r: when input 1 rises do pulse trigger 9", "the trigger must be 1 to 8, not \"9\""},
        {"r: when input 1 rises do pulse output 1", "expected \"trigger\""},
        {"r: when input 1 rises do set analog 1 256", "expected \"to\""},
        {"r: when input 1 rises do set analog 1 to 256", "the value must be 0 to 255, not \"256\""},
        {"r: when input 1 rises do reset counter 3", "the counter must be 1 to 2, not \"3\""},
        {"r: when input 1 rises do pulse trigger 1 holdoff soon", "\"soon\" is no duration (10ms to 7 days: 500ms, 10s, 5m, 2h)"},
        {"r: when input 1 rises do pulse trigger 1 twice", "\"twice\" after the end of the rule"},
        {"r: when input 1 rises do pulse", "expected \"trigger\""},
        {"r: when input 1 rises do pulse trigger", "the trigger must be 1 to 8"},
        {"r: when input 1 rises\x1B do pulse trigger 1", "a control character"},
        {"r: when input 1 rises do pulse trigger 1 " + std::string(240, ' '), "longer than 240 bytes"},
    };
    for (const Mistake& c : cases) {
        SCOPED_TRACE(c.line);
        const RulesLoad load = parseRules("first: when input 1 rises do pulse trigger 1\n" + c.line + "\n", "rules.conf");
        EXPECT_EQ(load.problem, "rules.conf, line 2: " + c.reason);
        EXPECT_TRUE(load.rules.empty());
    }
    std::string many;
    for (std::size_t i = 0; i <= kMaxRules; ++i)
        many += "r" + std::to_string(i) + ": when every 1h do pulse trigger 1\n";
    EXPECT_EQ(parseRules(many, "rules.conf").problem, "rules.conf, line 65: more than 64 rules");
    EXPECT_EQ(loadRules("/nonexistent/rules.conf").problem, "/nonexistent/rules.conf: No such file or directory");
}

Readings inputs(std::array<bool, 5> levels)
{
    Readings readings;
    readings.inputs = levels;
    return readings;
}

Readings analog(int64_t first, int64_t counter = 0)
{
    Readings readings;
    readings.analog = {first, 0};
    readings.counters = {counter, 0};
    return readings;
}

Readings away()
{
    Readings readings;
    readings.boardThere = false;
    return readings;
}

TEST(RuleFiring, EdgesFireOnlyBetweenTwoReadingsOfAPresentBoard)
{
    RuleBook book({only("up: when input 1 rises do pulse trigger 1 holdoff 10ms"),
                   only("down: when input 1 falls do release trigger 1 holdoff 10ms")});
    const Steady start{};
    struct Step {
        Readings readings;
        std::vector<std::size_t> fired;
    };
    const Step steps[] = {
        {inputs({true}), {}},         // already on at the first reading: no edge seen
        {inputs({false}), {1}},
        {inputs({true}), {0}},
        {away(), {}},
        {inputs({false}), {}},        // the ground again after the board was away
        {inputs({true}), {0}},
        {away(), {}},
        {inputs({true}), {}},
        {inputs({true}), {}},
        {inputs({false}), {1}},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n);
        std::vector<std::size_t> fired;
        for (const Firing& firing : book.reading(step.readings, start + 100ms * ++n))
            fired.push_back(firing.rule);
        EXPECT_EQ(fired, step.fired);
    }
}

TEST(RuleFiring, AnInputOnForATimeFiresOnceEachTimeItIsOnThatLong)
{
    RuleBook book({only("held: when input 2 on for 2s do pulse trigger 1")});
    const Steady t0{};
    const Wall wall{};
    const auto on = inputs({false, true});
    const auto off = inputs({false, false});
    book.reading(off, t0);
    book.reading(on, t0 + 1s);
    EXPECT_TRUE(book.tick(wall, t0 + 2900ms).empty());
    EXPECT_EQ(book.tick(wall, t0 + 3s).size(), 1u);
    EXPECT_TRUE(book.tick(wall, t0 + 9s).empty()) << "once per time on";
    book.reading(off, t0 + 10s);
    book.reading(on, t0 + 11s);
    book.reading(away(), t0 + 12s);  // the board left: the time on is not known
    EXPECT_TRUE(book.tick(wall, t0 + 14s).empty());
    book.reading(on, t0 + 15s);  // on at its first reading back: no rise seen, no time counted
    EXPECT_TRUE(book.tick(wall, t0 + 30s).empty());
}

TEST(RuleFiring, LevelsFireAtTheCrossingAndReArmOnlyPastTheHysteresis)
{
    RuleBook book({only("hot: when analog 1 above 200 hysteresis 10 do pulse trigger 1 holdoff 10ms"),
                   only("cold: when analog 1 below 50 hysteresis 5 do pulse trigger 2 holdoff 10ms"),
                   only("full: when counter 1 reaches 3 do reset counter 1 holdoff 10ms")});
    struct Step {
        int64_t value;
        int64_t counter;
        std::vector<std::size_t> fired;
    };
    const Step steps[] = {
        {210, 5, {}},      // past both at the first reading: no crossing seen
        {201, 0, {}},      // not back below 190 yet; the counter reset re-arms its rule
        {191, 1, {}},
        {205, 2, {}},      // noise around the level does not chatter
        {190, 3, {2}},     // back at 200 - 10: armed again; the counter reaches 3
        {201, 4, {0}},
        {49, 0, {1}},
        {52, 0, {}},       // under 50 + 5: not re-armed
        {49, 0, {}},
        {55, 3, {2}},      // re-armed; the counter reaches 3 again after its reset
        {48, 3, {1}},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n);
        std::vector<std::size_t> fired;
        for (const Firing& firing : book.reading(analog(step.value, step.counter), Steady{} + 100ms * ++n))
            fired.push_back(firing.rule);
        EXPECT_EQ(fired, step.fired);
    }
}

TEST(RuleFiring, EveryFiresOnTheSteadyClockAndALateTickFiresOnce)
{
    RuleBook book({only("beat: when every 10s do pulse trigger 4")});
    const Steady t0{};
    // The wall clock leaps about; the period follows the steady clock alone.
    const Wall wall = Wall{} + 1000h;
    EXPECT_TRUE(book.tick(wall, t0).empty());
    EXPECT_TRUE(book.tick(wall - 5h, t0 + 9s).empty());
    EXPECT_EQ(book.tick(wall + 50h, t0 + 10s).size(), 1u);
    EXPECT_EQ(book.tick(wall, t0 + 75s).size(), 1u) << "a tick 55 s late fires once, not six times";
    EXPECT_TRUE(book.tick(wall, t0 + 84s).empty());
    EXPECT_EQ(book.tick(wall, t0 + 85s).size(), 1u);
}

// Wall time from a UTC date and time.
Wall utc(int year, unsigned month, unsigned day, int hour, int minute, int second = 0)
{
    const std::chrono::sys_days date{std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)};
    return Wall(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

class LocalClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_ = std::make_unique<ScopedEnv>();
        env_->set("TZ", "Europe/Berlin");
        ::tzset();
    }
    void TearDown() override
    {
        env_.reset();  // the zone from before, for the tests that follow
        ::tzset();
    }

    // Ticks every `step` from `from` to `to`; the wall times of the firings.
    static std::vector<Wall> run(RuleBook& book, Wall from, Wall to, std::chrono::seconds step)
    {
        std::vector<Wall> fired;
        Steady steady{};
        for (Wall wall = from; wall <= to; wall += step, steady += step) {
            if (!book.tick(wall, steady).empty())
                fired.push_back(wall);
        }
        return fired;
    }

private:
    std::unique_ptr<ScopedEnv> env_;
};

TEST_F(LocalClock, A0230RuleFiresOnceOnTheNightsTheClockSkipsOrRepeatsThatTime)
{
    struct Night {
        const char* what;
        Wall from, to;
        std::vector<Wall> fired;
    };
    const Night nights[] = {
        // An ordinary night: 02:30 CET is 01:30 UTC.
        {"ordinary", utc(2026, 3, 21, 22, 0), utc(2026, 3, 22, 6, 0), {utc(2026, 3, 22, 1, 30)}},
        // 29 March 2026: 02:00 CET becomes 03:00 CEST at 01:00 UTC; 02:30 never happens, and the
        // rule fires at the first moment after it, 03:00 CEST.
        {"clock skips", utc(2026, 3, 28, 22, 0), utc(2026, 3, 29, 6, 0), {utc(2026, 3, 29, 1, 0)}},
        // 25 October 2026: 03:00 CEST becomes 02:00 CET at 01:00 UTC; 02:30 comes twice (00:30
        // and 01:30 UTC), and the rule fires at the first.
        {"clock repeats", utc(2026, 10, 24, 22, 0), utc(2026, 10, 25, 6, 0), {utc(2026, 10, 25, 0, 30)}},
        // Beyond a 32-bit time_t's last second (19 January 2038): the same rules hold, on 32-bit
        // systems too. 25 March 2040 skips 02:00 to 03:00, 28 October 2040 repeats 02:00 to 03:00.
        {"ordinary, 2039", utc(2039, 1, 15, 22, 0), utc(2039, 1, 16, 6, 0), {utc(2039, 1, 16, 1, 30)}},
        {"clock skips, 2040", utc(2040, 3, 24, 22, 0), utc(2040, 3, 25, 6, 0), {utc(2040, 3, 25, 1, 0)}},
        {"clock repeats, 2040", utc(2040, 10, 27, 22, 0), utc(2040, 10, 28, 6, 0), {utc(2040, 10, 28, 0, 30)}},
    };
    for (const Night& night : nights) {
        SCOPED_TRACE(night.what);
        RuleBook book({only("night: when at 02:30 do pulse trigger 1")});
        EXPECT_EQ(run(book, night.from, night.to, 10s), night.fired);
    }
}

TEST_F(LocalClock, ChosenWeekdaysOnlyAndEachDayOnce)
{
    // 23 to 29 March 2026 run Monday to Sunday; 07:05 CET is 06:05 UTC.
    RuleBook book({only("work: when at 07:05 on mon,wed,sun do pulse trigger 2")});
    const std::vector<Wall> expected{utc(2026, 3, 23, 6, 5), utc(2026, 3, 25, 6, 5), utc(2026, 3, 29, 5, 5)};
    EXPECT_EQ(run(book, utc(2026, 3, 22, 12, 0), utc(2026, 3, 29, 23, 0), 60s), expected);
}

TEST_F(LocalClock, ALeapOfTheClockFiresAPassedTimeOnceAndABackwardLeapNeverAgain)
{
    RuleBook book({only("night: when at 02:30 do pulse trigger 1")});
    Steady steady{};
    const auto tick = [&](Wall wall) { return book.tick(wall, steady += 1s).size(); };
    EXPECT_EQ(tick(utc(2026, 5, 10, 20, 0)), 0u);  // 22:00 CEST: the ground
    EXPECT_EQ(tick(utc(2026, 5, 11, 3, 0)), 1u);   // the clock is set to 05:00 next morning
    EXPECT_EQ(tick(utc(2026, 5, 10, 23, 0)), 0u);  // and back to 01:00
    EXPECT_EQ(tick(utc(2026, 5, 11, 0, 31)), 0u);  // 02:31 again on the same day: fired already
    EXPECT_EQ(tick(utc(2026, 5, 31, 0, 0)), 1u);   // twenty days ahead to 02:00: once, not twenty times
    EXPECT_EQ(tick(utc(2026, 5, 31, 0, 31)), 1u);  // the 31st's own 02:30 still comes
    EXPECT_EQ(tick(utc(2026, 6, 1, 1, 0)), 1u);    // 03:00 on 1 June, the 02:30 passed
    EXPECT_EQ(tick(utc(2026, 6, 1, 0, 0)), 0u);    // back to 02:00 on 1 June
    EXPECT_EQ(tick(utc(2026, 6, 1, 0, 31)), 0u);   // its 02:30 fired already
}

// An input that changes every millisecond for ten seconds: the rule fires once per hold-off and
// counts the rest, so the engine and the log see a bounded number of firings.
TEST(RuleFiring, AChatteringInputFiresOncePerHoldOffAndCountsTheRest)
{
    RuleBook book({only("door: when input 1 rises do pulse trigger 1 holdoff 1s")});
    const std::clock_t cpuBefore = std::clock();
    int firings = 0;
    int counted = 0;
    for (int ms = 0; ms < 10'000; ++ms) {
        for (const Firing& firing : book.reading(inputs({ms % 2 == 1}), Steady{} + std::chrono::milliseconds(ms))) {
            ++firings;
            counted += 1 + firing.suppressed;
        }
    }
    counted += book.suppressed(0);
    const double cpuSeconds = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    EXPECT_EQ(firings, 10);
    EXPECT_EQ(counted, 5000) << "every rise is a firing or counted in one";
    EXPECT_LT(cpuSeconds, 2.0) << "ten seconds of chatter judged in far less than ten seconds";
}

}  // namespace
}  // namespace quarn::rules
