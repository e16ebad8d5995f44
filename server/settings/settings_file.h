#pragma once
// The settings file "quarn.ini": 108 lines, one value each, whose meaning is given by the line
// number alone (pulse times, groups, inversions, timer modes, the trigger matrix, the poll period,
// the log folder, trigger times and the analog outputs).

#include <filesystem>
#include <string>

#include "platform/atomic_file.h"
#include "core/server_state.h"

namespace quarn {

inline constexpr int kSettingsLines = 108;

struct SettingsLoad {
    bool fromFile = false;  // false: the factory settings are in the tables
    bool missing = false;   // there is no file by that name (a first start)
    std::string problem;    // why not, naming the file and the line, e.g. "quarn.ini, line 40: ..."

    // A file is there but could not be used: saving the factory settings over it would lose it.
    bool unusable() const { return !fromFile && !missing; }
};

// iniReader that also says what was wrong with the file.
SettingsLoad loadSettings(ServerState& state, const std::filesystem::path& file);

// Fills every configuration table from `file`, or with the factory settings when the file is
// missing, unreadable, shorter than 108 values or holds one malformed value. Values that the
// window's controls cannot show are clamped into their ranges. Returns true when the file's
// values were used.
bool iniReader(ServerState& state, const std::filesystem::path& file = "quarn.ini");

// Brings every value into the range of the control that shows it, so that the tables, the window
// and the board agree from the start: times 10..600000, groups 0..7, inversions 0 or 1 (any
// non-zero value means inverted), poll period 100..999999, analog outputs 0..255. Timer modes and
// the trigger matrix are left as they are.
void clampToControlRanges(ServerState& state);

// The exact file content for the tables as they stand: 108 lines, each ended by CR LF.
std::string settingsText(const ServerState& state);

// Replaces `file` with settingsText(state) in one step: on any failure the old file stays as it was.
// A log folder that holds a line break (CR or LF) is never written: the save fails with a reason.
SaveResult iniWriter(const ServerState& state, const std::filesystem::path& file = "quarn.ini");

// Where a settings file that could not be used is kept when it is saved over: "<file>.bad".
std::filesystem::path keptFileName(const std::filesystem::path& file);

// Copies `file`, byte for byte, to keptFileName(file) (replacing an older one, no link followed),
// then saves the tables to `file` as iniWriter does. When the old file cannot be kept, nothing is
// written and the result says why.
SaveResult iniWriterKeepingOld(const ServerState& state, const std::filesystem::path& file = "quarn.ini");

}  // namespace quarn
