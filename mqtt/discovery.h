#pragma once
// Home Assistant's MQTT discovery: one retained config for each entity of the board, under
// DISCOVERY_PREFIX/<component>/<id>/<object>/config, all tied to one device.

#include "board_reading.h"
#include "topics.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace quarn::mqtt {

struct DiscoverySettings {
    std::string prefix = "homeassistant";
    std::string id;
    std::string pageUrl;  // the board page's address; empty: not known
};

// The outputs of each trigger as the server reports them (BoardReading::triggerOutputs); nothing
// before the first reading.
using TriggerOutputs = std::optional<std::array<uint8_t, kTriggers>>;

// A switch for each trigger, named after its outputs; a binary sensor for each input and output; a
// sensor for each analog input and counter; a number for each analog output and a button for each
// counter reset; an event and a sensor for the last command's outcome.
// With `ruleEvents` (the server runs local rules) also an event entity for their firings.
// A named line's entity is called "<name> (<kind> <n>)", e.g. "Pump (output 3)"; the topics and
// unique ids stay those of its number.
std::vector<Message> discoveryMessages(const Topics& topics, const DiscoverySettings& settings,
                                       const TriggerOutputs& triggerOutputs, const BoardNames& names = {},
                                       bool ruleEvents = false);

// Empty payloads for the configs of entities that earlier versions published and this one does
// not (a button for each trigger and each release), which remove them from a hub.
std::vector<Message> retiredDiscovery(const DiscoverySettings& settings);

// Empty payloads for every config, current and retired, which remove them all.
std::vector<Message> discoveryRemovals(const Topics& topics, const DiscoverySettings& settings);

}  // namespace quarn::mqtt
