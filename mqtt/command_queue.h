#pragma once
// The commands from the broker, carried to the server on a thread of their own so that a server
// that stalls never holds the broker connection (its publishing, reconnecting and keep-alive).
// Commands go to the server one at a time, in the order they came, and each gets one result, in
// that order. Each has `limit` from its arrival: one whose answer cannot come by then is answered
// "server unreachable", without being sent when less than a tenth of its time is left at its turn.

#include "command_payload.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quarn::mqtt {

class CommandQueue {
public:
    using Clock = std::chrono::steady_clock;
    // Sends one request; the server's code, or nothing by `deadline` or once `cancelFd` is readable.
    using Exchange =
        std::function<std::optional<int32_t>(const std::string& word, Clock::time_point deadline, int cancelFd)>;
    // Publishes one result document and its outcome document; called on the queue's thread, in
    // order (and at once for a command refused as too many).
    using Answer = std::function<void(const std::string& result, const std::string& outcome)>;

    CommandQueue(Exchange exchange, Answer answer, std::chrono::milliseconds limit, std::size_t capacity);
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // Takes a command; never waits for the server. A retained one is refused. Beyond `capacity`
    // waiting commands it is answered at once, out of turn, as too many.
    void add(Command command, bool retained);

    // Ends the thread: a command under way is given up, those waiting are dropped unanswered.
    void stop();

private:
    struct Entry {
        Command command;
        bool retained = false;
        Clock::time_point deadline;
    };
    struct Answered {
        std::string result;
        std::string outcome;
    };

    void run();
    Answered answerTo(const Entry& entry);

    Exchange exchange_;
    Answer answer_;
    std::chrono::milliseconds limit_;
    std::size_t capacity_;
    int cancelFd_ = -1;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quarn::mqtt
