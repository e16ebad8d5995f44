#pragma once
// quarnd's log, one write per line, so lines from threads never mix. On Linux: standard error with
// the journal's priority prefixes, which systemd reads off each line: <3> error, <4> warning,
// <6> info. On Windows: standard error on a console ("error: ", "warning: "); a service, which has
// none, appends time-stamped lines to a file (logToFile).

#include <string>

namespace quarn::daemon {

void logError(const std::string& text);
void logWarning(const std::string& text);
void logInfo(const std::string& text);

#ifdef _WIN32
// From now on the lines go to `file` (created if need be, appended to, never through a link)
// instead of standard error. False when it cannot be opened; the lines are then dropped.
bool logToFile(const std::string& file);
#endif

}  // namespace quarn::daemon
