/*
 * Turns the optional text file of line names into a LineNames table and a list of complaints.
 * loadNames reads the file into memory up to a size limit and hands it line by line to takeLine,
 * which splits at the first "=", finds the target string through slotFor and checks the text with
 * nameProblem. A refused line adds one problem and leaves its slot alone, so the other lines still
 * count. A second LineNames, alive only during the load, records which slots were already claimed.
 */
#include "settings/names_file.h"

#include "core/utf8.h"
#include "platform/plain_file.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace quarn {

namespace {

struct Kind {
    std::string_view word;
    std::span<std::string> (*slots)(LineNames&);
};

// The member pointer is a template argument, so each kind gets a plain function whose address fits
// into Kind. The span points into `names` and is valid only as long as that object.
template <auto Member>
std::span<std::string> slotsOf(LineNames& names)
{
    return names.*Member;
}

// Words are compared exactly, so "Output.1" is an unknown kind. The last message in slotFor
// repeats these words and has to change with them.
constexpr std::array kKinds = {
    Kind{"output", slotsOf<&LineNames::outputs>},     Kind{"input", slotsOf<&LineNames::inputs>},
    Kind{"analog_in", slotsOf<&LineNames::analogIn>}, Kind{"analog_out", slotsOf<&LineNames::analogOut>},
    Kind{"counter", slotsOf<&LineNames::counters>},   Kind{"trigger", slotsOf<&LineNames::triggers>},
};

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// "output.3" -> the slot for output 3; null with `problem` set when there is no such line.
std::string* slotFor(LineNames& names, std::string_view key, std::string& problem)
{
    const auto dot = key.find('.');
    // Without a dot, find gives npos and substr takes the whole key as the word; the number then
    // stays empty and is refused below.
    const std::string_view word = key.substr(0, dot);
    for (const Kind& kind : kKinds) {
        if (kind.word != word)
            continue;
        const std::span<std::string> slots = kind.slots(names);
        const std::string_view number = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
        // Exactly one digit is accepted, so "output.03" is refused and a kind can have at most
        // nine reachable slots. With four slots the bound is '5', and "4" gives index 3.
        if (number.size() == 1 && number[0] >= '1' && number[0] < static_cast<char>('1' + slots.size()))
            return &slots[number[0] - '1'];
        problem = "no " + std::string(word) + " \"" + std::string(number) + "\" (" + std::string(word) +
                  ".1 to " + std::string(word) + "." + std::to_string(slots.size()) + ")";
        return nullptr;
    }
    problem = "unknown line kind (output, input, analog_in, analog_out, counter or trigger)";
    return nullptr;
}

// Empty when the line was used or is a comment; else why it was refused.
std::string takeLine(std::string_view line, LineNames& names, LineNames& seen)
{
    line = trimmed(line);
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return {};
    // Only the first "=" splits the line, so a name may contain more of them.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
        return "no \"=\" (write kind.number = name)";
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view name = trimmed(line.substr(equals + 1));
    std::string problem;
    std::string* slot = slotFor(names, key, problem);
    if (!slot)
        return problem;
    // The same slot of the second table says whether an earlier line named it.
    std::string& mark = *slotFor(seen, key, problem);
    // The second lookup cannot give null: both tables have the same type, and this key was
    // accepted a moment ago.
    if (!mark.empty())
        return std::string(key) + " is named twice";
    // Marked before the name is checked, so a slot whose first line held a bad name still refuses
    // a second line. An empty name claims its slot too.
    mark = "x";
    if (problem = nameProblem(name); !problem.empty())
        return problem;
    *slot = std::string(name);
    return {};
}

}  // namespace

std::filesystem::path namesFileBeside(const std::filesystem::path& settingsFile)
{
    return settingsFile.parent_path() / "names.ini";
}

// Walks the name one code point at a time and reports the first one that is not allowed. Length is
// judged after the walk and counts code points, not bytes. An empty name passes.
std::string nameProblem(std::string_view name)
{
    std::size_t characters = 0;
    for (std::size_t at = 0; at < name.size(); ++characters) {
        uint32_t codePoint = 0;
        const std::size_t length = utf8Sequence(name.substr(at), codePoint);
        if (length == 0)
            return "the name is not valid UTF-8";
        if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F))
            return "the name holds a control character";
        // The bidirectional overrides and isolates would turn the text around the name.
        if ((codePoint >= 0x202A && codePoint <= 0x202E) || (codePoint >= 0x2066 && codePoint <= 0x2069))
            return "the name holds a text direction control";
        if (codePoint == '<' || codePoint == '>')
            return "the name holds markup (< or >)";
        at += length;
    }
    if (characters > kNameMaxChars)
        return "the name is longer than " + std::to_string(kNameMaxChars) + " characters";
    return {};
}

NamesLoad loadNames(const std::filesystem::path& file)
{
    NamesLoad load;
    std::string problem;
    bool missing = false;
    // Closes the file on each return below; unique_ptr does not call fclose for a null handle.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> handle(openPlainFile(file, problem, missing), std::fclose);
    if (!handle) {
        if (!missing)
            load.problems.push_back(file.string() + ": " + problem);
        return load;
    }
    // Asks for one byte more than the limit: 65536 bytes read is a full but acceptable file, 65537
    // means it is larger.
    std::string content(kNamesFileMaxBytes + 1, '\0');
    content.resize(std::fread(content.data(), 1, content.size(), handle.get()));
    if (std::ferror(handle.get())) {
        load.problems.push_back(file.string() + ": could not be read");
        return load;
    }
    if (content.size() > kNamesFileMaxBytes) {
        load.problems.push_back(file.string() + ": larger than " + std::to_string(kNamesFileMaxBytes) +
                                " bytes; no names used");
        return load;
    }
    std::string_view text = content;
    // A UTF-8 byte-order mark would otherwise stick to the first line and spoil its key or its
    // comment sign.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    LineNames seen;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Blank and comment lines count as well, so the number in a problem matches what an editor
        // shows.
        ++number;
        // trimmed removes only spaces and tabs, so the CR of a CR LF end would reach nameProblem
        // and be refused as a control character.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (const std::string wrong = takeLine(line, load.names, seen); !wrong.empty())
            load.problems.push_back(file.string() + ", line " + std::to_string(number) + ": " + wrong);
    }
    return load;
}

}  // namespace quarn
