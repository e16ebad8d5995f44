#include "board_reading.h"

#include <nlohmann/json.hpp>

namespace quarn::mqtt {

namespace {

using nlohmann::json;

template <std::size_t N, class Item, class Take>
bool readArray(const json& document, const char* name, std::array<Item, N>& items, Take take)
{
    const auto found = document.find(name);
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
    if (trigger->is_null())
        return true;
    if (!trigger->is_number_integer())
        return false;
    const int64_t number = trigger->get<int64_t>();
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
        item |= static_cast<uint8_t>(1u << (output.get<int64_t>() - 1));
    }
    return true;
}

}  // namespace

std::optional<BoardReading> readStateDocument(std::string_view text)
{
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
        if (outputs[o].trigger > 0)
            reading.triggersOn[outputs[o].trigger - 1] = true;
    }
    if (const auto controls = document.find("client_controls"); controls != document.end()) {
        if (!takeBoolean(*controls, reading.clientControls))
            return std::nullopt;
    }
    if (const auto board = document.find("board"); board != document.end()) {
        const auto connected = board->is_object() ? board->find("connected") : board->end();
        if (connected == board->end() || !takeBoolean(*connected, reading.boardConnected))
            return std::nullopt;
    }
    return reading;
}

}  // namespace quarn::mqtt
