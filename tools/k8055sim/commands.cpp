/*
 * Turns text into checked commands and applies them to a board's input values. parseCommand finds
 * the verb in a table, checks the count and range of the numbers and returns either a filled
 * Command or a problem text. applyToInputs then copies those numbers into the board's fields and
 * relies on the checks already made, so a caller must look at the problem first. LineReader sits
 * in front and cuts the incoming bytes into lines; its unfinished line is the one piece of state
 * kept here between calls.
 */
#include "commands.h"

#include "board_simulator.h"

#include <sstream>
#include <utility>

namespace k8055sim {

namespace {

// One row serves three uses: the verb selects the kind, and the usage text appears both in the
// "expected:" message and in the help.
struct Shape {
    const char* verb;
    Command::Kind kind;
    const char* usage;
};

// Blank has no row, since it stands for an empty line. A new verb that takes values needs a case
// in parseCommand's switch too: the default there accepts whatever follows the address.
constexpr Shape kShapes[] = {
    {"inputs", Command::Kind::Inputs, "inputs ADDR [N ...]  (N: an input 1 to 5 that is on)"},
    {"analog", Command::Kind::Analog, "analog ADDR ANA1 ANA2  (0 to 255)"},
    {"counters", Command::Kind::Counters, "counters ADDR CTR1 CTR2  (0 to 65535)"},
    {"in", Command::Kind::Raw, "in ADDR BYTE ANA1 ANA2 CTR1 CTR2"},
    {"unplug", Command::Kind::Unplug, "unplug ADDR"},
    {"plug", Command::Kind::Plug, "plug ADDR"},
    {"help", Command::Kind::Help, "help"},
    {"quit", Command::Kind::Quit, "quit"},
};

// The command in the result stays Blank, so the problem text alone tells a failure from an empty
// line.
Parsed failure(std::string problem)
{
    return Parsed{{}, std::move(problem)};
}

// One number within 0..max, or a problem that names `what`.
bool number(const std::string& text, unsigned max, const char* what, unsigned& value, std::string& problem)
{
    if (parseNumber(text, max, value))
        return true;
    problem = std::string(what) + " \"" + text + "\" is not a number from 0 to " + std::to_string(max);
    return false;
}

}  // namespace

Parsed parseCommand(const std::string& line)
{
    std::istringstream words(line);
    std::string verb;
    // An empty line, or one of spaces alone, is no error: it gives Blank with no problem.
    if (!(words >> verb))
        return {};
    std::vector<std::string> args;
    for (std::string word; words >> word;)
        args.push_back(word);

    const Shape* shape = nullptr;
    for (const Shape& candidate : kShapes) {
        if (verb == candidate.verb)
            shape = &candidate;
    }
    if (!shape)
        return failure("unknown command \"" + verb + "\"; \"help\" lists the commands");
    const auto wrongCount = [&] { return failure(std::string("expected: ") + shape->usage); };

    Parsed parsed;
    Command& command = parsed.command;
    command.kind = shape->kind;
    if (shape->kind == Command::Kind::Help || shape->kind == Command::Kind::Quit)
        return args.empty() ? parsed : wrongCount();
    if (args.empty())
        return wrongCount();
    // Any single digit passes here; whether a board has that address is left to the caller. On
    // failure the kind is already set but the values are still empty.
    if (!number(args[0], 9, "the address", command.address, parsed.problem))
        return parsed;
    // With the address gone, args holds just the values, and the counts checked below leave it
    // out.
    args.erase(args.begin());

    switch (shape->kind) {
    case Command::Kind::Unplug:
    case Command::Kind::Plug:
        return args.empty() ? parsed : wrongCount();
    // The list replaces the whole state: "inputs 0 1 3" gives 0x10 | 0x01 = 0x11, and "inputs 0"
    // gives 0, all off. Naming an input twice changes nothing.
    case Command::Kind::Inputs: {
        unsigned byte = 0;
        for (const std::string& arg : args) {
            unsigned input = 0;
            // parseNumber accepts 0, which would make the index input - 1 run outside kInputBits,
            // so it is refused here.
            if (!parseNumber(arg, 5, input) || input == 0)
                return failure("\"" + arg + "\" is not an input; the inputs are 1 to 5");
            byte |= kInputBits[input - 1];
        }
        command.values = {byte};
        return parsed;
    }
    case Command::Kind::Analog:
    case Command::Kind::Counters: {
        if (args.size() != 2)
            return wrongCount();
        const bool analog = shape->kind == Command::Kind::Analog;
        const unsigned max = analog ? 255 : 65535;
        command.values.resize(2);
        for (size_t i = 0; i < 2; ++i) {
            // The name carries the position, so "analog 0 10 300" is answered with: analog 2 "300"
            // is not a number from 0 to 255.
            const std::string what = (analog ? "analog " : "counter ") + std::to_string(i + 1);
            if (!number(args[i], max, what.c_str(), command.values[i], parsed.problem))
                return parsed;
        }
        return parsed;
    }
    case Command::Kind::Raw: {
        if (args.size() != 5)
            return wrongCount();
        // This order is the order of the values in the command, and applyToInputs reads v[0] to
        // v[4] by the same positions.
        const std::pair<const char*, unsigned> fields[] = {
            {"the input byte", 255}, {"analog 1", 255}, {"analog 2", 255}, {"counter 1", 65535}, {"counter 2", 65535}};
        command.values.resize(5);
        for (size_t i = 0; i < 5; ++i) {
            if (!number(args[i], fields[i].second, fields[i].first, command.values[i], parsed.problem))
                return parsed;
        }
        return parsed;
    }
    default:
        return parsed;
    }
}

std::string commandHelp()
{
    std::string text = "commands:\n";
    for (const Shape& shape : kShapes)
        text += std::string("  ") + shape.usage + "\n";
    text += "  BYTE: input 1 = 0x10, 2 = 0x20, 3 = 0x01, 4 = 0x40, 5 = 0x80\n";
    return text;
}

// Goes by input number, not by bit position: 0x81 has the bits of inputs 3 (0x01) and 5 (0x80) and
// gives "3 5".
std::string inputsOn(uint8_t digIns)
{
    std::string list;
    for (int i = 0; i < 5; ++i) {
        if (digIns & kInputBits[i])
            list += (list.empty() ? "" : " ") + std::to_string(i + 1);
    }
    return list.empty() ? "none" : list;
}

// Indexes the values without checking their count, so the command must come from a parse without a
// problem. The casts lose nothing because parseCommand has limited the ranges. Inputs, Analog and
// Counters leave the other fields as they were, while Raw replaces them all.
bool applyToInputs(const Command& command, qnsrv::BoardInputs& inputs)
{
    const auto& v = command.values;
    switch (command.kind) {
    case Command::Kind::Inputs:
        inputs.digIns = static_cast<uint8_t>(v[0]);
        return true;
    case Command::Kind::Analog:
        inputs.anaIn1 = static_cast<uint8_t>(v[0]);
        inputs.anaIn2 = static_cast<uint8_t>(v[1]);
        return true;
    case Command::Kind::Counters:
        inputs.counter1 = static_cast<uint16_t>(v[0]);
        inputs.counter2 = static_cast<uint16_t>(v[1]);
        return true;
    case Command::Kind::Raw:
        inputs = qnsrv::BoardInputs{static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                                    static_cast<uint16_t>(v[3]), static_cast<uint16_t>(v[4])};
        return true;
    default:
        return false;
    }
}

bool parseOptionPairs(int argc, char** argv,
                      const std::function<bool(const std::string& name, const std::string& value)>& apply)
{
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        // The first "=" splits, so "--trace=a=b" gives the value "a=b". The value is copied out
        // before the name is cut short.
        if (size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.erase(equals);
        } else if (i + 1 < argc) {
            // Moving i on here keeps the value from being taken for the next option's name.
            value = argv[++i];
        } else {
            return false;
        }
        // Options ahead of a refused one have already been applied by then.
        if (value.empty() || !apply(name, value))
            return false;
    }
    return true;
}

// A line may arrive in pieces: "ana" leaves nothing to handle, and a following "log 0 1 2\n"
// completes it.
void LineReader::take(const char* data, size_t length, const std::function<bool(const std::string&)>& handle)
{
    pending_.append(data, length);
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        // The line leaves the buffer before it is handled, so it is not handed out again when the
        // handler stops the loop.
        pending_.erase(0, end + 1);
#ifdef _WIN32
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
#endif
        if (!handle(line))
            return;
    }
}

void LineReader::end(const std::function<void(const std::string&)>& handle)
{
    if (!pending_.empty())
        handle(std::exchange(pending_, {}));
}

}  // namespace k8055sim
