// The command log's words for the local user on Windows, where accounts have no uid: the pipe
// names its client's account itself, and there is no window.

#include "core/command_log.h"

#include <cstdio>

namespace quarn {

void writeLogLine(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::string localUserText(uint32_t uid)
{
    return "account " + std::to_string(uid);
}

std::string windowSource()
{
    return "window";
}

}  // namespace quarn
