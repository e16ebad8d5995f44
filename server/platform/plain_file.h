#pragma once
// Reading files that must be plain files of their own: nothing waits on a FIFO or a device, and
// where it matters no link is followed.

#include <cstdio>
#include <filesystem>
#include <string>

namespace quarn {

// Opens `file` for binary reading when it is a plain file, without waiting for anything (a FIFO
// would wait for a writer for ever, and with it the close). Null otherwise, with `problem` (the
// system's reason, or "not a regular file") and `missing` (true when there is no such file).
std::FILE* openPlainFile(const std::filesystem::path& file, std::string& problem, bool& missing);

enum class WholeFile {
    Read,      // `content` holds the file
    NotThere,  // no file, or a link at the name (never followed)
    Failed,    // `problem` says why
};
// Reads all of `file` unless its name is a link.
WholeFile readUnlessLink(const std::filesystem::path& file, std::string& content, std::string& problem);

}  // namespace quarn
