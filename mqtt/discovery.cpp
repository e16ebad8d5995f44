#include "discovery.h"

#include "board_reading.h"

#include <nlohmann/json.hpp>

namespace quarn::mqtt {

namespace {

using nlohmann::json;

struct Entity {
    std::string component;  // button, binary_sensor, sensor
    std::string object;     // trigger_3, input_1, ...
    json config;
};

class EntityList {
public:
    EntityList(const Topics& topics, const std::string& id) : topics_(topics), id_(id) {}

    void add(const std::string& component, const std::string& object, const std::string& name, json config)
    {
        config["name"] = name;
        config["unique_id"] = "quarn_" + id_ + "_" + object;
        // Available only while the bridge is online and the server has the board.
        config["availability"] = json::array({availability(topics_.status()), availability(topics_.board())});
        config["availability_mode"] = "all";
        config["device"] = device();
        entities.push_back({component, object, std::move(config)});
    }

    std::vector<Entity> entities;

private:
    static json availability(const std::string& topic)
    {
        return {{"topic", topic}, {"payload_available", kOnline}, {"payload_not_available", kOffline}};
    }

    // Neutral on purpose: the bridge cannot tell the board's maker from the protocol.
    json device() const
    {
        return {{"identifiers", json::array({"quarn_" + id_})},
                {"name", "Relay board " + id_},
                {"model", "K8055-compatible USB I/O board"},
                {"manufacturer", "unknown"}};
    }

    const Topics& topics_;
    std::string id_;
};

void addButtons(EntityList& list, const Topics& topics)
{
    for (int t = 1; t <= kTriggers; ++t) {
        const std::string n = std::to_string(t);
        list.add("button", "trigger_" + n, "Trigger " + n,
                 {{"command_topic", topics.command()}, {"payload_press", n}});
        list.add("button", "release_" + n, "Release " + n,
                 {{"command_topic", topics.command()}, {"payload_press", n + "0"}});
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

void addSensors(EntityList& list, const Topics& topics, const char* kind, const char* title, const char* stateClass)
{
    for (int k = 1; k <= kPairs; ++k) {
        const std::string n = std::to_string(k);
        list.add("sensor", std::string(kind) + "_" + n, std::string(title) + " " + n,
                 {{"state_topic", topics.value(kind, k)}, {"state_class", stateClass}});
    }
}

std::vector<Entity> entities(const Topics& topics, const std::string& id)
{
    EntityList list(topics, id);
    addButtons(list, topics);
    addBinarySensors(list, topics, "input", "Input", kInputs);
    addBinarySensors(list, topics, "output", "Output", kOutputs);
    addSensors(list, topics, "analog_in", "Analog input", "measurement");
    // A counter the server resets starts again from zero, which total_increasing expects.
    addSensors(list, topics, "counter", "Counter", "total_increasing");
    return std::move(list.entities);
}

std::string configTopic(const std::string& discoveryPrefix, const std::string& id, const Entity& entity)
{
    return discoveryPrefix + "/" + entity.component + "/" + id + "/" + entity.object + "/config";
}

}  // namespace

std::vector<Message> discoveryMessages(const Topics& topics, const std::string& discoveryPrefix,
                                       const std::string& id)
{
    std::vector<Message> messages;
    for (const Entity& entity : entities(topics, id))
        messages.push_back({configTopic(discoveryPrefix, id, entity), entity.config.dump()});
    return messages;
}

std::vector<Message> discoveryRemovals(const Topics& topics, const std::string& discoveryPrefix,
                                       const std::string& id)
{
    std::vector<Message> messages = discoveryMessages(topics, discoveryPrefix, id);
    for (Message& message : messages)
        message.payload.clear();
    return messages;
}

}  // namespace quarn::mqtt
