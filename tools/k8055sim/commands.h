#pragma once
// The command lines k8055sim reads on standard input, parsed apart from the boards they act on.
//
//   inputs ADDR [N ...]           the digital inputs N (1 to 5) on, the others off
//   analog ADDR ANA1 ANA2         the analog inputs, 0 to 255
//   counters ADDR CTR1 CTR2       the counters, 0 to 65535
//   in ADDR BYTE ANA1 ANA2 CTR1 CTR2   all of them, the digital inputs as the board's raw byte
//   unplug ADDR | plug ADDR | help | quit

#include "board/virtual_board.h"

#include <cstdint>
#include <string>
#include <vector>

namespace k8055sim {

// The raw input byte's bit for each digital input 1 to 5, as the board reports them.
inline constexpr uint8_t kInputBits[5] = {0x10, 0x20, 0x01, 0x40, 0x80};

struct Command {
    enum class Kind { Blank, Inputs, Analog, Counters, Raw, Unplug, Plug, Help, Quit };
    Kind kind = Kind::Blank;
    unsigned address = 0;
    // Inputs: the raw byte in values[0]. Analog, Counters: two values. Raw: byte, ana1, ana2,
    // ctr1, ctr2.
    std::vector<unsigned> values;
};

struct Parsed {
    Command command;
    std::string problem;  // empty when the line is a command
};

Parsed parseCommand(const std::string& line);

// Applies an inputs, analog, counters or raw command to `inputs`; false for any other command.
bool applyToInputs(const Command& command, qnsrv::BoardInputs& inputs);

// The lines "help" prints.
std::string commandHelp();

// "1 3" for the inputs that `digIns` has on, "none" when none is.
std::string inputsOn(uint8_t digIns);

}  // namespace k8055sim
