#pragma once
// The whole server state as one JSON document: what the state request answers and what a watcher
// is sent at each change. Read-only; built from a copy taken in one short hold of the locks.

#include "core/server_state.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

class OutputEngine;

struct OutputSnapshot {
    bool on = false;      // a trigger or a test owns the output
    bool line = false;    // the level of the board's line (differs from `on` when inverted)
    int32_t group = 0;    // 0..7 for A..H
    bool inverted = false;
    int32_t owner = -1;   // the owning trigger 0..7, -1 for none
    int32_t timeMs = 0;   // the output's own pulse time
};

struct TriggerSnapshot {
    int32_t mode = 0;     // g_usetime: 0 None, 1 Outputs, anything else Trigger
    std::array<bool, kOutputs> drives{};
    int32_t timeMs = 0;
    bool on = false;      // it holds at least one output now
    // Milliseconds until the last pulse of its held outputs ends; empty when it holds none or
    // none of them runs a pulse.
    std::optional<int64_t> leftMs;
};

struct StateSnapshot {
    std::array<OutputSnapshot, kOutputs> outputs{};
    std::array<bool, 5> inputs{};
    std::array<int32_t, 2> analogIn{};
    std::array<int32_t, 2> counters{};
    std::array<int32_t, 2> analogOut{};
    bool clientControls = true;  // clients may set the analog outputs and reset the counters
    int32_t hits = 0;
    int32_t address = 0;
    bool connected = true;    // the board answers now
    int64_t sinceMs = 0;      // Unix ms of the last change of `connected`
    int32_t pollMs = 0;
    std::array<TriggerSnapshot, kTriggers> triggers{};
    std::vector<CommandEntry> logbook;  // the last commands, oldest first
    LineNames names;  // the document's "names", after every other field
};

// Holds mutLocks and mutConfig only while copying, never across a board exchange or a window
// call; the caller holds neither and may be any thread but the window's.
StateSnapshot takeSnapshot(ServerState& state);
// The same with each trigger's time left, from the engine's pulse timers (read while mutLocks
// is held, so owners and pulses are seen between two switches).
StateSnapshot takeSnapshot(ServerState& state, const OutputEngine& engine);
// One line of JSON without a line end.
// The lines' names close it: "names":{"outputs":[8],"inputs":[5],"analog_in":[2],"analog_out":[2],
// "counters":[2],"triggers":[8]}, each item a JSON string or null when the line has no name.
std::string stateDocument(const StateSnapshot& snapshot);
std::string stateDocument(ServerState& state);
std::string stateDocument(ServerState& state, const OutputEngine& engine);

}  // namespace quarn
