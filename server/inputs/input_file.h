#pragma once
// The input file: the board's current readings as nine short lines, rewritten after every
// refresh so that other programs can pick up the input state from disk.

#include <cstdint>
#include <string>

#include "platform/atomic_file.h"
#include "core/server_state.h"

namespace quarn {

// One set of readings, in the order the board reports them.
struct Readings {
    int32_t digs;  // raw input byte: inputs 1 to 5 are bits 4, 5, 0, 6 and 7
    int32_t ctr1;
    int32_t ctr2;
    int32_t ana1;
    int32_t ana2;
};

// folder + "/" + "CARD<address>-INS.txt"; the separator is added whatever the folder ends with.
std::string inputFileName(const std::string& folder, int32_t address);

// The nine lines: inputs 1 to 5 as "1" or "0", then both counters and both analog inputs, each
// line ended by CR LF.
std::string inputFileText(const Readings& readings);

// The folder the input file goes to: g_LogfilePath, or the factory folder when that is empty.
std::string inputFolder(const ServerState& state);

// Replaces the input file in inputFolder(state), named after the board's address; both are read
// afresh on every call. Readers never see a partial file, and a link at the file's name is
// replaced, never followed. The factory folder is created (0700) when it is missing; any other
// folder must exist. A failure (a missing folder, no permission, a name that belongs to another
// user in a sticky folder) skips this write and is returned; it never throws.
SaveResult logWriter(const ServerState& state, const Readings& readings);

// Removes the input file in inputFolder(state) (the board is away: there are no current readings).
// A link at its name is removed, never followed; a name that cannot be removed is left. Throws
// nothing.
void removeInputFile(const ServerState& state) noexcept;

}  // namespace quarn
