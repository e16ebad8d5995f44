/*
 * Turns each command's outcome into a log line and a kept entry, and makes outside text fit for
 * both. A record is stamped, formatted, stored under one mutex, announced to the watchers and then
 * written under a second mutex, so a slow sink does not block readers of the kept entries. The
 * text helpers work one character at a time, which lets a cut fall between whole pieces.
 */
#include "core/command_log.h"

#include "core/utf8.h"
#include "platform/local_user.h"

#include <chrono>
#include <cstdio>
#include <optional>

namespace quarn {

namespace {

int64_t unixMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utcText(int64_t unixMs)
{
    using namespace std::chrono;
    const sys_time<milliseconds> time{milliseconds{unixMs}};
    // Rounds down rather than towards zero, so the time of day is never negative: -1 ms gives
    // 1969-12-31T23:59:59.999Z.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[80];
    std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

// Characters that would break a line, or make a text read otherwise than it is stored.
bool isHidden(uint32_t point)
{
    // C0 controls and DEL need no test here, because safePiece has already turned them into \xNN.
    return (point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) || point == 0x200E ||
           point == 0x200F || point == 0x061C || point == 0xFEFF;
}

std::string hexByte(unsigned char byte)
{
    char text[8];
    std::snprintf(text, sizeof(text), "\\x%02X", byte);
    return text;
}

// One character of `text` at its start as safe text; `used` says how many bytes it took.
std::string safePiece(std::string_view text, std::size_t& used)
{
    const auto byte = static_cast<unsigned char>(text[0]);
    used = 1;
    if (byte == '\\' || byte == '"')
        return std::string("\\") + static_cast<char>(byte);
    if (byte >= 0x20 && byte < 0x7F)
        return std::string(1, static_cast<char>(byte));
    uint32_t point = 0;
    // ASCII left at this point is a control character, so it takes the same hex path as invalid
    // UTF-8: a newline becomes \x0A. With `used` still 1, decoding resumes at the very next byte
    // after a bad one.
    const std::size_t length = byte < 0x80 ? 0 : utf8Sequence(text, point);
    if (length == 0)
        return hexByte(byte);
    used = length;
    if (!isHidden(point))
        return std::string(text.substr(0, length));
    char escaped[16];
    std::snprintf(escaped, sizeof(escaped), "\\u{%04X}", static_cast<unsigned>(point));
    return escaped;
}

}  // namespace

std::string safeText(std::string_view text, std::size_t most)
{
    static constexpr std::string_view kCut = "...";
    std::string safe;
    std::size_t fitsWithCut = 0;  // how much of `safe` leaves room for the cut's mark
    for (std::size_t at = 0; at < text.size();) {
        std::size_t used = 0;
        const std::string piece = safePiece(text.substr(at), used);
        // With `most` 8, "abcdefgh" stays whole, but "abcdefghi" fails here on the "i" and becomes
        // "abcde...", since fitsWithCut stopped at 5.
        if (safe.size() + piece.size() > most)
            return safe.substr(0, fitsWithCut) + std::string(kCut);
        safe += piece;
        if (safe.size() + kCut.size() <= most)
            fitsWithCut = safe.size();
        at += used;
    }
    return safe;
}

std::string outcomeText(int32_t code)
{
    // Any code from 0 up counts as success; an unlisted negative one keeps its number, as in
    // "failed (code -9)".
    if (code >= 0)
        return "done";
    switch (code) {
    case -1: return "not a command";
    case -2: return "output group busy";
    case -3: return "two outputs of the trigger share a group";
    case -4: return "board not connected";
    case -5: return "refused by the operator";
    default: return "failed (code " + std::to_string(code) + ")";
    }
}

void CommandLog::setSink(Sink sink)
{
    std::lock_guard lock(sinkMutex_);
    sink_ = std::move(sink);
}

void CommandLog::record(std::string what, std::string outcome, std::string who)
{
    CommandEntry entry{unixMilliseconds(), std::move(what), std::move(outcome), std::move(who)};
    // Formatted before the entry is moved into the queue, which would leave its strings unusable.
    const std::string line = logLine(entry);
    {
        std::lock_guard lock(mutex_);
        kept_.push_back(std::move(entry));
        while (kept_.size() > kKept)
            kept_.pop_front();
    }
    // Comes after the entry is stored and the mutex released, so a watcher that wakes finds the
    // new entry in recent().
    changes_.notify();
    // Lines leave one at a time, in the order of the entries; a log that waits holds up only
    // other records, never a document.
    std::lock_guard lock(sinkMutex_);
    try {
        if (sink_)
            sink_(line);
        else
            writeLineOrDrop(line);
    } catch (...) {
        // A line that cannot be written is lost, as any log line; the command stands.
    }
}

std::vector<CommandEntry> CommandLog::recent() const
{
    std::lock_guard lock(mutex_);
    return {kept_.begin(), kept_.end()};
}

std::string CommandLog::logLine(const CommandEntry& entry)
{
    return "command at " + utcText(entry.unixMs) + ": " + entry.what + "; " + entry.outcome + "; by " + entry.who;
}

std::string localUserText(uint32_t uid)
{
    std::string text = localUserId(uid);
    // The name passes through safeText because it ends up in log lines; an empty one leaves the id
    // alone.
    if (const std::string name = localUserName(uid); !name.empty())
        text += " (" + safeText(name, 32) + ")";
    return text;
}

std::string windowSource()
{
    const std::optional<uint32_t> user = processUser();
    return user ? "window of " + localUserText(*user) : "window";
}

}  // namespace quarn
