/*
 * Passes a client's board request to the input monitor and turns the outcome into a reply code.
 */
#include "inputs/board_words.h"

namespace quarn {

int32_t carryOutBoardWord(ServerState& state, InputMonitor& inputs, const pipe::BoardWord& word)
{
    if (!state.g_clientControls)
        return kRefusedByOperator;
    const bool done = word.kind == pipe::BoardWord::Kind::Analog
                          ? inputs.clientSetsAnalogOutput(word.channel, word.value)
                          : inputs.clientResetsCounter(word.channel);
    // -4 also answers a write that failed while the board still counted as connected.
    return done ? 0 : kBoardWordBoardAway;
}

}  // namespace quarn
