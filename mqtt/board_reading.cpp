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

bool takeOutputOn(const json& value, bool& item)
{
    const auto on = value.is_object() ? value.find("on") : value.end();
    return on != value.end() && takeBoolean(*on, item);
}

}  // namespace

std::optional<BoardReading> readStateDocument(std::string_view text)
{
    const json document = json::parse(text, nullptr, false);
    if (!document.is_object())
        return std::nullopt;
    BoardReading reading;
    const auto address = document.find("address");
    const bool complete = readArray(document, "inputs", reading.inputs, takeBoolean)
                          && readArray(document, "analog_in", reading.analogIn, takeInteger)
                          && readArray(document, "counters", reading.counters, takeInteger)
                          && readArray(document, "outputs", reading.outputs, takeOutputOn)
                          && address != document.end() && takeInteger(*address, reading.address);
    if (!complete)
        return std::nullopt;
    if (const auto board = document.find("board"); board != document.end()) {
        const auto connected = board->is_object() ? board->find("connected") : board->end();
        if (connected == board->end() || !takeBoolean(*connected, reading.boardConnected))
            return std::nullopt;
    }
    return reading;
}

}  // namespace quarn::mqtt
