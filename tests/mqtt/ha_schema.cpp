/*
 * Checks an MQTT discovery config against tables of known keys and returns the problems as texts,
 * with an empty list when no rule is broken. The table of the component is merged with the keys
 * common to all entities, and one generic routine compares an object with such a table; nested
 * maps such as the device go through the same routine with tables of their own. Rules that span
 * several keys follow afterwards. Problems are appended to one shared list, so a single run
 * reports as many as it finds; only an unknown component or a config that is no object ends it
 * early.
 */
#include "ha_schema.h"

#include <map>
#include <set>

namespace quarn::testing {

namespace {

using nlohmann::json;

// The kinds of value a key can take. Template is checked like String, because the template's
// syntax is not examined; the separate name just tells the two apart in the tables.
enum class Type { String, NullableString, Boolean, Integer, Float, List, Map, StringOrList, Template };

// The rule for one key. An entry that gives just the type is optional and takes any value of that
// type. Allowed values are kept as text even for numbers, so one set serves both.
struct Key {
    Type type;
    bool required = false;
    std::set<std::string> allowed{};  // empty: any value of the type
};

using Keys = std::map<std::string, Key>;

// The keys every MQTT entity page lists: availability, device, naming and the like.
Keys commonKeys()
{
    // None of these keys is required. The values for qos are written as text because they are
    // compared with the number's printed form; the string "1" fails earlier, on its type.
    return {
        {"availability", {Type::List}},
        {"availability_mode", {Type::String, false, {"all", "any", "latest"}}},
        {"availability_template", {Type::Template}},
        {"availability_topic", {Type::String}},
        {"payload_available", {Type::String}},
        {"payload_not_available", {Type::String}},
        {"device", {Type::Map}},
        {"origin", {Type::Map}},
        {"enabled_by_default", {Type::Boolean}},
        {"encoding", {Type::String}},
        {"entity_category", {Type::String, false, {"config", "diagnostic"}}},
        {"entity_picture", {Type::String}},
        {"icon", {Type::String}},
        {"json_attributes_template", {Type::Template}},
        {"json_attributes_topic", {Type::String}},
        {"name", {Type::NullableString}},
        {"object_id", {Type::String}},
        {"qos", {Type::Integer, false, {"0", "1", "2"}}},
        {"unique_id", {Type::String}},
    };
}

// Gives the keys that belong to one component alone. An empty result stands for an unknown
// component, which works because each known one has at least one required key: a command topic for
// those that are operated, a state topic for those that report.
Keys componentKeys(const std::string& component)
{
    if (component == "switch")
        return {{"command_topic", {Type::String, true}}, {"command_template", {Type::Template}},
                {"device_class", {Type::NullableString, false, {"outlet", "switch"}}},
                {"optimistic", {Type::Boolean}}, {"payload_on", {Type::String}}, {"payload_off", {Type::String}},
                {"retain", {Type::Boolean}}, {"state_on", {Type::String}}, {"state_off", {Type::String}},
                {"state_topic", {Type::String}}, {"value_template", {Type::Template}}};
    if (component == "number")
        return {{"command_topic", {Type::String, true}}, {"command_template", {Type::Template}},
                {"device_class", {Type::NullableString}}, {"min", {Type::Float}}, {"max", {Type::Float}},
                {"mode", {Type::String, false, {"auto", "box", "slider"}}}, {"optimistic", {Type::Boolean}},
                {"payload_reset", {Type::String}}, {"retain", {Type::Boolean}}, {"state_topic", {Type::String}},
                {"step", {Type::Float}}, {"unit_of_measurement", {Type::NullableString}},
                {"value_template", {Type::Template}}};
    if (component == "button")
        return {{"command_topic", {Type::String, true}}, {"command_template", {Type::Template}},
                {"device_class", {Type::NullableString, false, {"identify", "restart", "update"}}},
                {"payload_press", {Type::String}}, {"retain", {Type::Boolean}}};
    if (component == "binary_sensor")
        return {{"state_topic", {Type::String, true}}, {"device_class", {Type::NullableString}},
                {"expire_after", {Type::Integer}}, {"force_update", {Type::Boolean}}, {"off_delay", {Type::Integer}},
                {"payload_on", {Type::String}}, {"payload_off", {Type::String}}, {"value_template", {Type::Template}}};
    if (component == "sensor")
        return {{"state_topic", {Type::String, true}}, {"device_class", {Type::NullableString}},
                {"expire_after", {Type::Integer}}, {"force_update", {Type::Boolean}},
                {"last_reset_value_template", {Type::Template}}, {"options", {Type::List}},
                {"state_class", {Type::String, false, {"measurement", "total", "total_increasing"}}},
                {"suggested_display_precision", {Type::Integer}}, {"unit_of_measurement", {Type::NullableString}},
                {"value_template", {Type::Template}}};
    if (component == "event")
        return {{"state_topic", {Type::String, true}}, {"event_types", {Type::List, true}},
                {"device_class", {Type::NullableString, false, {"button", "doorbell", "motion"}}},
                {"value_template", {Type::Template}}};
    return {};
}

// Float takes whole numbers too, so a min of 5 passes, but Integer refuses 5.0, which the JSON
// library stores as a floating-point value. The switch has no default, and the return after it is
// reached only by a value outside the enum.
bool hasType(const json& value, Type type)
{
    switch (type) {
    case Type::String:
    case Type::Template: return value.is_string();
    case Type::NullableString: return value.is_string() || value.is_null();
    case Type::Boolean: return value.is_boolean();
    case Type::Integer: return value.is_number_integer();
    case Type::Float: return value.is_number();
    case Type::List: return value.is_array();
    case Type::Map: return value.is_object();
    case Type::StringOrList: return value.is_string() || value.is_array();
    }
    return false;
}

// Gives a string without its quotes, since dump() would turn all into "all" with quotes and no
// allowed value would match. A number is printed, so 1 becomes the text 1.
std::string asText(const json& value)
{
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Reports missing required keys first and then goes through the keys that are present. The prefix
// `where` puts the nested map in front of the key's name, as in "device.name". Callers make sure
// that `object` is a JSON object before they call.
void checkKeys(const json& object, const Keys& keys, const std::string& where, std::vector<std::string>& problems)
{
    for (const auto& [name, key] : keys) {
        if (key.required && !object.contains(name))
            problems.push_back(where + name + " is required");
    }
    for (const auto& [name, value] : object.items()) {
        const auto found = keys.find(name);
        if (found == keys.end()) {
            problems.push_back(where + name + " is no key of this component");
            continue;
        }
        // A wrong type ends the check of this key, so it yields one message and not a second one
        // about the allowed values.
        if (!hasType(value, found->second.type)) {
            problems.push_back(where + name + " has the wrong type: " + value.dump());
            continue;
        }
        // Null gets this far only for keys that may be null, and for them it is valid although the
        // allowed set does not list it. An example of a refusal: qos 3 has the right type, but its
        // text 3 is not among 0, 1 and 2.
        if (!found->second.allowed.empty() && !value.is_null() && !found->second.allowed.contains(asText(value)))
            problems.push_back(where + name + " may not be " + value.dump());
    }
}

void checkDevice(const json& device, std::vector<std::string>& problems)
{
    const Keys keys{{"configuration_url", {Type::String}}, {"connections", {Type::List}},
                    {"hw_version", {Type::String}},        {"identifiers", {Type::StringOrList}},
                    {"manufacturer", {Type::String}},      {"model", {Type::String}},
                    {"model_id", {Type::String}},          {"name", {Type::String}},
                    {"serial_number", {Type::String}},     {"suggested_area", {Type::String}},
                    {"sw_version", {Type::String}},        {"via_device", {Type::String}}};
    checkKeys(device, keys, "device.", problems);
    // Either key is enough to identify the device, so the table cannot mark one of them as
    // required.
    if (!device.contains("identifiers") && !device.contains("connections"))
        problems.push_back("device needs identifiers or connections");
    // A URL of another type has already been reported by checkKeys, and reading it as a string
    // would throw.
    if (const auto url = device.find("configuration_url"); url != device.end() && url->is_string()) {
        const std::string text = url->get<std::string>();
        if (!text.starts_with("http://") && !text.starts_with("https://") && !text.starts_with("homeassistant://"))
            problems.push_back("device.configuration_url is no http, https or homeassistant URL: " + text);
    }
}

}  // namespace

std::vector<std::string> discoveryConfigProblems(const std::string& component, const json& config)
{
    std::vector<std::string> problems;
    // Looked up before the config is examined, because without a table of its own keys nearly
    // every key would be reported as unknown.
    const Keys specific = componentKeys(component);
    if (specific.empty())
        return {"unknown component " + component};
    if (!config.is_object())
        return {"the config is no JSON object"};
    Keys keys = commonKeys();
    // insert keeps entries that are already there, so if both tables ever named the same key, the
    // common rule would win.
    keys.insert(specific.begin(), specific.end());
    checkKeys(config, keys, "", problems);

    if (config.contains("availability") && config.contains("availability_topic"))
        problems.push_back("availability and availability_topic must not be used together");
    // A value that is no list has been reported by the key check already. The device and origin
    // blocks below rely on the same check in the same way.
    if (const auto list = config.find("availability"); list != config.end() && list->is_array()) {
        const Keys entry{{"topic", {Type::String, true}}, {"payload_available", {Type::String}},
                         {"payload_not_available", {Type::String}}, {"value_template", {Type::Template}}};
        for (const json& item : *list) {
            if (item.is_object())
                checkKeys(item, entry, "availability[].", problems);
            else
                problems.push_back("availability holds a non-map: " + item.dump());
        }
    }
    if (const auto device = config.find("device"); device != config.end() && device->is_object()) {
        checkDevice(*device, problems);
        // The device registry ties a device to entities only through their unique ids.
        if (!config.contains("unique_id"))
            problems.push_back("device is set without unique_id");
    }
    if (const auto origin = config.find("origin"); origin != config.end() && origin->is_object()) {
        const Keys keys{{"name", {Type::String, true}}, {"sw_version", {Type::String}}, {"support_url", {Type::String}}};
        checkKeys(*origin, keys, "origin.", problems);
    }
    if (component == "number") {
        // Keys that are left out count with 1, 100 and 1, so a config with just a min of 100 is
        // reported, because 100 is not below the assumed max of 100. Equal limits are refused as
        // well.
        const double min = config.value("min", 1.0), max = config.value("max", 100.0), step = config.value("step", 1.0);
        if (!(min < max))
            problems.push_back("number: min is not below max");
        if (step < 0.001)
            problems.push_back("number: step below 0.001");
    }
    if (component == "event") {
        // The key check sees only that this is a list, so its length and elements are looked at
        // here. If the key is missing, the empty default adds a second message to the one about
        // the required key.
        const json types = config.value("event_types", json::array());
        if (types.empty())
            problems.push_back("event: event_types is empty");
        for (const json& type : types) {
            if (!type.is_string())
                problems.push_back("event: an event type is no string: " + type.dump());
        }
    }
    if (component == "sensor" && config.contains("options")) {
        // A missing device class is read as an empty string and therefore reported too.
        if (config.value("device_class", "") != "enum")
            problems.push_back("sensor: options need the device class enum");
        if (config.contains("state_class") || config.contains("unit_of_measurement"))
            problems.push_back("sensor: options cannot go with state_class or unit_of_measurement");
    }
    if (component == "sensor" && config.contains("last_reset_value_template") && config.value("state_class", "") != "total")
        problems.push_back("sensor: last_reset_value_template needs the state class total");
    // The common table also allows "config", so sensors need this narrower rule. contains() has to
    // come first, because reading a missing key of a const object with [] is not allowed.
    if (component == "sensor" && config.contains("entity_category") && config["entity_category"] != "diagnostic")
        problems.push_back("sensor: the entity category of a sensor must be diagnostic");
    return problems;
}

}  // namespace quarn::testing
