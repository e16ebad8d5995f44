#pragma once
// The command topics' payloads, what each sends to the server, and the documents that answer it.

#include "topics.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::mqtt {

// One command as the server gets it, and as its answers name it.
struct Command {
    // The request that goes to the server: "3", "30", "analog 1 128", "reset 2". Empty: the
    // payload names no command, and nothing is sent.
    std::string word;
    // The answers' "request" member, as JSON: 3, "analog 1 128", or null.
    std::string request = "null";
    // The topic the command came on; the outcome names it as its source.
    std::string source;
};

// The number a command payload names: only decimal digits, from 1 to 80 as the web accepts. No
// sign, blank or trailing text, so the server never sees a number other than the payload's.
std::optional<int32_t> commandNumber(std::string_view payload);

// The command a message on one of the bridge's command topics names; nothing when the topic is
// none of them. PREFIX/ID/command takes a number as above; command/trigger/N "ON" (the trigger's
// number) or "OFF" (its release, N * 10); command/analog_out/N a value from 0 to 255 in plain
// digits; command/reset_counter/N "PRESS". Any other payload gives a Command without a word.
std::optional<Command> commandFor(const Topics& topics, std::string_view topic, std::string_view payload);

// {"request": 3, "code": 2}
std::string resultDocument(const std::string& request, int32_t code);
inline std::string resultDocument(int32_t request, int32_t code)
{
    return resultDocument(std::to_string(request), code);
}
// {"request": null, "code": -1}: a payload that names no command.
std::string rejectedDocument();
// {"request": 3, "code": null, "error": "server unreachable"}
std::string unreachableDocument(const std::string& request);
inline std::string unreachableDocument(int32_t request)
{
    return unreachableDocument(std::to_string(request));
}
// {"request": null, "code": -1, "error": "retained command refused"}: a command the broker
// marks as retained, which would switch the board again at each connect.
std::string retainedDocument();
// {"request": 3, "code": null, "error": "too many commands waiting"} (request null when the
// payload names no command).
std::string busyDocument(const std::string& request);
inline std::string busyDocument(std::optional<int32_t> request)
{
    return busyDocument(request ? std::to_string(*request) : std::string("null"));
}

// What became of a command, for people and for a Home Assistant event entity:
// {"event_type": "busy", "request": 3, "code": -2, "text": "output group busy"}.
enum class Outcome { Done, NotACommand, Busy, Conflict, BoardNotConnected, Refused, ServerUnreachable,
                     RetainedCommand, TooManyCommands, Failed };
// The outcome of a reply from the server.
Outcome outcomeOf(int32_t code);
// Every event type, in the order of Outcome.
std::vector<std::string> eventTypes();
// With a source (the command's topic), the document names it last: ..., "source": "quarn/k8055-0-host/command".
std::string outcomeDocument(Outcome outcome, const std::string& request, std::optional<int32_t> code,
                            std::string_view source = {});

}  // namespace quarn::mqtt
