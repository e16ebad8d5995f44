#pragma once
// The process-wide state of the server: configuration tables, interlock bookkeeping, counters,
// the stop flag and the two locks. Other threads read the configuration while the window edits it,
// so every element is an atomic 32-bit (or 16-bit) value.

#include "core/change_notifier.h"
#include "core/command_log.h"
#include "core/line_names.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace quarn {

inline constexpr int kOutputs = 8;
inline constexpr int kTriggers = 8;
inline constexpr int kGroups = 8;

using AtomicTable = std::array<std::atomic<int32_t>, 8>;

// Whether the board answers now, and since when (Unix time in milliseconds of the last change;
// the moment the state was made while it never changed). The board layer reports every change.
class BoardPresence {
public:
    BoardPresence();
    bool connected() const;
    int64_t sinceMs() const;
    // Both at once, as one consistent pair.
    std::pair<bool, int64_t> get() const;
    // Records `connected`; true when it differs from what was recorded before. Never blocks long:
    // the board layer calls it with the card's lock held.
    bool set(bool connected);

private:
    mutable std::mutex mutex_;
    bool connected_ = true;
    int64_t sinceMs_ = 0;
};

// A text that one thread replaces while others read it.
class SharedText {
public:
    std::string get() const;
    void set(std::string text);

private:
    mutable std::mutex mutex_;
    std::string text_;
};

struct ServerState {
    ServerState();
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    // Configuration, loaded from and saved to the settings file.
    AtomicTable g_outTimes{};   // by output: own pulse time, ms
    AtomicTable g_inTimes{};    // by trigger: trigger pulse time, ms
    AtomicTable g_groups{};     // by output: interlock group 0..7 (A..H)
    AtomicTable g_inverts{};    // by output: non-zero = inverted (idle level on)
    AtomicTable g_usetime{};    // by trigger: 0 None, 1 Outputs, anything else Trigger
    std::array<AtomicTable, 8> g_xbar{};  // [trigger][output]: 1 = trigger drives output
    std::array<std::atomic<int16_t>, 2> g_anaOuts{};
    std::atomic<int32_t> g_InputPollTime{1};
    SharedText g_LogfilePath;

    // Run-time state, never saved.
    AtomicTable g_locker{};      // by group: 1 while an output of the group is on
    AtomicTable g_outOwners{};   // by output: owning trigger, -1 while off
    std::atomic<int32_t> g_hits{0};
    std::atomic<int32_t> g_port{0};
    std::atomic<bool> g_kill{false};
    // Clients may set the analog outputs and reset the counters; the operator can refuse them at
    // start-up (--no-client-controls), leaving the trigger requests as they are.
    std::atomic<bool> g_clientControls{true};
    BoardPresence board;
    // Bumped after every change that a state document shows, but the hits count.
    ChangeNotifier changes;
    // Who switched what: one log line per command, the last ones for the state document.
    CommandLog commands{changes};
    // The lines' names from the names file beside the settings; none without one.
    SharedNames names;

    // Lock order: mutLocks before mutCard, never the reverse.
    std::mutex mutCard;   // the card record and every board exchange
    std::mutex mutLocks;  // owners, group locks and the trigger checks
    // Held only for a few memory operations, never across a wait: by the window while it writes
    // a group or a matrix cell, and by the engine while it checks and takes a group lock. So an
    // edit made while a trigger is being switched can never slip between a check and its lock.
    std::mutex mutConfig;
};

// The factory configuration used when there is no usable settings file.
void applyFactorySettings(ServerState& state);

}  // namespace quarn
