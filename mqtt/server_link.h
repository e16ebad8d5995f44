#pragma once
// The bridge's two uses of the server's request socket: a watch that receives the state document
// at each change, and one numeric request for each command, made exactly as quarnweb makes it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quarn::mqtt {

class StateWatch {
public:
    explicit StateWatch(std::string socketPath) : socketPath_(std::move(socketPath)) {}
    ~StateWatch() { close(); }
    StateWatch(const StateWatch&) = delete;
    StateWatch& operator=(const StateWatch&) = delete;

    // Connects and asks to watch; false when no server answers at the path.
    bool open();
    void close();
    // The descriptor to poll for the next document; -1 while closed.
    int fd() const { return fd_; }

    enum class Received { Document, Nothing, Lost };
    // Takes one waiting message without blocking. Lost: the server closed the watch or sent
    // something that is no document; the watch is closed then.
    Received receive(std::string& document);

    const std::string& socketPath() const { return socketPath_; }

private:
    std::string socketPath_;
    int fd_ = -1;
};

// The server's code for the request ("3", "analog 1 128"), or nothing when the exchange failed (no server, no reply
// before `deadline`, or `cancelFd` readable). On failure the connection is closed, which tells
// the server that nobody waits for the request any more.
std::optional<int32_t> sendCommand(const std::string& socketPath, const std::string& word,
                                   std::chrono::steady_clock::time_point deadline, int cancelFd = -1);

}  // namespace quarn::mqtt
