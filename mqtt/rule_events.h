#pragma once
// An MQTT event for each firing of the server's local rules, from the change of the state
// document's "rules" between two readings.

#include "board_reading.h"
#include "topics.h"

#include <vector>

namespace quarn::mqtt {

// One message to PREFIX/ID/rule for each rule whose count of firings grew from `before` to `now`:
// {"event_type":"done" or "refused","rule":NAME,"outcome":TEXT,"fired":N}. A rule that `before`
// does not hold (the bridge's first reading, a restarted server) reports nothing.
std::vector<Message> ruleEventMessages(const Topics& topics, const std::vector<RuleSeen>& before,
                                       const std::vector<RuleSeen>& now);

}  // namespace quarn::mqtt
