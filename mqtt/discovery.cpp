/*
 * Builds the Home Assistant discovery configs as pairs of topic and JSON text. The add functions
 * describe each kind of entity, EntityList completes every config with the shared keys and
 * collects it, and discoveryMessages turns the list into messages. discoveryRemovals runs the same
 * path and empties the payloads, so it reaches the same topics. That works because names and
 * trigger outputs change only the payload, while component, id and object make the topic.
 */
#include "discovery.h"

#include "command_payload.h"

#include <nlohmann/json.hpp>

namespace quarn::mqtt {

namespace {

using nlohmann::json;

// The build has to define the macro as a string literal. The version is part of every config, so a
// new one changes all the payloads.
constexpr const char* kVersion = QUARN_MQTT_VERSION;

// Component and object together give the config topic, and object also ends the unique id.
// Changing either leaves the old retained config behind, unless its topic is added to
// retiredDiscovery.
struct Entity {
    std::string component;  // switch, binary_sensor, sensor, number, button, event
    std::string object;     // trigger_3, input_1, ...
    json config;
};

// A braced list of pairs that each start with a string becomes a JSON object, not an array.
json availability(const std::string& topic)
{
    return {{"topic", topic}, {"payload_available", kOnline}, {"payload_not_available", kOffline}};
}

// Keeps references to the topics and settings, so both must outlive the list.
class EntityList {
public:
    EntityList(const Topics& topics, const DiscoverySettings& settings) : topics_(topics), settings_(settings) {}

    // Available only while the bridge is online and the server has the board, and `extra` (a
    // further availability topic) says so too.
    void add(const std::string& component, const std::string& object, const std::string& name, json config,
             const std::string& extra = {})
    {
        // Two topics apply to each entity added here: one for the bridge's own status, one for the
        // board. A further one only narrows this.
        json topics = json::array({availability(topics_.status()), availability(topics_.board())});
        if (!extra.empty())
            topics.push_back(availability(extra));
        config["availability"] = std::move(topics);
        // With "all", one topic saying offline is enough to make the entity unavailable. Home
        // Assistant's default goes by the latest message alone.
        config["availability_mode"] = "all";
        addAlways(component, object, name, std::move(config));
    }

    // Without availability: an entity whose messages say something also while the server or the
    // board is away.
    void addAlways(const std::string& component, const std::string& object, const std::string& name, json config)
    {
        // These keys are set last and replace any of the same name in the caller's config.
        config["name"] = name;
        // Built from the number-based object and not from the name, for example
        // quarn_ID_trigger_3, so renaming a line keeps the entity and its history in the hub.
        config["unique_id"] = "quarn_" + settings_.id + "_" + object;
        config["device"] = device();
        config["origin"] = {{"name", "quarn-mqtt"}, {"sw_version", kVersion}};
        entities.push_back({component, object, std::move(config)});
    }

    std::vector<Entity> entities;

private:
    // No manufacturer: the bridge cannot tell the board's maker from the protocol.
    json device() const
    {
        // The same identifier in every config is what groups the entities under one device.
        // json::array keeps it a list although it has a single element.
        json device = {{"identifiers", json::array({"quarn_" + settings_.id})},
                       {"name", "Relay board " + settings_.id},
                       {"model", "K8055-compatible USB I/O board"},
                       {"sw_version", kVersion}};
        // Without a known address the key is left out instead of being sent empty.
        if (!settings_.pageUrl.empty())
            device["configuration_url"] = settings_.pageUrl;
        return device;
    }

    const Topics& topics_;
    const DiscoverySettings& settings_;
};

// "Trigger 3 (outputs 3, 5)", "Trigger 1 (output 1)", "Trigger 8 (no outputs)"; "Trigger 3"
// before the server has said.
std::string triggerName(int trigger, const TriggerOutputs& triggerOutputs)
{
    std::string name = "Trigger " + std::to_string(trigger);
    if (!triggerOutputs)
        return name;
    // Triggers count from 1 and the array from 0. Bit 0 stands for output 1, so a mask of 20 (bits
    // 2 and 4) is listed as "3, 5".
    const uint8_t outputs = (*triggerOutputs)[trigger - 1];
    std::string list;
    int count = 0;
    for (int o = 0; o < kOutputs; ++o) {
        if ((outputs >> o) & 1) {
            // The count is raised as the separator is chosen, so the first output gets no comma
            // and the final count decides between singular and plural.
            list += (count++ > 0 ? ", " : "") + std::to_string(o + 1);
        }
    }
    if (count == 0)
        return name + " (no outputs)";
    return name + (count == 1 ? " (output " : " (outputs ") + list + ")";
}

// "Pump (output 3)" for a named line, else `plain` ("Output 3").
std::string namedOr(const std::string& name, const char* kind, int number, std::string plain)
{
    if (name.empty())
        return plain;
    return name + " (" + kind + " " + std::to_string(number) + ")";
}

// A trigger with a name of its own shows that name and number, for example "Garden (trigger 3)",
// and not its outputs. A change of outputs then leaves its config as it was.
void addSwitches(EntityList& list, const Topics& topics, const TriggerOutputs& triggerOutputs, const BoardNames& names)
{
    for (int t = 1; t <= kTriggers; ++t) {
        // Not optimistic: the state is the server's, so a refused switch-on stays off.
        list.add("switch", "trigger_" + std::to_string(t),
                 namedOr(names.triggers[t - 1], "trigger", t, triggerName(t, triggerOutputs)),
                 {{"command_topic", topics.control("trigger", t)},
                  {"state_topic", topics.value("trigger", t)},
                  {"payload_on", "ON"},
                  {"payload_off", "OFF"},
                  {"optimistic", false}});
    }
}

// The array's length sets the number of entities. `kind` is used three times: in the object
// (input_1), in the state topic and in the name of a named line, as in "Door (input 1)".
template <std::size_t N>
void addBinarySensors(EntityList& list, const Topics& topics, const char* kind, const char* title,
                      const std::array<std::string, N>& names)
{
    for (int k = 1; k <= static_cast<int>(N); ++k) {
        const std::string n = std::to_string(k);
        list.add("binary_sensor", std::string(kind) + "_" + n, namedOr(names[k - 1], kind, k, std::string(title) + " " + n),
                 {{"state_topic", topics.value(kind, k)}, {"payload_on", "ON"}, {"payload_off", "OFF"}});
    }
}

void addSensors(EntityList& list, const Topics& topics, const char* kind, const char* title, const char* stateClass,
                const std::array<std::string, kPairs>& names, const char* range = "")
{
    for (int k = 1; k <= kPairs; ++k) {
        const std::string n = std::to_string(k);
        // `kind` is the spelling for topics and ids; people get "analog input" instead of
        // analog_in. The string_view makes this compare the text and not two pointers.
        const char* word = std::string_view(kind) == "analog_in" ? "analog input" : "counter";
        // The range follows named lines too: "Tank (analog input 1) (0-255)".
        list.add("sensor", std::string(kind) + "_" + n,
                 namedOr(names[k - 1], word, k, std::string(title) + " " + n) + range,
                 {{"state_topic", topics.value(kind, k)},
                  {"state_class", stateClass},
                  {"suggested_display_precision", 0}});
    }
}

// The analog outputs and the counter resets depend on the server taking them from clients.
void addClientControls(EntityList& list, const Topics& topics, const BoardNames& names)
{
    // Both entities of a pair also get the controls topic as a third availability, so they go
    // unavailable when the server takes no such requests, while the switches stay usable. The
    // limits and payloads must match commandFor: whole values from 0 to 255, and exactly PRESS.
    for (int k = 1; k <= kPairs; ++k) {
        const std::string n = std::to_string(k);
        list.add("number", "analog_out_" + n, namedOr(names.analogOut[k - 1], "analog output", k, "Analog output " + n),
                 {{"command_topic", topics.control("analog_out", k)},
                  {"state_topic", topics.value("analog_out", k)},
                  {"min", 0},
                  {"max", 255},
                  {"step", 1},
                  {"mode", "slider"},
                  {"optimistic", false}},
                 topics.controls());
        // Worded by hand because namedOr would drop the verb: a counter named Water gives "Reset
        // Water (counter 2)". A press leaves no state, so there is no state topic.
        list.add("button", "reset_counter_" + n,
                 names.counters[k - 1].empty() ? "Reset counter " + n : "Reset " + names.counters[k - 1] + " (counter " + n + ")",
                 {{"command_topic", topics.control("reset_counter", k)}, {"payload_press", "PRESS"}},
                 topics.controls());
    }
}

// What became of the last command, also while the board or the server is away (that is often
// the answer).
void addOutcome(EntityList& list, const Topics& topics)
{
    // The event and the sensor read the same document. The event goes by its event_type, which has
    // to be one of the listed types; the sensor shows the text and keeps the whole document as
    // attributes.
    list.addAlways("event", "outcome", "Command outcome",
                   {{"state_topic", topics.outcome()}, {"event_types", eventTypes()}});
    list.addAlways("sensor", "last_outcome", "Last command",
                   {{"state_topic", topics.outcome()},
                    {"value_template", "{{ value_json.text }}"},
                    {"json_attributes_topic", topics.outcome()}});
}

std::vector<Entity> entities(const Topics& topics, const DiscoverySettings& settings,
                             const TriggerOutputs& triggerOutputs, const BoardNames& names, bool ruleEvents)
{
    EntityList list(topics, settings);
    addSwitches(list, topics, triggerOutputs, names);
    addBinarySensors(list, topics, "input", "Input", names.inputs);
    addBinarySensors(list, topics, "output", "Output", names.outputs);
    // Raw 8-bit readings: what they stand for depends on what is wired to the board.
    addSensors(list, topics, "analog_in", "Analog input", "measurement", names.analogIn, " (0-255)");
    // A counter the server resets starts again from zero, which total_increasing expects.
    addSensors(list, topics, "counter", "Counter", "total_increasing", names.counters);
    addClientControls(list, topics, names);
    addOutcome(list, topics);
    // The types of a rule firing are its own short list, separate from those of a command's
    // outcome.
    if (ruleEvents) {
        list.add("event", "rule_firings", "Rule firings",
                 {{"state_topic", topics.rule()}, {"event_types", json::array({"done", "refused"})}});
    }
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // list would be copied.
    return std::move(list.entities);
}

// Current configs, retired ones and removals all get their topic here, which keeps a removal aimed
// at what was published.
std::string configTopic(const DiscoverySettings& settings, const std::string& component, const std::string& object)
{
    return settings.prefix + "/" + component + "/" + settings.id + "/" + object + "/config";
}

}  // namespace

std::vector<Message> discoveryMessages(const Topics& topics, const DiscoverySettings& settings,
                                       const TriggerOutputs& triggerOutputs, const BoardNames& names,
                                       bool ruleEvents)
{
    // The order is fixed and the JSON library sorts object keys, so equal input gives equal
    // messages that can be compared with those last published.
    std::vector<Message> messages;
    for (const Entity& entity : entities(topics, settings, triggerOutputs, names, ruleEvents))
        messages.push_back({configTopic(settings, entity.component, entity.object), entity.config.dump()});
    return messages;
}

std::vector<Message> retiredDiscovery(const DiscoverySettings& settings)
{
    std::vector<Message> messages;
    for (int t = 1; t <= kTriggers; ++t) {
        // These were buttons, so their topics differ from the present switches even where the
        // object is the same, as with trigger_3. Clearing them leaves the switches alone.
        for (const char* kind : {"trigger_", "release_"})
            messages.push_back({configTopic(settings, "button", kind + std::to_string(t)), ""});
    }
    return messages;
}

std::vector<Message> discoveryRemovals(const Topics& topics, const DiscoverySettings& settings)
{
    // Outputs and names are left empty because they do not affect the topics. Rule events are
    // asked for so that their config goes too, whether or not it was published; an empty retained
    // message on an unused topic changes nothing.
    std::vector<Message> messages = discoveryMessages(topics, settings, std::nullopt, {}, true);
    for (Message& message : messages)
        message.payload.clear();
    const std::vector<Message> retired = retiredDiscovery(settings);
    messages.insert(messages.end(), retired.begin(), retired.end());
    return messages;
}

}  // namespace quarn::mqtt
