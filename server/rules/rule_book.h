#pragma once
// Local rules: "when this happens on the board or the clock, do that", read from a small rules
// file. This part parses the file and decides when each rule fires, from readings and clock times
// its caller hands in (so a test drives the clock); the assembly carries the actions out through
// the engine's and the inputs' own calls, as for any client.
//
// The file, one rule a line ('#' starts a comment line):
//   NAME: when input N rises|falls                    do ACTION [holdoff DURATION]
//   NAME: when input N on for DURATION                do ...
//   NAME: when analog N above|below LEVEL [hysteresis H] do ...
//   NAME: when counter N reaches COUNT                do ...
//   NAME: when at HH:MM [on daily|weekdays|weekends|mon,tue,...] do ...
//   NAME: when every DURATION                         do ...
// ACTION: pulse trigger N | release trigger N | set analog N to V | reset counter N
// DURATION: a whole number with ms, s, m or h.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::rules {

using Steady = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;
using Milliseconds = std::chrono::milliseconds;

inline constexpr std::size_t kMaxRules = 64;
inline constexpr std::size_t kMaxLineBytes = 240;
inline constexpr Milliseconds kDefaultHoldOff{1000};

enum class When { Rises, Falls, StaysOn, Above, Below, Reaches, AtTime, Every };
enum class Do { Pulse, Release, SetAnalog, ResetCounter };

struct Action {
    Do what = Do::Pulse;
    int target = 1;  // trigger 1..8, analog output 1..2 or counter 1..2
    int value = 0;   // the analog output's new value 0..255
};

struct Rule {
    std::string name;
    int line = 0;
    When when = When::Rises;
    int source = 1;         // input 1..5, analog input 1..2 or counter 1..2
    int64_t level = 0;      // the analog level or the counter's count
    int64_t hysteresis = 0;
    Milliseconds period{0};  // how long an input stays on, or the time between two firings
    int minuteOfDay = 0;     // AtTime: local time, 0..1439
    uint8_t weekdays = 0x7F; // AtTime: bit d for day d, 0 = Sunday (as tm_wday)
    Action action;
    Milliseconds holdOff = kDefaultHoldOff;
};

struct RulesLoad {
    std::vector<Rule> rules;
    std::string problem;  // empty when the file is good: "rules.conf, line 4: ..."
    bool ok() const { return problem.empty(); }
};

// The whole text, or nothing with the first mistake named by `fileName`, its line and the reason.
RulesLoad parseRules(std::string_view text, const std::string& fileName);
RulesLoad loadRules(const std::filesystem::path& file);

// One poll's readings; `boardThere` false for a poll that found the board away.
struct Readings {
    bool boardThere = true;
    std::array<bool, 5> inputs{};
    std::array<int64_t, 2> analog{};
    std::array<int64_t, 2> counters{};
};

struct Firing {
    std::size_t rule = 0;     // index into the rules
    int suppressed = 0;       // times it would have fired during its hold-off before this one
};

// The rules' memory between readings and clock ticks. Not thread-safe: one caller feeds it.
class RuleBook {
public:
    explicit RuleBook(std::vector<Rule> rules);

    const std::vector<Rule>& rules() const { return rules_; }

    // The rules that fire on these readings. Edges and levels are judged against the previous
    // reading of a present board only: the first reading after start or after the board was away
    // sets the ground and fires nothing, and the board's absence clears what was seen.
    std::vector<Firing> reading(const Readings& readings, Steady now);

    // The clock rules (at, every) and the inputs that have stayed on long enough, at this tick:
    // `wall` is the system clock (judged in local time), `now` the steady clock.
    std::vector<Firing> tick(Wall wall, Steady now);

    // Firings held back by a hold-off since the rule last fired (one log line per burst).
    int suppressed(std::size_t rule) const { return memory_[rule].suppressed; }

private:
    struct Memory {
        std::optional<bool> input;        // the input's last level on a present board
        std::optional<Steady> onSince;    // StaysOn: since when it has been on; cleared once fired
        bool armed = false;               // Above/Below/Reaches: ready to fire at the next crossing
        bool known = false;               // a first reading has set `armed`
        std::optional<Steady> lastFired;  // for the hold-off
        int suppressed = 0;
        std::optional<Steady> nextEvery;  // Every: when it fires next
        int64_t firedDay = -1;            // AtTime: the local day it fired last (days since 1970)
    };

    bool fire(std::size_t index, Steady now, std::vector<Firing>& out);
    void judgeReading(std::size_t index, const Readings& readings, Steady now, std::vector<Firing>& out);

    std::vector<Rule> rules_;
    std::vector<Memory> memory_;
    std::optional<int64_t> lastLocal_;  // the last tick's local time, seconds since 1970 as if UTC
    bool boardThere_ = false;
};

// Local time of `wall` as seconds since 1970 read as UTC (so that day and minute arithmetic holds);
// with its weekday (0 = Sunday).
int64_t localSeconds(Wall wall, int* weekday = nullptr);

}  // namespace quarn::rules
