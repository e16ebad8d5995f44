// Accounts have no uid on Windows: the request pipe names its client's account itself, and the
// number here is what it passes on.

#include "platform/local_user.h"

#include <cstdio>

namespace quarn {

std::string localUserId(uint32_t uid)
{
    return "account " + std::to_string(uid);
}

std::string localUserName(uint32_t)
{
    return {};
}

std::optional<uint32_t> processUser()
{
    return std::nullopt;
}

void writeLineOrDrop(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace quarn
