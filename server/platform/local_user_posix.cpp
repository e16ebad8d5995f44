/*
 * Looks up account names by uid, reports the effective uid, and polls standard error for up to 200
 * ms before writing a line.
 */
#include "platform/local_user.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quarn {

std::string localUserId(uint32_t uid)
{
    return "uid " + std::to_string(uid);
}

std::string localUserName(uint32_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    // Holds the strings that entry points to, so the name is copied into the result before this
    // goes.
    std::vector<char> buffer(16384);
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return found->pw_name;
    return {};
}

std::optional<uint32_t> processUser()
{
    return static_cast<uint32_t>(::geteuid());
}

void writeLineOrDrop(const std::string& line)
{
    const std::string whole = line + "\n";
    pollfd entry{STDERR_FILENO, POLLOUT, 0};
    int ready = 0;
    // A signal restarts the full wait; a timeout gives 0 and drops the line.
    while ((ready = ::poll(&entry, 1, 200)) < 0 && errno == EINTR) {
    }
    if (ready <= 0 || (entry.revents & POLLOUT) == 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, whole.data(), whole.size());
}

}  // namespace quarn
