#pragma once
// The system's words for local users and the process's own log line.

#include <cstdint>
#include <optional>
#include <string>

namespace quarn {

// How the system numbers a local user in a log line: "uid 33" (on Windows "account N").
std::string localUserId(uint32_t uid);
// The system's name for that user ("www-data"); empty when it has none or, on Windows, always.
std::string localUserName(uint32_t uid);
// The user this process runs as, where users have numbers (not on Windows).
std::optional<uint32_t> processUser();
// `line` and a line end on standard error, written at once or dropped: a standard error that
// nobody reads must never hold up the window or a request.
void writeLineOrDrop(const std::string& line);

}  // namespace quarn
