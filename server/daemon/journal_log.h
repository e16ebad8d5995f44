#pragma once
// Log lines on standard error with the journal's priority prefixes, which systemd reads off each
// line: <3> error, <4> warning, <6> info. One write per line, so lines from threads never mix.

#include <string>

namespace quarn::daemon {

void logError(const std::string& text);
void logWarning(const std::string& text);
void logInfo(const std::string& text);

}  // namespace quarn::daemon
