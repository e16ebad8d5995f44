#pragma once
// The crash switch-off (platform/crash_switch_off.h) aimed at an opened board.

#include "board/card.h"
#include "platform/crash_switch_off.h"

#include <type_traits>

namespace qnsrv {

static_assert(std::is_same_v<Report, CrashReport>, "the crash handler sends a board's own report");

// Aims the handlers at `board` (null disarms them).
void armCrashSwitchOff(const BoardDevice* board, const Report& allOff);

}  // namespace qnsrv
