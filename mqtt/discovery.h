#pragma once
// Home Assistant's MQTT discovery: one retained config for each entity of the board, under
// DISCOVERY_PREFIX/<component>/<id>/<object>/config, all tied to one device.

#include "topics.h"

#include <string>
#include <vector>

namespace quarn::mqtt {

// A button for each trigger and each release, a binary sensor for each input and output, a
// sensor for each analog input and counter.
std::vector<Message> discoveryMessages(const Topics& topics, const std::string& discoveryPrefix,
                                       const std::string& id);

// The same topics with empty payloads, which remove retained configs.
std::vector<Message> discoveryRemovals(const Topics& topics, const std::string& discoveryPrefix,
                                       const std::string& id);

}  // namespace quarn::mqtt
