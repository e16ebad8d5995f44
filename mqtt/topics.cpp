/*
 * Flattens a board reading into one message for each channel, grouped by kind from inputs to
 * analog outputs. appendAll pairs each array element with its topic, and the formatter passed to
 * it sets the payload text.
 */
#include "topics.h"

namespace quarn::mqtt {

namespace {

const char* onOff(bool on)
{
    return on ? "ON" : "OFF";
}

template <std::size_t N, class Item, class Format>
void appendAll(std::vector<Message>& messages, const Topics& topics, const char* kind,
               const std::array<Item, N>& items, Format format)
{
    // Topics count from 1 while the arrays count from 0: inputs[0] goes to PREFIX/ID/input/1.
    for (std::size_t i = 0; i < N; ++i)
        messages.push_back({topics.value(kind, static_cast<int>(i) + 1), format(items[i])});
}

}  // namespace

std::vector<Message> valueMessages(const Topics& topics, const BoardReading& reading)
{
    const auto decimal = [](int64_t value) { return std::to_string(value); };
    std::vector<Message> messages;
    appendAll(messages, topics, "input", reading.inputs, onOff);
    appendAll(messages, topics, "analog_in", reading.analogIn, decimal);
    appendAll(messages, topics, "counter", reading.counters, decimal);
    appendAll(messages, topics, "output", reading.outputs, onOff);
    appendAll(messages, topics, "trigger", reading.triggersOn, onOff);
    appendAll(messages, topics, "analog_out", reading.analogOut, decimal);
    return messages;
}

}  // namespace quarn::mqtt
