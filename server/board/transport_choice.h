#pragma once
// The board layer a server uses, as its options and the environment choose it.

#include "board/card.h"

#include <memory>
#include <optional>
#include <vector>

namespace qnsrv {

// In-process virtual boards at `simulated` when given; else the k8055sim folder that
// QUARN_BOARD_SIM names; else the real boards (their USB devices on Linux, their HID interfaces
// on Windows).
std::shared_ptr<BoardTransport> chooseTransport(const std::optional<std::vector<int>>& simulated);

}  // namespace qnsrv
