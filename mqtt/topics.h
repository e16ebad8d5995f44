#pragma once
// The bridge's topics under PREFIX/ID/ and the retained values it publishes there.

#include "board_reading.h"

#include <string>
#include <vector>

namespace quarn::mqtt {

struct Message {
    std::string topic;
    std::string payload;
    bool operator==(const Message&) const = default;
};

class Topics {
public:
    Topics(const std::string& prefix, const std::string& id) : base_(prefix + "/" + id + "/") {}

    std::string status() const { return base_ + "status"; }
    // Whether the server has the board: "online" or "offline".
    std::string board() const { return base_ + "board"; }
    std::string command() const { return base_ + "command"; }
    std::string result() const { return base_ + "result"; }
    // "input", 1 gives PREFIX/ID/input/1.
    std::string value(const char* kind, int number) const { return base_ + kind + "/" + std::to_string(number); }

private:
    std::string base_;
};

inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";

// Every value topic with its payload: inputs and outputs "ON"/"OFF", the others in decimal.
std::vector<Message> valueMessages(const Topics& topics, const BoardReading& reading);

}  // namespace quarn::mqtt
