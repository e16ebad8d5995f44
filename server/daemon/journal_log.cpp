/*
 * Writes log lines to standard error; the three public functions differ only in the priority
 * prefix they hand to writeLine.
 */
#include "journal_log.h"

#include <unistd.h>

namespace quarn::daemon {

namespace {

void writeLine(const char* prefix, const std::string& text)
{
    // Joined first so that prefix, text and newline go out in a single write.
    const std::string line = prefix + text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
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
