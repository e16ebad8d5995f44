#pragma once
// The names file "names.ini" beside the settings: optional names for the board's lines, one
// "kind.number = name" a line. A file of its own, so that quarn.ini's 108 lines, which the window
// writes whole, and every reader of them stay as they are.

#include "core/line_names.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Longest name, in characters: a hub's entity name and a page cell stay readable.
inline constexpr std::size_t kNameMaxChars = 40;
// A larger file is not read at all.
inline constexpr std::size_t kNamesFileMaxBytes = 64 * 1024;

struct NamesLoad {
    LineNames names;                    // the good lines' names; the others stay empty
    std::vector<std::string> problems;  // one per refused line, "names.ini, line 4: ..."
};

// "names.ini" in the folder of `settingsFile`.
std::filesystem::path namesFileBeside(const std::filesystem::path& settingsFile);

// Reads `file`. No file: no names and no problem. A refused line (an unknown kind or number, a
// repeated line, a name with a control character, markup, invalid UTF-8 or over kNameMaxChars
// characters) is left out and named; the others are used.
NamesLoad loadNames(const std::filesystem::path& file);

// Empty when `name` may be shown as it is, else why not.
std::string nameProblem(std::string_view name);

}  // namespace quarn
