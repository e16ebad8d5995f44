#pragma once
// The bridge's log: one line on standard error for each event, which the journal takes under a
// service manager. Never a password.

#include <cstdio>
#include <string>

namespace quarn::mqtt {

inline void logLine(const std::string& line)
{
    std::fprintf(stderr, "quarn-mqtt: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace quarn::mqtt
