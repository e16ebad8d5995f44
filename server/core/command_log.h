#pragma once
// The record of who switched what. Every command carried out or refused, whoever gave it (a
// socket client, the window, a pulse timer's end), leaves one line in the server's log, and the
// last kKept are kept for the state document's logbook. Names that clients send are made safe
// here, once: no control character, quote or invalid UTF-8 reaches a log line, the JSON or a
// page as itself, and no name is longer than kMostNameBytes.

#include "core/change_notifier.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

struct CommandEntry {
    int64_t unixMs = 0;    // when the outcome was known, Unix time in milliseconds
    std::string what;      // "trigger 3", "release of trigger 3", "analog 1 128", "test of output 2"
    std::string outcome;   // "done", "output group busy", ...
    std::string who;       // "web user \"alice\" from 192.0.2.1, said by uid 33 (www-data)"
    friend bool operator==(const CommandEntry&, const CommandEntry&) = default;
};

class CommandLog {
public:
    static constexpr std::size_t kKept = 20;
    static constexpr std::size_t kMostNameBytes = 64;
    using Sink = std::function<void(const std::string& line)>;

    explicit CommandLog(ChangeNotifier& changes) : changes_(changes) {}
    CommandLog(const CommandLog&) = delete;
    CommandLog& operator=(const CommandLog&) = delete;

    // Where the lines go (quarnd: its log); without one, standard error. Set before serving.
    void setSink(Sink sink);
    // Writes the line, keeps the entry among the last kKept and announces the change. Any thread,
    // holding no lock of the server's: the line may take the log's time to be written.
    void record(std::string what, std::string outcome, std::string who);
    // The kept entries, oldest first.
    std::vector<CommandEntry> recent() const;

    // "command at 2026-12-14T21:20:01.123Z: trigger 3; done; by window of uid 1000 (alice)"
    static std::string logLine(const CommandEntry& entry);

private:
    ChangeNotifier& changes_;
    mutable std::mutex mutex_;
    std::deque<CommandEntry> kept_;
    Sink sink_;
    std::mutex sinkMutex_;
};

// `text` as safe text: printable ASCII and well-formed UTF-8 stay; a backslash or double quote
// gets a backslash before it; control characters (C0, DEL, C1), line and paragraph separators
// and bidirectional controls become \xNN or \u{NNNN}, and every byte of invalid UTF-8 \xNN. Cut,
// never inside an escape or a character, to at most `most` bytes, with "..." after a cut.
std::string safeText(std::string_view text, std::size_t most = CommandLog::kMostNameBytes);

// A reply code as words: 0 to 7 "done", -1 "not a command", -2 "output group busy", -3 "two
// outputs of the trigger share a group", -4 "board not connected", -5 "refused by the operator".
std::string outcomeText(int32_t code);

// Who acts at the window: "window of uid 1000 (alice)" (the server's own user); the pulse timer.
std::string windowSource();
inline constexpr char kTimerSource[] = "pulse timer";
// "uid 33 (www-data)", the name only when the system knows it. Linux; on Windows the account.
std::string localUserText(uint32_t uid);

}  // namespace quarn
