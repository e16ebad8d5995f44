/*
 * Turns the server's JSON state text into one BoardReading, or into nothing when a value the
 * bridge relies on is missing or has the wrong type. readStateDocument parses the text, then
 * passes each fixed-size array through readArray, which hands its elements to a take function that
 * checks the type and stores the value. Outputs go through a local array first, because each one
 * also tells which trigger is on. Names and rules come last and cannot refuse the document. All
 * results gather in a local reading, so a refused document leaves nothing behind.
 */
#include "board_reading.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quarn::mqtt {

namespace {

using nlohmann::json;

// Fills items in order through take and stops at the first element it refuses. Elements before
// that one are already written, so after false the caller must discard the whole target.
template <std::size_t N, class Item, class Take>
bool readArray(const json& document, const char* name, std::array<Item, N>& items, Take take)
{
    const auto found = document.find(name);
    // The length must match exactly: five inputs are required, and four or six refuse the array,
    // so no index below can leave either side.
    if (found == document.end() || !found->is_array() || found->size() != N)
        return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (!take((*found)[i], items[i]))
            return false;
    }
    return true;
}

bool takeBoolean(const json& value, bool& item)
{
    if (!value.is_boolean())
        return false;
    item = value.get<bool>();
    return true;
}

bool takeInteger(const json& value, int64_t& item)
{
    // A number written with a fraction or exponent is a float to the parser, so 3.0 is refused
    // where 3 is taken.
    if (!value.is_number_integer())
        return false;
    item = value.get<int64_t>();
    return true;
}

// An output: whether it is on, and which trigger holds it (0 for none or a test).
struct Output {
    bool on = false;
    int trigger = 0;
};

bool takeOutput(const json& value, Output& item)
{
    if (!value.is_object())
        return false;
    const auto on = value.find("on");
    const auto trigger = value.find("trigger");
    if (on == value.end() || !takeBoolean(*on, item.on) || trigger == value.end())
        return false;
    // Null is a valid answer and leaves the trigger at its default 0.
    if (trigger->is_null())
        return true;
    if (!trigger->is_number_integer())
        return false;
    const int64_t number = trigger->get<int64_t>();
    // A trigger number outside 1 to 8 counts as none instead of refusing the output. This also
    // keeps the index trigger - 1 in readStateDocument within its array.
    item.trigger = number >= 1 && number <= kTriggers ? static_cast<int>(number) : 0;
    return true;
}

bool takeTriggerOutputs(const json& value, uint8_t& item)
{
    const auto outputs = value.is_object() ? value.find("outputs") : value.end();
    if (outputs == value.end() || !outputs->is_array())
        return false;
    item = 0;
    for (const json& output : *outputs) {
        if (!output.is_number_integer() || output.get<int64_t>() < 1 || output.get<int64_t>() > kOutputs)
            return false;
        // Outputs [1, 3] give 1 | 4 = 5, and a repeated output changes nothing. Output 8 sets the
        // top bit, 128, so the mask just fits its byte.
        item |= static_cast<uint8_t>(1u << (output.get<int64_t>() - 1));
    }
    return true;
}

// A name kept only when it is a string the hub can show as it is.
void takeName(const json& value, std::string& item)
{
    if (!value.is_string())
        return;
    const std::string& text = value.get_ref<const std::string&>();
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 letters would be negative
    // there and pass for control characters.
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (!control && text.size() <= kLongestName)
        item = text;
}

template <std::size_t N>
void readNames(const json& names, const char* kind, std::array<std::string, N>& items)
{
    const auto found = names.find(kind);
    if (found == names.end() || !found->is_array() || found->size() != N)
        return;
    // A name that is not kept leaves only its own entry empty, so the others stay with their
    // lines.
    for (std::size_t i = 0; i < N; ++i)
        takeName((*found)[i], items[i]);
}

// Names are shown, never acted on: a "names" the bridge cannot read leaves the lines unnamed
// rather than the document refused.
void readBoardNames(const json& document, BoardNames& names)
{
    const auto found = document.find("names");
    if (found == document.end() || !found->is_object())
        return;
    readNames(*found, "outputs", names.outputs);
    readNames(*found, "inputs", names.inputs);
    readNames(*found, "analog_in", names.analogIn);
    readNames(*found, "analog_out", names.analogOut);
    readNames(*found, "counters", names.counters);
    readNames(*found, "triggers", names.triggers);
}

// Rules are shown, never acted on: a "rules" the bridge cannot read counts as none.
void readRules(const json& document, std::optional<std::vector<RuleSeen>>& rules)
{
    const auto found = document.find("rules");
    if (found == document.end() || !found->is_array())
        return;
    // Built aside so that one unreadable rule drops the whole list, not just its tail. An empty
    // array still yields a list with no rules, which differs from no list.
    std::vector<RuleSeen> list;
    for (const json& rule : *found) {
        const auto name = rule.is_object() ? rule.find("name") : rule.end();
        const auto fired = rule.is_object() ? rule.find("fired") : rule.end();
        if (name == rule.end() || !name->is_string() || fired == rule.end() || !fired->is_number_integer())
            return;
        RuleSeen seen{name->get<std::string>(), fired->get<int64_t>(), {}};
        // The outcome is optional: when missing or not a string it stays empty and the rule is
        // kept.
        if (const auto outcome = rule.find("outcome"); outcome != rule.end() && outcome->is_string())
            seen.outcome = outcome->get<std::string>();
        list.push_back(std::move(seen));
    }
    rules = std::move(list);
}

}  // namespace

std::optional<BoardReading> readStateDocument(std::string_view text)
{
    // The false turns exceptions off: malformed text gives a discarded value, which is not an
    // object and so is refused by the next check.
    const json document = json::parse(text, nullptr, false);
    if (!document.is_object())
        return std::nullopt;
    BoardReading reading;
    const auto address = document.find("address");
    std::array<Output, kOutputs> outputs;
    const bool complete = readArray(document, "inputs", reading.inputs, takeBoolean)
                          && readArray(document, "analog_in", reading.analogIn, takeInteger)
                          && readArray(document, "counters", reading.counters, takeInteger)
                          && readArray(document, "analog_out", reading.analogOut, takeInteger)
                          && readArray(document, "outputs", outputs, takeOutput)
                          && readArray(document, "triggers", reading.triggerOutputs, takeTriggerOutputs)
                          && address != document.end() && takeInteger(*address, reading.address);
    if (!complete)
        return std::nullopt;
    for (int o = 0; o < kOutputs; ++o) {
        reading.outputs[o] = outputs[o].on;
        // Trigger numbers start at 1 and the array at 0: an output with trigger 3 sets
        // triggersOn[2]. Several outputs may set the same entry.
        if (outputs[o].trigger > 0)
            reading.triggersOn[outputs[o].trigger - 1] = true;
    }
    // Leaving this field out keeps the default, but a value of the wrong type refuses the
    // document. The same goes for "board" below, which must hold a boolean "connected" once it is
    // present.
    if (const auto controls = document.find("client_controls"); controls != document.end()) {
        if (!takeBoolean(*controls, reading.clientControls))
            return std::nullopt;
    }
    if (const auto board = document.find("board"); board != document.end()) {
        const auto connected = board->is_object() ? board->find("connected") : board->end();
        if (connected == board->end() || !takeBoolean(*connected, reading.boardConnected))
            return std::nullopt;
    }
    readBoardNames(document, reading.names);
    readRules(document, reading.rules);
    return reading;
}

}  // namespace quarn::mqtt
