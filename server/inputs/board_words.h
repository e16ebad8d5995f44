#pragma once
// A client's requests that change the board beside the trigger numbers: an analog output's new
// value and a counter reset. They take the operator's own paths (the input monitor), so the board
// gets the same reports, the window and the state document show the new values, and SAVE keeps
// an analog value set this way.

#include "core/server_state.h"
#include "inputs/input_monitor.h"
#include "request_words.h"

#include <cstdint>

namespace quarn {

// The operator refused these requests at start-up (--no-client-controls); nothing was done.
inline constexpr int32_t kRefusedByOperator = -5;
// The board is not connected; nothing was done.
inline constexpr int32_t kBoardWordBoardAway = -4;

// Carries out `word` and returns the reply: 0 done, -4 board away, -5 refused by the operator.
// Any thread but the window's, holding no lock.
int32_t carryOutBoardWord(ServerState& state, InputMonitor& inputs, const pipe::BoardWord& word);

}  // namespace quarn
