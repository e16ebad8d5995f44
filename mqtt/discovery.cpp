#include "discovery.h"

#include "command_payload.h"

#include <nlohmann/json.hpp>

namespace quarn::mqtt {

namespace {

using nlohmann::json;

constexpr const char* kVersion = QUARN_MQTT_VERSION;

struct Entity {
    std::string component;  // switch, binary_sensor, sensor, number, button, event
    std::string object;     // trigger_3, input_1, ...
    json config;
};

json availability(const std::string& topic)
{
    return {{"topic", topic}, {"payload_available", kOnline}, {"payload_not_available", kOffline}};
}

class EntityList {
public:
    EntityList(const Topics& topics, const DiscoverySettings& settings) : topics_(topics), settings_(settings) {}

    // Available only while the bridge is online and the server has the board, and `extra` (a
    // further availability topic) says so too.
    void add(const std::string& component, const std::string& object, const std::string& name, json config,
             const std::string& extra = {})
    {
        json topics = json::array({availability(topics_.status()), availability(topics_.board())});
        if (!extra.empty())
            topics.push_back(availability(extra));
        config["availability"] = std::move(topics);
        config["availability_mode"] = "all";
        addAlways(component, object, name, std::move(config));
    }

    // Without availability: an entity whose messages say something also while the server or the
    // board is away.
    void addAlways(const std::string& component, const std::string& object, const std::string& name, json config)
    {
        config["name"] = name;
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
        json device = {{"identifiers", json::array({"quarn_" + settings_.id})},
                       {"name", "Relay board " + settings_.id},
                       {"model", "K8055-compatible USB I/O board"},
                       {"sw_version", kVersion}};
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
    const uint8_t outputs = (*triggerOutputs)[trigger - 1];
    std::string list;
    int count = 0;
    for (int o = 0; o < kOutputs; ++o) {
        if ((outputs >> o) & 1) {
            list += (count++ > 0 ? ", " : "") + std::to_string(o + 1);
        }
    }
    if (count == 0)
        return name + " (no outputs)";
    return name + (count == 1 ? " (output " : " (outputs ") + list + ")";
}

void addSwitches(EntityList& list, const Topics& topics, const TriggerOutputs& triggerOutputs)
{
    for (int t = 1; t <= kTriggers; ++t) {
        // Not optimistic: the state is the server's, so a refused switch-on stays off.
        list.add("switch", "trigger_" + std::to_string(t), triggerName(t, triggerOutputs),
                 {{"command_topic", topics.control("trigger", t)},
                  {"state_topic", topics.value("trigger", t)},
                  {"payload_on", "ON"},
                  {"payload_off", "OFF"},
                  {"optimistic", false}});
    }
}

void addBinarySensors(EntityList& list, const Topics& topics, const char* kind, const char* title, int count)
{
    for (int k = 1; k <= count; ++k) {
        const std::string n = std::to_string(k);
        list.add("binary_sensor", std::string(kind) + "_" + n, std::string(title) + " " + n,
                 {{"state_topic", topics.value(kind, k)}, {"payload_on", "ON"}, {"payload_off", "OFF"}});
    }
}

void addSensors(EntityList& list, const Topics& topics, const char* kind, const char* title, const char* stateClass,
                const char* range = "")
{
    for (int k = 1; k <= kPairs; ++k) {
        const std::string n = std::to_string(k);
        list.add("sensor", std::string(kind) + "_" + n, std::string(title) + " " + n + range,
                 {{"state_topic", topics.value(kind, k)},
                  {"state_class", stateClass},
                  {"suggested_display_precision", 0}});
    }
}

// The analog outputs and the counter resets depend on the server taking them from clients.
void addClientControls(EntityList& list, const Topics& topics)
{
    for (int k = 1; k <= kPairs; ++k) {
        const std::string n = std::to_string(k);
        list.add("number", "analog_out_" + n, "Analog output " + n,
                 {{"command_topic", topics.control("analog_out", k)},
                  {"state_topic", topics.value("analog_out", k)},
                  {"min", 0},
                  {"max", 255},
                  {"step", 1},
                  {"mode", "slider"},
                  {"optimistic", false}},
                 topics.controls());
        list.add("button", "reset_counter_" + n, "Reset counter " + n,
                 {{"command_topic", topics.control("reset_counter", k)}, {"payload_press", "PRESS"}},
                 topics.controls());
    }
}

// What became of the last command, also while the board or the server is away (that is often
// the answer).
void addOutcome(EntityList& list, const Topics& topics)
{
    list.addAlways("event", "outcome", "Command outcome",
                   {{"state_topic", topics.outcome()}, {"event_types", eventTypes()}});
    list.addAlways("sensor", "last_outcome", "Last command",
                   {{"state_topic", topics.outcome()},
                    {"value_template", "{{ value_json.text }}"},
                    {"json_attributes_topic", topics.outcome()}});
}

std::vector<Entity> entities(const Topics& topics, const DiscoverySettings& settings,
                             const TriggerOutputs& triggerOutputs)
{
    EntityList list(topics, settings);
    addSwitches(list, topics, triggerOutputs);
    addBinarySensors(list, topics, "input", "Input", kInputs);
    addBinarySensors(list, topics, "output", "Output", kOutputs);
    // Raw 8-bit readings: what they stand for depends on what is wired to the board.
    addSensors(list, topics, "analog_in", "Analog input", "measurement", " (0-255)");
    // A counter the server resets starts again from zero, which total_increasing expects.
    addSensors(list, topics, "counter", "Counter", "total_increasing");
    addClientControls(list, topics);
    addOutcome(list, topics);
    return std::move(list.entities);
}

std::string configTopic(const DiscoverySettings& settings, const std::string& component, const std::string& object)
{
    return settings.prefix + "/" + component + "/" + settings.id + "/" + object + "/config";
}

}  // namespace

std::vector<Message> discoveryMessages(const Topics& topics, const DiscoverySettings& settings,
                                       const TriggerOutputs& triggerOutputs)
{
    std::vector<Message> messages;
    for (const Entity& entity : entities(topics, settings, triggerOutputs))
        messages.push_back({configTopic(settings, entity.component, entity.object), entity.config.dump()});
    return messages;
}

std::vector<Message> retiredDiscovery(const DiscoverySettings& settings)
{
    std::vector<Message> messages;
    for (int t = 1; t <= kTriggers; ++t) {
        for (const char* kind : {"trigger_", "release_"})
            messages.push_back({configTopic(settings, "button", kind + std::to_string(t)), ""});
    }
    return messages;
}

std::vector<Message> discoveryRemovals(const Topics& topics, const DiscoverySettings& settings)
{
    std::vector<Message> messages = discoveryMessages(topics, settings, std::nullopt);
    for (Message& message : messages)
        message.payload.clear();
    const std::vector<Message> retired = retiredDiscovery(settings);
    messages.insert(messages.end(), retired.begin(), retired.end());
    return messages;
}

}  // namespace quarn::mqtt
