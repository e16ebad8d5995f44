#include "journal_log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quarn::daemon {

namespace {

// How long a line may wait for a log reader that has fallen behind (or is stopped) before it is
// dropped: the close must never wait on the log.
constexpr int kLogPatienceMs = 200;

// One write, or none: a log that is gone, full or failing loses the line, never the server.
// (SIGPIPE is ignored, so a reader that has gone makes the write fail with EPIPE.)
void writeLine(const char* prefix, const std::string& text) noexcept
{
    try {
        const std::string line = prefix + text + "\n";
        pollfd entry{STDERR_FILENO, POLLOUT, 0};
        int ready = 0;
        while ((ready = ::poll(&entry, 1, kLogPatienceMs)) < 0 && errno == EINTR) {
        }
        if (ready <= 0 || (entry.revents & POLLOUT) == 0)
            return;
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
        // Out of memory: the line is dropped.
    }
}

}  // namespace

void logError(const std::string& text)
{
    writeLine("<3>", text);
}

void logWarning(const std::string& text)
{
    writeLine("<4>", text);
}

void logInfo(const std::string& text)
{
    writeLine("<6>", text);
}

}  // namespace quarn::daemon
