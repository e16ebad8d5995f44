/*
 * Turns a rules text into checked rules, then works out from readings and clock times when they
 * fire. loadRules passes the file's text to parseRules, which gives it line by line to readLine;
 * there a RuleReader goes through the words with readWhen and readAction, and one mistake discards
 * the whole set. A RuleBook keeps a Memory for each Rule under the same index. Its reading()
 * judges edges and levels, its tick() the clock and how long an input has been on, and both send
 * firings through fire(), where the hold-off applies.
 */
#include "rules/rule_book.h"

#include "platform/local_time.h"
#include "platform/plain_file.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>
#include <set>
#include <utility>

namespace quarn::rules {

namespace {

// ---- The file ----

std::vector<std::string_view> words(std::string_view line)
{
    // The views point into the line's own text, which must therefore outlive the list. A run of
    // blanks counts as one separator, and a blank line gives an empty list.
    std::vector<std::string_view> list;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            return list;
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        list.push_back(line.substr(at, end - at));
        at = end;
    }
}

// Takes the text only if from_chars uses up every character, so "12x", "+5" and an empty text
// fail, as does a value too large for int64_t. Both bounds are themselves allowed.
std::optional<int64_t> number(std::string_view text, int64_t lowest, int64_t highest)
{
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

// "500ms", "10s", "5m", "2h": from 10 ms to 7 days.
std::optional<Milliseconds> duration(std::string_view text)
{
    // "ms" has to be tried before "s": "500ms" ends with both, and read as seconds it would leave
    // "500m", which is no number.
    static constexpr struct {
        std::string_view unit;
        int64_t ms;
    } kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
    for (const auto& unit : kUnits) {
        if (!text.ends_with(unit.unit))
            continue;
        const std::string_view digits = text.substr(0, text.size() - unit.unit.size());
        // The upper bound is seven days in the unit at hand, 604800 for "s" and 168 for "h", so
        // the products below cannot overflow. The 10 ms minimum can only matter for "ms": "9ms"
        // passes here and fails the next test.
        if (const auto value = number(digits, 1, 7LL * 24 * 3'600'000 / unit.ms)) {
            if (*value * unit.ms >= 10)
                return Milliseconds(*value * unit.ms);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Gives one bit per day in the order of kDays: 0x3E sets bits 1 to 5 (mon to fri), 0x41 bits 0 and
// 6 (sun and sat). The list "mon,wed" gives 0x02 | 0x08 = 0x0A, and a day named twice changes
// nothing.
std::optional<uint8_t> weekdays(std::string_view text)
{
    if (text == "daily")
        return 0x7F;
    if (text == "weekdays")
        return 0x3E;
    if (text == "weekends")
        return 0x41;
    static constexpr std::string_view kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    uint8_t days = 0;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view day = text.substr(0, comma);
        const auto found = std::find(std::begin(kDays), std::end(kDays), day);
        if (found == std::end(kDays))
            return std::nullopt;
        days |= static_cast<uint8_t>(1u << (found - std::begin(kDays)));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // A comma with nothing behind it must be caught here, because the empty rest would end the
        // loop as if the list were complete. An empty item in the middle, as in "mon,,tue",
        // already fails the lookup.
        if (comma != std::string_view::npos && text.empty())
            return std::nullopt;
    }
    return days == 0 ? std::nullopt : std::optional<uint8_t>(days);
}

// Reads the words of one rule in order; the first mistake is kept as the reason.
class RuleReader {
public:
    explicit RuleReader(std::vector<std::string_view> words) : words_(std::move(words)) {}

    bool done() const { return at_ >= words_.size(); }
    std::string_view peek() const { return done() ? std::string_view{} : words_[at_]; }
    // Past the last word this gives an empty view, so a rule that is cut short fails at the next
    // test that wants a word.
    std::string_view take() { return done() ? std::string_view{} : words_[at_++]; }

    bool expect(std::string_view word)
    {
        if (take() == word)
            return true;
        return failWith("expected \"" + std::string(word) + "\"");
    }

    // A number in [lowest, highest] named `what` in the reason.
    std::optional<int64_t> count(const char* what, int64_t lowest, int64_t highest)
    {
        const std::string_view word = take();
        const auto value = number(word, lowest, highest);
        if (!value)
            failWith(std::string(what) + " must be " + std::to_string(lowest) + " to " + std::to_string(highest) +
                     (word.empty() ? "" : ", not \"" + std::string(word) + "\""));
        return value;
    }

    std::optional<Milliseconds> time()
    {
        const std::string_view word = take();
        const auto value = duration(word);
        if (!value)
            failWith("\"" + std::string(word) + "\" is no duration (10ms to 7 days: 500ms, 10s, 5m, 2h)");
        return value;
    }

    // Returns false so that a reader can record the reason and give up in a single return
    // statement.
    bool failWith(std::string reason)
    {
        if (reason_.empty())
            reason_ = std::move(reason);
        return false;
    }
    const std::string& reason() const { return reason_; }

private:
    std::vector<std::string_view> words_;
    std::size_t at_ = 0;
    std::string reason_;
};

// Fills in the fields its event uses, leaves the others at their defaults, and stops in front of
// the word "do". When it returns false the rule may be half filled, and readLine drops it.
bool readWhen(RuleReader& in, Rule& rule)
{
    const std::string_view kind = in.take();
    if (kind == "input") {
        const auto source = in.count("the input", 1, 5);
        if (!source)
            return false;
        rule.source = static_cast<int>(*source);
        const std::string_view edge = in.take();
        if (edge == "rises" || edge == "falls") {
            rule.when = edge == "rises" ? When::Rises : When::Falls;
            return true;
        }
        if (edge != "on")
            return in.failWith("an input rises, falls or is on for a time");
        if (!in.expect("for"))
            return false;
        const auto period = in.time();
        rule.when = When::StaysOn;
        // The 0 stands in only when time() has failed; the false returned below then makes
        // readLine drop the rule, so no parsed rule has a period of 0 here.
        rule.period = period.value_or(Milliseconds(0));
        return period.has_value();
    }
    if (kind == "analog") {
        const auto source = in.count("the analog input", 1, 2);
        if (!source)
            return false;
        rule.source = static_cast<int>(*source);
        const std::string_view side = in.take();
        if (side != "above" && side != "below")
            return in.failWith("an analog input goes above or below a level");
        rule.when = side == "above" ? When::Above : When::Below;
        const auto level = in.count("the level", 0, 255);
        if (!level)
            return false;
        rule.level = *level;
        // peek() leaves the word where it is unless it is the option, so the "do" that otherwise
        // follows is still there for readLine.
        if (in.peek() == "hysteresis") {
            in.take();
            const auto hysteresis = in.count("the hysteresis", 0, 255);
            if (!hysteresis)
                return false;
            rule.hysteresis = *hysteresis;
        }
        return true;
    }
    if (kind == "counter") {
        const auto source = in.count("the counter", 1, 2);
        if (!source || !in.expect("reaches"))
            return false;
        rule.source = static_cast<int>(*source);
        rule.when = When::Reaches;
        const auto count = in.count("the count", 1, 65535);
        rule.level = count.value_or(0);
        return count.has_value();
    }
    if (kind == "at") {
        const std::string_view clock = in.take();
        // Length and colon are checked first, so both substr calls stay inside the text. Minutes
        // are read only after good hours, so one test below covers both. "7:30" is refused, while
        // "07:30" gives 7 * 60 + 30 = 450.
        const auto hours = clock.size() == 5 && clock[2] == ':' ? number(clock.substr(0, 2), 0, 23) : std::nullopt;
        const auto minutes = hours ? number(clock.substr(3, 2), 0, 59) : std::nullopt;
        if (!minutes)
            return in.failWith("\"" + std::string(clock) + "\" is no time of day (HH:MM, 00:00 to 23:59)");
        rule.when = When::AtTime;
        rule.minuteOfDay = static_cast<int>(*hours * 60 + *minutes);
        if (in.peek() == "on") {
            in.take();
            const std::string_view list = in.take();
            const auto days = weekdays(list);
            if (!days)
                return in.failWith("\"" + std::string(list) +
                                   "\" are no days (daily, weekdays, weekends or mon,tue,wed,thu,fri,sat,sun)");
            rule.weekdays = *days;
        }
        return true;
    }
    if (kind == "every") {
        const auto period = in.time();
        rule.when = When::Every;
        rule.period = period.value_or(Milliseconds(0));
        return period.has_value();
    }
    return in.failWith("\"" + std::string(kind) + "\" is no event (input, analog, counter, at or every)");
}

// The runner hands target and value to its hooks as they are, so the ranges checked here are what
// the hooks can count on for a parsed rule. Words after the action are left for readLine.
bool readAction(RuleReader& in, Action& action)
{
    const std::string_view verb = in.take();
    if (verb == "pulse" || verb == "release") {
        action.what = verb == "pulse" ? Do::Pulse : Do::Release;
        if (!in.expect("trigger"))
            return false;
        const auto trigger = in.count("the trigger", 1, 8);
        action.target = static_cast<int>(trigger.value_or(1));
        return trigger.has_value();
    }
    if (verb == "set") {
        action.what = Do::SetAnalog;
        if (!in.expect("analog"))
            return false;
        const auto output = in.count("the analog output", 1, 2);
        if (!output || !in.expect("to"))
            return false;
        const auto value = in.count("the value", 0, 255);
        action.target = static_cast<int>(*output);
        action.value = static_cast<int>(value.value_or(0));
        return value.has_value();
    }
    if (verb == "reset") {
        action.what = Do::ResetCounter;
        if (!in.expect("counter"))
            return false;
        const auto counter = in.count("the counter", 1, 2);
        action.target = static_cast<int>(counter.value_or(1));
        return counter.has_value();
    }
    return in.failWith("\"" + std::string(verb) + "\" is no action (pulse, release, set or reset)");
}

bool validName(std::string_view name)
{
    return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Empty when the line was a rule (added) or nothing; else the reason.
std::string readLine(std::string_view line, int number, std::vector<Rule>& rules, std::set<std::string>& names)
{
    if (line.size() > kMaxLineBytes)
        return "longer than " + std::to_string(kMaxLineBytes) + " bytes";
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative where char is
    // signed. Since this comes before the test for '#', a control character in a comment line is
    // refused too.
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }))
        return "a control character";
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#')
        return {};
    line.remove_prefix(first);
    // The first colon ends the name, so a later one, as in "at 07:30", stays with the rule's
    // words. A line without a colon gets an empty name, which validName refuses; that keeps colon
    // + 1 from being used with npos.
    const std::size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
    if (!validName(name))
        return "a rule starts with its name (letters, digits, - and _, up to 32) and a colon";
    if (names.count(std::string(name)))
        return "a second rule named \"" + std::string(name) + "\"";
    if (rules.size() == kMaxRules)
        return "more than " + std::to_string(kMaxRules) + " rules";
    Rule rule;
    rule.name = std::string(name);
    rule.line = number;
    RuleReader in(words(line.substr(colon + 1)));
    // The chain stops at the first step that fails, and that step has already left its reason in
    // the reader.
    if (!in.expect("when") || !readWhen(in, rule) || !in.expect("do") || !readAction(in, rule.action))
        return in.reason();
    if (in.peek() == "holdoff") {
        in.take();
        const auto holdOff = in.time();
        if (!holdOff)
            return in.reason();
        rule.holdOff = *holdOff;
    }
    // Words left over are a mistake, so a misspelt "holdof 5s" is reported instead of giving a
    // rule with the default hold-off.
    if (!in.done())
        return "\"" + std::string(in.peek()) + "\" after the end of the rule";
    // The name has to be copied into the set before the rule is moved away on the next line. Both
    // lists grow only once the whole line has proved good.
    names.insert(rule.name);
    rules.push_back(std::move(rule));
    return {};
}

}  // namespace

// Blank and comment lines are counted too, so the number in a problem matches the one an editor
// shows. A newline at the very end starts no further line, and an empty text gives no rules and no
// problem.
RulesLoad parseRules(std::string_view text, const std::string& fileName)
{
    RulesLoad load;
    std::set<std::string> names;
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (const std::string wrong = readLine(line, number, load.rules, names); !wrong.empty()) {
            // The good rules from earlier lines go as well, so a caller never works with part of a
            // file.
            load.rules.clear();
            load.problem = fileName + ", line " + std::to_string(number) + ": " + wrong;
            return load;
        }
    }
    return load;
}

RulesLoad loadRules(const std::filesystem::path& file)
{
    RulesLoad load;
    std::string problem;
    bool missing = false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> handle(openPlainFile(file, problem, missing), std::fclose);
    if (!handle) {
        load.problem = file.string() + ": " + problem;
        return load;
    }
    // Asks for one byte more than is allowed, 64 * 4 * 240 + 1 = 61441, so a buffer filled to the
    // end shows that the file is over 61440 bytes without a separate look at its size. The resize
    // then cuts the text to what was read.
    std::string text(kMaxRules * 4 * kMaxLineBytes + 1, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), handle.get()));
    if (std::ferror(handle.get()) || text.size() == kMaxRules * 4 * kMaxLineBytes + 1) {
        load.problem = file.string() + (std::ferror(handle.get()) ? ": could not be read" : ": too large");
        return load;
    }
    return parseRules(text, file.string());
}

// ---- When the rules fire ----

int64_t localSeconds(Wall wall, int* weekday)
{
    const std::tm local = localTime(std::chrono::floor<std::chrono::seconds>(wall).time_since_epoch().count());
    if (weekday)
        *weekday = local.tm_wday;
    // Days from the civil date (proleptic Gregorian), so that no time zone is applied again.
    const std::chrono::year_month_day date{std::chrono::year(local.tm_year + 1900),
                                           std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                           std::chrono::day(static_cast<unsigned>(local.tm_mday))};
    const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // This counts what the local clock shows, not time elapsed: 07:30:00 on 2 January 1970 gives
    // 86400 + 27000 = 113400 in whatever zone. It can jump ahead or go back when local time
    // shifts, which tick() allows for.
    return days * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// memory_ takes its size from the member rules_, which is declared before it and so already
// filled; the parameter has been moved from by then. Keep that order in the class.
RuleBook::RuleBook(std::vector<Rule> rules) : rules_(std::move(rules)), memory_(rules_.size()) {}

// The hold-off runs from the last firing let through; an attempt held back neither lengthens it
// nor is made up later. With 1000 ms and a firing at 0, attempts at 300 and 900 are only counted,
// and one at 1000 goes out with suppressed = 2.
bool RuleBook::fire(std::size_t index, Steady now, std::vector<Firing>& out)
{
    Memory& memory = memory_[index];
    if (memory.lastFired && now - *memory.lastFired < rules_[index].holdOff) {
        ++memory.suppressed;
        return false;
    }
    out.push_back({index, memory.suppressed});
    memory.lastFired = now;
    memory.suppressed = 0;
    return true;
}

void RuleBook::judgeReading(std::size_t index, const Readings& readings, Steady now, std::vector<Firing>& out)
{
    const Rule& rule = rules_[index];
    Memory& memory = memory_[index];
    switch (rule.when) {
    case When::Rises:
    case When::Falls:
    case When::StaysOn: {
        const bool on = readings.inputs[rule.source - 1];
        // The new level is stored before the test for a first reading, so even that reading is
        // what the next one is compared with.
        const std::optional<bool> before = std::exchange(memory.input, on);
        if (!before)
            return;  // the ground: no edge can be seen yet
        // Time on starts only at a change from off to on, and tick() does the firing. An input
        // already on at the first reading has to go off and on again before its time counts.
        if (rule.when == When::StaysOn) {
            if (on && !*before)
                memory.onSince = now;
            else if (!on)
                memory.onSince.reset();
            return;
        }
        if (on != *before && on == (rule.when == When::Rises))
            fire(index, now, out);
        return;
    }
    case When::Above:
    case When::Below:
    case When::Reaches: {
        const int64_t value =
            rule.when == When::Reaches ? readings.counters[rule.source - 1] : readings.analog[rule.source - 1];
        // Above: past the level fires, back to level - hysteresis re-arms; Below the mirror;
        // Reaches: the count fires, a count below it (a reset) re-arms.
        bool past = false;
        bool back = false;
        // With "above 200 hysteresis 20", 201 fires, 190 changes nothing and 180 re-arms; "below
        // 50 hysteresis 5" fires at 49 and re-arms at 55. Reaches tests with >=, so a count that
        // jumps from 8 to 12 still fires "reaches 10".
        if (rule.when == When::Above) {
            past = value > rule.level, back = value <= rule.level - rule.hysteresis;
        } else if (rule.when == When::Below) {
            past = value < rule.level, back = value >= rule.level + rule.hysteresis;
        } else {
            past = value >= rule.level, back = value < rule.level;
        }
        if (!memory.known) {
            memory.known = true;
            memory.armed = !past;  // already past at the first reading: no crossing seen
            return;
        }
        // The rule is disarmed whether or not fire() lets the firing through, so a crossing during
        // the hold-off is used up and the value must come back first.
        if (memory.armed && past) {
            memory.armed = false;
            fire(index, now, out);
        } else if (!memory.armed && back) {
            memory.armed = true;
        }
        return;
    }
    case When::AtTime:
    case When::Every:
        return;
    }
}

std::vector<Firing> RuleBook::reading(const Readings& readings, Steady now)
{
    std::vector<Firing> out;
    if (!readings.boardThere) {
        // Nothing read while the board was away counts, nor what was seen before it left.
        for (Memory& memory : memory_) {
            memory.input.reset();
            memory.onSince.reset();
            // With this false, the next reading sets armed afresh. lastFired, nextEvery and
            // firedDay are kept: an absence does not cut a hold-off short, and the clock rules go
            // on firing in tick() meanwhile.
            memory.known = false;
        }
        boardThere_ = false;
        return out;
    }
    boardThere_ = true;
    for (std::size_t i = 0; i < rules_.size(); ++i)
        judgeReading(i, readings, now, out);
    return out;
}

std::vector<Firing> RuleBook::tick(Wall wall, Steady now)
{
    std::vector<Firing> out;
    int weekday = 0;
    const int64_t local = localSeconds(wall, &weekday);
    // Exchanged once before the loop, so all rules are judged over the same span. On the first
    // tick there is no earlier time, and a time of day that passed before the start does not fire.
    const std::optional<int64_t> before = std::exchange(lastLocal_, local);
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const Rule& rule = rules_[i];
        Memory& memory = memory_[i];
        // A time on that runs out during the hold-off is spent as well: onSince is cleared before
        // fire() decides, and judgeReading sets it again only after the input has been off.
        if (rule.when == When::StaysOn && memory.onSince && boardThere_ && now - *memory.onSince >= rule.period) {
            memory.onSince.reset();  // once per time on
            fire(i, now, out);
        } else if (rule.when == When::Every) {
            // The first tick only starts the period, so "every 10s" first fires ten seconds later.
            // The hold-off still applies: "every 500ms" with the default of 1000 ms gets through
            // about every other time.
            if (!memory.nextEvery) {
                memory.nextEvery = now + rule.period;
            } else if (now >= *memory.nextEvery) {
                // A late tick fires once and the count starts again from now: no burst to catch up.
                memory.nextEvery = now + rule.period;
                fire(i, now, out);
            }
        } else if (rule.when == When::AtTime && before && local > *before) {
            // The rule's time on each day between the two ticks' local times (a clock that moved
            // forward by days looks back one week at most); a day it fired on never again.
            const int64_t target = rule.minuteOfDay * 60LL;
            const int64_t lastDay = local / 86400;
            // The latest such day counts: a forward leap fires once, for the day it lands on or before.
            for (int64_t day = lastDay; day >= std::max(*before / 86400, lastDay - 7); --day) {
                // Counted in the same local seconds as the two tick times, so they compare
                // directly. For the weekday, day 3 gives (3 + 11) % 7 = 0, a Sunday.
                const int64_t at = day * 86400 + target;
                // Day 0 (1 Jan 1970) was a Thursday.
                const int dayOfWeek = static_cast<int>(((day % 7) + 11) % 7);
                // The span leaves out the earlier tick and takes in this one, so a second is not
                // covered twice: 07:30 is 27000 seconds into the day and fires on the step from
                // 26999 to 27000. When the clock leaps from 01:59:59 to 03:00:00, a rule at 02:30
                // still fires; when it goes back an hour, firedDay stops a second firing.
                if (at > *before && at <= local && memory.firedDay < day && ((rule.weekdays >> dayOfWeek) & 1)) {
                    // Noted before fire() decides, so a day whose firing is held back is not tried
                    // again.
                    memory.firedDay = day;
                    fire(i, now, out);
                    break;
                }
            }
        }
    }
    (void)weekday;
    return out;
}

}  // namespace quarn::rules
