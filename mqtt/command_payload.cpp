/*
 * Matches a topic and payload to the word the server is sent, and builds the JSON texts that
 * answer it. commandFor compares the topic first and then applies that topic's own strict payload
 * check; both results of a match carry a ready JSON `request`, which the document functions insert
 * as it stands. A numeric reply goes through outcomeOf into an Outcome, which picks its row in one
 * table of texts. No state is kept between calls.
 */
#include "command_payload.h"

#include <algorithm>

namespace quarn::mqtt {

namespace {

constexpr int32_t kLowest = 1;
constexpr int32_t kHighest = 80;
constexpr int32_t kHighestAnalog = 255;
// Longer digit strings are out of range whatever their value; this keeps the sum from overflowing.
constexpr std::size_t kMostDigits = 9;

// Plain decimal digits from `lowest` to `highest`.
std::optional<int32_t> plainNumber(std::string_view payload, int32_t lowest, int32_t highest)
{
    // An empty payload would pass all_of below and come out as 0, which the analog range accepts.
    // The length is checked before the sum: nine digits give at most 999999999, which fits
    // int32_t. Leading zeros are allowed, so "007" gives 7.
    if (payload.empty() || payload.size() > kMostDigits)
        return std::nullopt;
    if (!std::all_of(payload.begin(), payload.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int32_t number = 0;
    for (const char c : payload)
        number = number * 10 + (c - '0');
    if (number < lowest || number > highest)
        return std::nullopt;
    return number;
}

// The same digits serve twice: as the server's word and, without quotes, as a JSON number. The
// source stays empty for the caller to fill in.
Command numbered(int32_t number)
{
    return {std::to_string(number), std::to_string(number), {}};
}

// The quotes are added without escaping, which holds because callers pass only fixed words and
// numbers, such as analog 1 128.
Command worded(std::string word)
{
    return {word, "\"" + word + "\"", {}};
}

// `type` is the fixed key for programs and `text` the wording for people. Both go into JSON
// unescaped, so neither may hold a quote or backslash.
struct OutcomeText {
    const char* type;
    const char* text;
};

// In the order of Outcome.
constexpr OutcomeText kOutcomes[] = {
    {"done", "done"},
    {"not_a_command", "not a command"},
    {"busy", "output group busy"},
    {"conflict", "two outputs of the trigger share a group"},
    {"board_not_connected", "board not connected"},
    {"refused", "refused by the operator"},
    {"server_unreachable", "server unreachable"},
    {"retained_command", "retained command refused"},
    {"too_many_commands", "too many commands waiting"},
    {"failed", "unknown error"},
};

// A JSON string for any bytes: a topic is UTF-8, but nothing here depends on it.
std::string jsonString(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string json = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
        // character below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            json += "\\u00";
            json += kHex[byte >> 4];
            json += kHex[byte & 15];
        } else {
            json += c;
        }
    }
    return json + "\"";
}

}  // namespace

std::optional<int32_t> commandNumber(std::string_view payload)
{
    return plainNumber(payload, kLowest, kHighest);
}

std::optional<Command> commandFor(const Topics& topics, std::string_view topic, std::string_view payload)
{
    if (topic == topics.command()) {
        const std::optional<int32_t> number = commandNumber(payload);
        // A Command without a word means that the topic is ours but the payload is not valid; it
        // still gets an answer. Only the nullopt at the end says that the topic is none of ours.
        return number ? numbered(*number) : Command{};
    }
    for (int n = 1; n <= kTriggers; ++n) {
        if (topic != topics.control("trigger", n))
            continue;
        if (payload == "ON")
            return numbered(n);
        // OFF for trigger 3 becomes 30, the same word that 30 on the number topic gives.
        return payload == "OFF" ? numbered(n * 10) : Command{};
    }
    for (int n = 1; n <= kPairs; ++n) {
        if (topic == topics.control("analog_out", n)) {
            // Zero is a valid level here, unlike on the number topic.
            const std::optional<int32_t> value = plainNumber(payload, 0, kHighestAnalog);
            return value ? worded("analog " + std::to_string(n) + " " + std::to_string(*value)) : Command{};
        }
        if (topic == topics.control("reset_counter", n))
            return payload == "PRESS" ? worded("reset " + std::to_string(n)) : Command{};
    }
    return std::nullopt;
}

std::string resultDocument(const std::string& request, int32_t code)
{
    return "{\"request\": " + request + ", \"code\": " + std::to_string(code) + "}";
}

std::string rejectedDocument()
{
    return "{\"request\": null, \"code\": -1}";
}

std::string unreachableDocument(const std::string& request)
{
    return "{\"request\": " + request + ", \"code\": null, \"error\": \"server unreachable\"}";
}

std::string retainedDocument()
{
    return "{\"request\": null, \"code\": -1, \"error\": \"retained command refused\"}";
}

std::string busyDocument(const std::string& request)
{
    return "{\"request\": " + request + ", \"code\": null, \"error\": \"too many commands waiting\"}";
}

Outcome outcomeOf(int32_t code)
{
    if (code >= 0)
        return Outcome::Done;
    switch (code) {
    case -1: return Outcome::NotACommand;
    case -2: return Outcome::Busy;
    case -3: return Outcome::Conflict;
    case -4: return Outcome::BoardNotConnected;
    case -5: return Outcome::Refused;
    // A negative code without a case of its own still gets an outcome, so a new server code shows
    // as an unknown error.
    default: return Outcome::Failed;
    }
}

// Read from the table that outcomeDocument uses, so the types announced in discovery and those
// sent later cannot drift apart.
std::vector<std::string> eventTypes()
{
    std::vector<std::string> types;
    for (const OutcomeText& outcome : kOutcomes)
        types.push_back(outcome.type);
    return types;
}

std::string outcomeDocument(Outcome outcome, const std::string& request, std::optional<int32_t> code,
                            std::string_view source)
{
    // The enum value is the row number: a new Outcome needs its row at the same position, or later
    // outcomes get the wrong text.
    const OutcomeText& text = kOutcomes[static_cast<std::size_t>(outcome)];
    std::string document = std::string("{\"event_type\": \"") + text.type + "\", \"request\": " + request
                           + ", \"code\": " + (code ? std::to_string(*code) : std::string("null"))
                           + ", \"text\": \"" + text.text + "\"";
    if (!source.empty())
        document += ", \"source\": " + jsonString(source);
    return document + "}";
}

}  // namespace quarn::mqtt
