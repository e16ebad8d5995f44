/*
 * Matches rules by name across two readings and turns each risen firing count into one JSON
 * message, in the order of the newer reading.
 */
#include "rule_events.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quarn::mqtt {

std::vector<Message> ruleEventMessages(const Topics& topics, const std::vector<RuleSeen>& before,
                                       const std::vector<RuleSeen>& now)
{
    std::vector<Message> messages;
    for (const RuleSeen& rule : now) {
        const auto earlier = std::find_if(before.begin(), before.end(),
                                          [&](const RuleSeen& seen) { return seen.name == rule.name; });
        // Firings between two readings merge: a count going from 3 to 5 gives one event with
        // "fired" 5.
        if (earlier == before.end() || rule.fired <= earlier->fired)
            continue;
        // Searching from position 0 makes this a prefix test.
        const bool refused = rule.outcome.rfind("refused", 0) == 0;
        const nlohmann::json event = {{"event_type", refused ? "refused" : "done"},
                                      {"rule", rule.name},
                                      {"outcome", rule.outcome},
                                      {"fired", rule.fired}};
        messages.push_back({topics.rule(), event.dump()});
    }
    return messages;
}

}  // namespace quarn::mqtt
