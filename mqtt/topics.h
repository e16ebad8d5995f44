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
    // Every command topic: command itself and those under it.
    std::string commandFilter() const { return base_ + "command/#"; }
    // A control's own command topic: "trigger", 3 gives PREFIX/ID/command/trigger/3.
    std::string control(const char* kind, int number) const
    {
        return base_ + "command/" + kind + "/" + std::to_string(number);
    }
    std::string result() const { return base_ + "result"; }
    // The last command's outcome for people: JSON with "event_type" and "text".
    std::string outcome() const { return base_ + "outcome"; }
    // Whether the server takes analog and reset requests from clients: "online" or "offline".
    std::string controls() const { return base_ + "controls"; }
    // A local rule of the server fired: JSON with "event_type", "rule" and "outcome".
    std::string rule() const { return base_ + "rule"; }
    // "input", 1 gives PREFIX/ID/input/1.
    std::string value(const char* kind, int number) const { return base_ + kind + "/" + std::to_string(number); }

private:
    std::string base_;
};

inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";

// Every value topic with its payload: inputs, outputs and triggers "ON"/"OFF", the others in
// decimal.
std::vector<Message> valueMessages(const Topics& topics, const BoardReading& reading);

}  // namespace quarn::mqtt
