// The local user's words for the command log on Linux: uid and name.

#include "core/command_log.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

namespace quarn {

std::string localUserText(uint32_t uid)
{
    std::string text = "uid " + std::to_string(uid);
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        text += " (" + safeText(found->pw_name, 32) + ")";
    return text;
}

// One write, or none, as quarnd's log: a standard error that nobody reads must never hold up
// the window or a request.
void writeLogLine(const std::string& line)
{
    const std::string whole = line + "\n";
    pollfd entry{STDERR_FILENO, POLLOUT, 0};
    int ready = 0;
    while ((ready = ::poll(&entry, 1, 200)) < 0 && errno == EINTR) {
    }
    if (ready <= 0 || (entry.revents & POLLOUT) == 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, whole.data(), whole.size());
}

std::string windowSource()
{
    return "window of " + localUserText(static_cast<uint32_t>(geteuid()));
}

}  // namespace quarn
