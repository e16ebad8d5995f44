#pragma once
// What the bridge takes from the server's state document: the values it publishes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::mqtt {

inline constexpr int kInputs = 5;
inline constexpr int kPairs = 2;
inline constexpr int kOutputs = 8;
inline constexpr int kTriggers = 8;

// The names the server's document gives the lines (its "names"); empty: none, or one the bridge
// would not show (not a string, a control character, too long).
struct BoardNames {
    std::array<std::string, kOutputs> outputs;
    std::array<std::string, kInputs> inputs;
    std::array<std::string, kPairs> analogIn;
    std::array<std::string, kPairs> analogOut;
    std::array<std::string, kPairs> counters;
    std::array<std::string, kTriggers> triggers;
    bool operator==(const BoardNames&) const = default;
};

// Longest name the bridge passes on, in bytes (the server allows 40 characters).
inline constexpr std::size_t kLongestName = 160;

// A local rule as the server's document lists it ("rules").
struct RuleSeen {
    std::string name;
    int64_t fired = 0;
    std::string outcome;  // the last firing's: "done" or "refused: ..."
    bool operator==(const RuleSeen&) const = default;
};

struct BoardReading {
    std::array<bool, kInputs> inputs{};
    std::array<int64_t, kPairs> analogIn{};
    std::array<int64_t, kPairs> counters{};
    std::array<int64_t, kPairs> analogOut{};
    std::array<bool, kOutputs> outputs{};  // the document's "on": a trigger or a test owns it
    // Whether the trigger holds at least one output now: an output whose "trigger" names it.
    std::array<bool, kTriggers> triggersOn{};
    // The outputs each trigger switches, bit o for output o + 1 (the document's "outputs").
    std::array<uint8_t, kTriggers> triggerOutputs{};
    int64_t address = 0;
    // The document's "board":{"connected":...}; a server that does not say is taken as having it.
    bool boardConnected = true;
    // The document's "client_controls": whether the server takes analog and reset requests from
    // clients. A server that does not say does not know those requests.
    bool clientControls = false;
    // The document's "names"; a server that has none, or a document without them, names nothing.
    BoardNames names;
    // The document's "rules"; nothing from a server that runs none.
    std::optional<std::vector<RuleSeen>> rules;
};

// Nothing when the text is not a state document with every field this needs, of its type.
std::optional<BoardReading> readStateDocument(std::string_view json);

}  // namespace quarn::mqtt
