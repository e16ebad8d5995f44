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
#include <functional>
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

// The command line's options, as "--name value" or "--name=value", each handed to `apply`; false
// at the first one without a value, with an empty one, or that `apply` refuses.
bool parseOptionPairs(int argc, char** argv,
                      const std::function<bool(const std::string& name, const std::string& value)>& apply);

// Standard input's bytes as they come, cut into command lines (without their line end; a Windows
// console's "\r" goes too).
class LineReader {
public:
    // Hands each whole line to `handle`, while it returns true.
    void take(const char* data, size_t length, const std::function<bool(const std::string&)>& handle);
    // The input has ended: a last line without its line end, if any, to `handle`.
    void end(const std::function<void(const std::string&)>& handle);

private:
    std::string pending_;
};

}  // namespace k8055sim
