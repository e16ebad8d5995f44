#pragma once
// Home Assistant's documented rules for MQTT discovery configs of the components the bridge uses
// (switch, number, button, binary_sensor, sensor, event), as its integration pages list them:
// which keys each takes, of which type, which are required, and the values some allow. Written
// from those pages, not from the bridge, so that a config the hub would refuse or misread is seen.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quarn::testing {

// Every way the config breaks the rules, one line each; empty when it keeps them.
std::vector<std::string> discoveryConfigProblems(const std::string& component, const nlohmann::json& config);

}  // namespace quarn::testing
