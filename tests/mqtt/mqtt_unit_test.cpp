// The bridge's pure parts: its command line and configuration file, the command payloads it lets
// through, and its reading of the document the server really builds.

#include "board_reading.h"
#include "bridge_options.h"
#include "command_payload.h"
#include "command_queue.h"
#include "discovery.h"
#include "rule_events.h"
#include "ha_schema.h"
#include "state/state_document.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <future>
#include <thread>

namespace quarn::mqtt {
namespace {

// Checks the one gate for numeric payloads: commandNumber takes decimal digits only and a value
// from 1 to 80, and gives nothing for the rest. The edges are tested on both sides, 1 and 80 in, 0
// and 81 out. A leading zero is allowed, so "03" reads as 3, but a sign, a blank or a trailing
// newline refuses the whole payload.
TEST(CommandPayload, OnlyThePlainNumbersTheWebAcceptsPass)
{
    struct Case {
        std::string payload;
        std::optional<int32_t> number;
    };
    // The entry with the embedded NUL is built with an explicit length of 2. As a plain literal it
    // would end at the NUL and become "3", which is a valid payload, and the case would test
    // nothing.
    const Case cases[] = {
        {"3", 3}, {"30", 30}, {"1", 1}, {"80", 80}, {"9", 9}, {"03", 3},
        {"", std::nullopt}, {"0", std::nullopt}, {"81", std::nullopt}, {"99999999999", std::nullopt},
        {"4294967299", std::nullopt},  // 3 after a 32-bit wrap
        {"abc", std::nullopt}, {"-3", std::nullopt}, {"+3", std::nullopt}, {" 3", std::nullopt},
        {"3 ", std::nullopt}, {"3\n", std::nullopt}, {"3abc", std::nullopt}, {std::string("3\0", 2), std::nullopt},
        {"3.0", std::nullopt}, {"0x3", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("payload '" + c.payload + "'");
        EXPECT_EQ(commandNumber(c.payload), c.number);
    }
}

// Each command topic with what it sends to the server; a payload or topic it does not take sends
// nothing.
TEST(CommandPayload, EachCommandTopicTakesOnlyItsOwnPayloads)
{
    // With prefix "quarn" and id "b" every topic of this bridge starts with "quarn/b/", which is
    // why the "quarn/other/" entry below is not a command topic.
    const Topics topics("quarn", "b");
    struct Case {
        std::string topic;
        std::string payload;
        std::optional<std::string> word;  // nothing: not a command topic; "": sends nothing
        // The request is JSON text, ready to be placed in an answer: a number stands bare, a
        // worded command stands in quotes, and a refused payload is null.
        std::string request;
    };
    // On a trigger topic ON sends the trigger's number and OFF sends ten times it, so trigger 3
    // gives 3 and 30, trigger 8 gives 8 and 80. Words are case-sensitive and take no trailing
    // blank. Analog values run from 0 to 255 and are sent normalised: "007" goes out as "analog 2
    // 7".
    const Case cases[] = {
        {"quarn/b/command", "3", "3", "3"},
        {"quarn/b/command", "03", "3", "3"},
        {"quarn/b/command", "ON", "", "null"},
        {"quarn/b/command/trigger/3", "ON", "3", "3"},
        {"quarn/b/command/trigger/3", "OFF", "30", "30"},
        {"quarn/b/command/trigger/8", "OFF", "80", "80"},
        {"quarn/b/command/trigger/1", "on", "", "null"},
        {"quarn/b/command/trigger/1", "3", "", "null"},
        {"quarn/b/command/trigger/1", "ON ", "", "null"},
        {"quarn/b/command/trigger/0", "ON", std::nullopt, ""},
        {"quarn/b/command/trigger/9", "ON", std::nullopt, ""},
        {"quarn/b/command/analog_out/1", "128", "analog 1 128", "\"analog 1 128\""},
        {"quarn/b/command/analog_out/2", "0", "analog 2 0", "\"analog 2 0\""},
        {"quarn/b/command/analog_out/2", "255", "analog 2 255", "\"analog 2 255\""},
        {"quarn/b/command/analog_out/2", "007", "analog 2 7", "\"analog 2 7\""},
        {"quarn/b/command/analog_out/1", "256", "", "null"},
        {"quarn/b/command/analog_out/1", "-1", "", "null"},
        {"quarn/b/command/analog_out/1", "12.5", "", "null"},
        {"quarn/b/command/analog_out/1", "1 2", "", "null"},
        {"quarn/b/command/analog_out/1", "", "", "null"},
        {"quarn/b/command/analog_out/3", "1", std::nullopt, ""},
        {"quarn/b/command/reset_counter/2", "PRESS", "reset 2", "\"reset 2\""},
        {"quarn/b/command/reset_counter/1", "press", "", "null"},
        {"quarn/b/command/reset_counter/1", "1", "", "null"},
        {"quarn/b/command/reset_counter/3", "PRESS", std::nullopt, ""},
        {"quarn/b/result", "3", std::nullopt, ""},
        {"quarn/b/trigger/3", "ON", std::nullopt, ""},
        {"quarn/other/command/trigger/3", "ON", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic + " '" + c.payload + "'");
        const std::optional<Command> command = commandFor(topics, c.topic, c.payload);
        // This must be an assertion that ends the test: the lines below dereference c.word
        // whenever a command came back, which is only valid when both sides agree on whether there
        // is one.
        ASSERT_EQ(command.has_value(), c.word.has_value());
        if (!command)
            continue;
        EXPECT_EQ(command->word, *c.word);
        EXPECT_EQ(command->request, c.request);
        // What the server is sent must fit its one message with the NUL.
        EXPECT_LT(command->word.size(), 64u);
    }
}

// The outcome a hub shows: each server code and each refusal of the bridge with its event type.
TEST(CommandPayload, OutcomesNameTheReasonWithAnEventType)
{
    struct Case {
        Outcome outcome;
        // The code is passed to the document separately from the outcome. RetainedCommand goes out
        // with -1, while ServerUnreachable and TooManyCommands have no code, which the document
        // shows as null.
        std::optional<int32_t> code;
        std::string type;
        std::string text;
    };
    // Codes 0 and 7 both end as "done", so a non-negative code is not an error here. -1 to -5 each
    // have their own type, and -9, which has none, falls to the general "failed".
    const Case cases[] = {
        {outcomeOf(0), 0, "done", "done"},
        {outcomeOf(7), 7, "done", "done"},
        {outcomeOf(-1), -1, "not_a_command", "not a command"},
        {outcomeOf(-2), -2, "busy", "output group busy"},
        {outcomeOf(-3), -3, "conflict", "two outputs of the trigger share a group"},
        {outcomeOf(-4), -4, "board_not_connected", "board not connected"},
        {outcomeOf(-5), -5, "refused", "refused by the operator"},
        {outcomeOf(-9), -9, "failed", "unknown error"},
        {Outcome::ServerUnreachable, std::nullopt, "server_unreachable", "server unreachable"},
        {Outcome::RetainedCommand, -1, "retained_command", "retained command refused"},
        {Outcome::TooManyCommands, std::nullopt, "too_many_commands", "too many commands waiting"},
    };
    // An event entity announces its possible types in its configuration, so a type that
    // outcomeDocument writes but eventTypes() lacks would be one the hub was never told about.
    const std::vector<std::string> types = eventTypes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The request goes in as JSON text, quotes included, and comes back after parsing as the
        // plain string reset 1. Parsing with exceptions off turns broken JSON into a discarded
        // value, which the object check below reports as a failure instead of a throw.
        const auto document = nlohmann::json::parse(outcomeDocument(c.outcome, "\"reset 1\"", c.code), nullptr, false);
        ASSERT_TRUE(document.is_object());
        EXPECT_EQ(document["event_type"], c.type);
        EXPECT_EQ(document["text"], c.text);
        EXPECT_EQ(document["request"], "reset 1");
        // Both arms are wrapped as JSON values because an integer and nullptr have no common type
        // for the conditional. A missing code must be an explicit null in the document.
        EXPECT_EQ(document["code"], c.code ? nlohmann::json(*c.code) : nlohmann::json(nullptr));
        EXPECT_NE(std::find(types.begin(), types.end(), c.type), types.end()) << "not among the event types";
    }
}

// The source is added last; the document before it is the one hubs have always been sent.
TEST(CommandPayload, TheOutcomeNamesItsSourceAfterTheFieldsItHad)
{
    const std::string plain = outcomeDocument(Outcome::Done, "3", 2);
    // The second topic holds a quote, a backslash and a control character, all of which JSON
    // requires to be escaped, and the third holds a two-byte UTF-8 letter. Each must come back
    // from the parser unchanged.
    const std::vector<std::string> topics = {"quarn/k8055-0-host/command/trigger/3", "quarn/a\"b\\c\x01/command",
                                             "quarn/caf\xc3\xa9/command"};
    for (const std::string& topic : topics) {
        SCOPED_TRACE(topic);
        const std::string sourced = outcomeDocument(Outcome::Done, "3", 2, topic);
        // Dropping the last character removes the closing brace of the plain document. Up to there
        // the two texts must be identical byte for byte, so the source can only be appended and
        // cannot move or reformat an earlier field.
        EXPECT_EQ(sourced.substr(0, plain.size() - 1), plain.substr(0, plain.size() - 1));
        const auto document = nlohmann::json::parse(sourced, nullptr, false);
        ASSERT_TRUE(document.is_object()) << sourced;
        EXPECT_EQ(document["source"], topic);
        EXPECT_EQ(document["event_type"], "done");
    }
    // Without a topic the member is left out altogether rather than written as null or empty.
    EXPECT_EQ(plain.find("source"), std::string::npos);
}

// Two levels of check: all three documents must be valid JSON, and resultDocument must also match
// byte for byte, so even its spacing after colons and commas is part of what is promised to
// readers.
TEST(CommandPayload, ResultsAreJson)
{
    for (const std::string& text : {resultDocument(3, 2), rejectedDocument(), unreachableDocument(30)}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(nlohmann::json::accept(text));
    }
    EXPECT_EQ(resultDocument(3, -2), "{\"request\": 3, \"code\": -2}");
    const auto unreachable = nlohmann::json::parse(unreachableDocument(30));
    // With no answer from the server there is no code to report, so it is null and the reason
    // stands in the error member, while the request is still echoed.
    EXPECT_TRUE(unreachable["code"].is_null());
    EXPECT_EQ(unreachable["request"], 30);
    EXPECT_EQ(unreachable["error"], "server unreachable");
}

// A round trip: a snapshot is written by the server's own stateDocument and read back by
// readStateDocument. A member renamed or retyped on one side only fails here, which a hand-written
// sample document would not show.
TEST(BridgeReading, TheServersOwnDocumentIsReadFieldByField)
{
    StateSnapshot snapshot;
    // Snapshot arrays count from 0 and the texts from 1, so index 1 is output 2 and index 7 is
    // output 8.
    snapshot.outputs[1].on = true;
    snapshot.outputs[7].on = true;
    snapshot.outputs[2].line = true;  // an inverted output at rest: line high, not on
    snapshot.inputs = {true, false, false, true, false};
    snapshot.analogIn = {17, 255};
    snapshot.counters = {0, 65535};
    snapshot.address = 3;
    snapshot.analogOut = {0, 200};
    // Output 2 held by trigger 5, output 8 by trigger 1 (a test of output 1 records that too).
    snapshot.outputs[1].owner = 4;
    // Owners are trigger indices from 0, so 0 is a real owner, trigger 1, and not a sign for
    // nobody. Owner 4 above turns on triggersOn[4], this one triggersOn[0].
    snapshot.outputs[7].owner = 0;
    // The driven outputs are read into one byte per trigger, with bit n for index n. Indices 2 and
    // 4 give 0x04 + 0x10 = 0x14 for the third trigger, and index 7 alone gives 0x80 for the
    // eighth.
    snapshot.triggers[2].drives[2] = snapshot.triggers[2].drives[4] = true;
    snapshot.triggers[7].drives[7] = true;
    const std::optional<BoardReading> reading = readStateDocument(stateDocument(snapshot));
    ASSERT_TRUE(reading);
    // Which triggers are on follows from the owners of the outputs, not from what the triggers
    // drive: the third trigger drives two outputs here, yet it reads as off.
    EXPECT_EQ(reading->triggersOn, (std::array<bool, 8>{true, false, false, false, true, false, false, false}));
    EXPECT_EQ(reading->triggerOutputs, (std::array<uint8_t, 8>{0, 0, 0x14, 0, 0, 0, 0, 0x80}));
    EXPECT_EQ(reading->analogOut, (std::array<int64_t, 2>{0, 200}));
    // Index 2 stays false although its line is high, because the reading takes the logical state
    // of an output and not the level of its line.
    EXPECT_EQ(reading->outputs, (std::array<bool, 8>{false, true, false, false, false, false, false, true}));
    EXPECT_EQ(reading->inputs, (std::array<bool, 5>{true, false, false, true, false}));
    EXPECT_EQ(reading->analogIn, (std::array<int64_t, 2>{17, 255}));
    EXPECT_EQ(reading->counters, (std::array<int64_t, 2>{0, 65535}));
    EXPECT_EQ(reading->address, 3);
}

// The server's word on the board: absent (an older server) counts as there; present, it decides.
TEST(BridgeReading, TheBoardMemberSaysWhetherTheBoardIsThere)
{
    const std::string good = stateDocument(StateSnapshot{});
    // Replaces the whole board member with the parsed text, so a case can put in any JSON value, a
    // bare false as well as an object.
    const auto withBoard = [&](const std::string& member) {
        nlohmann::json document = nlohmann::json::parse(good);
        document["board"] = nlohmann::json::parse(member);
        return document.dump();
    };
    struct Case {
        std::string text;
        std::optional<bool> connected;  // nothing: the document is refused
    };
    // A board member that is there but has no boolean "connected" refuses the whole document. It
    // is not read as a disconnected board, because that would turn a malformed message into a
    // statement about the hardware.
    const Case cases[] = {
        {withBoard(R"({"connected":false,"since":1765700000000})"), false},
        {withBoard(R"({"connected":true,"since":1765700000000})"), true},
        {withBoard(R"({"since":1})"), std::nullopt},
        {withBoard(R"({"connected":"no"})"), std::nullopt},
        {withBoard("false"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<BoardReading> reading = readStateDocument(c.text);
        ASSERT_EQ(reading.has_value(), c.connected.has_value());
        if (reading)
            EXPECT_EQ(reading->boardConnected, *c.connected);
    }
    // Only a missing member falls back to connected, in contrast to the malformed ones above,
    // which are refused.
    nlohmann::json older = nlohmann::json::parse(good);
    older.erase("board");
    const std::optional<BoardReading> reading = readStateDocument(older.dump());
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->boardConnected);
}

// The analog outputs and counter resets are offered only where the server says it takes them.
TEST(BridgeReading, ClientControlsAreOnlyWhereTheServerSaysSo)
{
    nlohmann::json document = nlohmann::json::parse(stateDocument(StateSnapshot{}));
    document.erase("client_controls");
    // The order matters: the null entry stands for an absent member and relies on the erase above,
    // and once a later entry has set the member, the shared document keeps it.
    const std::pair<nlohmann::json, bool> cases[] = {{nullptr, false}, {true, true}, {false, false}};
    for (const auto& [member, offered] : cases) {
        SCOPED_TRACE(member.dump());
        if (!member.is_null())
            document["client_controls"] = member;
        const std::optional<BoardReading> reading = readStateDocument(document.dump());
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->clientControls, offered);
    }
}

// Each case differs from a good document in one place, so a refusal can be pinned to that change.
// The reader is strict about types, lengths and names, and one bad member refuses everything.
TEST(BridgeReading, AnythingElseIsRefused)
{
    const std::string good = stateDocument(StateSnapshot{});
    // If the unchanged document were refused too, every case below would pass for the wrong
    // reason.
    ASSERT_TRUE(readStateDocument(good));
    // Swaps the first occurrence of a piece of text, so it depends on the exact spelling and
    // spacing of the server's serialiser. If the piece is gone, the expectation names it, and the
    // replace then throws because the position lies past the end.
    const auto without = [&](const std::string& part, const std::string& instead) {
        std::string text = good;
        const auto at = text.find(part);
        EXPECT_NE(at, std::string::npos) << part;
        return text.replace(at, part.size(), instead);
    };
    // Near misses are the point here: 0 is not false, "0" is not a number, 0.5 is not a counter,
    // and 1 is not a boolean for client_controls. A trigger's list of outputs may not name output
    // 9, since there are eight. Cutting the last character leaves the document without its closing
    // brace.
    const std::string cases[] = {
        "", "{}", "[]", "null", good.substr(0, good.size() - 1),
        without("\"inputs\":[false,false,false,false,false]", "\"inputs\":[false,false,false,false]"),
        without("\"inputs\":[false", "\"inputs\":[0"),
        without("\"analog_in\":[0,0]", "\"analog_in\":[0,\"0\"]"),
        without("\"counters\":[0,0]", "\"counters\":[0,0.5]"),
        without("{\"on\":false", "{\"of\":false"),
        without("\"address\":0", "\"adress\":0"),
        without("\"analog_out\":[0,0]", "\"analog_out\":[0]"),
        without("\"trigger\":null", "\"trigger\":\"1\""),
        without("\"trigger\":null", "\"owner\":null"),
        without("\"outputs\":[]", "\"outputs\":[9]"),
        without("\"outputs\":[]", "\"outputs\":3"),
        without("\"triggers\":[", "\"trigger_list\":["),
        without("\"poll_ms\"", "\"client_controls\":1,\"poll_ms\""),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(readStateDocument(text));
    }
}

// The rules check itself: each config breaks one documented rule, and each is caught.
TEST(DiscoveryRules, EachBrokenRuleIsFound)
{
    // A minimal configuration that a switch accepts. It carries both a command and a state topic,
    // so the cases for other components take out what does not belong to them.
    const nlohmann::json good = nlohmann::json::parse(R"({"name":"x","unique_id":"u","command_topic":"c",
        "state_topic":"s","availability":[{"topic":"a"}],"availability_mode":"all",
        "device":{"identifiers":["d"]},"origin":{"name":"o"}})");
    // A JSON merge patch: null deletes a member, objects are merged level by level and arrays are
    // replaced whole. For example, {"device":{"identifiers":null,"name":"n"}} leaves a device with
    // a name and nothing to identify it by.
    const auto with = [&](const char* change) {
        nlohmann::json config = good;
        config.merge_patch(nlohmann::json::parse(change));
        return config;
    };
    // The starting point must have no problems, otherwise each broken case would be reported for a
    // fault it shares with all the others.
    ASSERT_EQ(quarn::testing::discoveryConfigProblems("switch", good), std::vector<std::string>{});
    struct Case {
        const char* component;
        nlohmann::json config;
    };
    // The sensor, binary sensor and event cases remove the command topic first, so that a leftover
    // one cannot be what gets reported. The last entry leaves the configuration as it is and
    // breaks the rules by its component alone, which the checker does not know.
    const Case cases[] = {
        {"switch", with(R"({"command_topic":null})")},
        {"switch", with(R"({"optimistic":"false"})")},
        {"switch", with(R"({"availability_mode":"every"})")},
        {"switch", with(R"({"availability":[{"payload_available":"online"}]})")},
        {"switch", with(R"({"availability_topic":"a"})")},
        {"switch", with(R"({"device":{"identifiers":null,"name":"n"}})")},
        {"switch", with(R"({"device":{"configuration_url":"ftp://x"}})")},
        {"switch", with(R"({"device":{"maker":"m"}})")},
        {"switch", with(R"({"origin":{"name":null,"sw_version":"1"}})")},
        {"switch", with(R"({"unique_id":null})")},
        {"switch", with(R"({"payload_press":"PRESS"})")},
        {"switch", with(R"({"qos":3})")},
        {"button", with(R"({"device_class":"switch"})")},
        {"number", with(R"({"mode":"dial"})")},
        {"number", with(R"({"min":255,"max":0})")},
        {"number", with(R"({"step":0})")},
        {"number", with(R"({"command_topic":null})")},
        {"sensor", with(R"({"command_topic":null,"state_class":"sum"})")},
        {"sensor", with(R"({"command_topic":null,"suggested_display_precision":0.5})")},
        {"sensor", with(R"({"command_topic":null,"state_topic":null})")},
        {"binary_sensor", with(R"({"command_topic":null,"state_topic":null})")},
        {"event", with(R"({"command_topic":null})")},
        {"event", with(R"({"command_topic":null,"event_types":[]})")},
        {"event", with(R"({"command_topic":null,"event_types":"done"})")},
        {"light", good},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.component) + " " + c.config.dump());
        // Only that something is reported is tested, not which rule, so a new case should break a
        // single rule to mean anything.
        EXPECT_FALSE(quarn::testing::discoveryConfigProblems(c.component, c.config).empty());
    }
}

// The configs keep the rules before and after the server has told the triggers' outputs, and a
// trigger's switch is named after them.
TEST(Discovery, SwitchesAreNamedAfterTheirOutputsAndEveryConfigKeepsTheRules)
{
    const Topics topics("quarn", "b");
    // One byte per trigger, bit n for output n + 1: 0x14 has bits 2 and 4, hence "outputs 3, 5",
    // while 0x80 is output 8 alone. A byte of 0 says the trigger is known to drive nothing, which
    // differs from an empty TriggerOutputs, where nothing is known yet.
    const TriggerOutputs outputs = std::array<uint8_t, 8>{0x01, 0x14, 0x00, 0xff, 0x80, 0, 0, 0};
    const std::map<std::string, std::string> names{
        {"trigger_1", "Trigger 1 (output 1)"}, {"trigger_2", "Trigger 2 (outputs 3, 5)"},
        {"trigger_3", "Trigger 3 (no outputs)"}, {"trigger_4", "Trigger 4 (outputs 1, 2, 3, 4, 5, 6, 7, 8)"},
        {"trigger_5", "Trigger 5 (output 8)"}};
    // The first pass runs with the outputs unknown, as before the first document arrives, and the
    // second with them known. The same entities must be valid in both.
    for (const TriggerOutputs& known : {TriggerOutputs{}, outputs}) {
        for (const Message& message : discoveryMessages(topics, {"homeassistant", "b", ""}, known)) {
            SCOPED_TRACE(message.topic);
            // "homeassistant/" is 14 characters long, so the component starts at index 14 and ends
            // before the next slash. Another discovery prefix would need another offset.
            const std::string component = message.topic.substr(14, message.topic.find('/', 14) - 14);
            const auto config = nlohmann::json::parse(message.payload);
            EXPECT_EQ(quarn::testing::discoveryConfigProblems(component, config), std::vector<std::string>{});
            EXPECT_FALSE(config["device"].contains("configuration_url")) << "no page address was given";
            // The topic ends in "/config", 7 characters, so searching back from size - 8 starts at
            // the last letter of the object and finds the slash before it. From
            // "homeassistant/switch/b/trigger_2/config" this leaves "trigger_2/config", and the
            // next line cuts it to "trigger_2".
            const std::string object = message.topic.substr(message.topic.rfind('/', message.topic.size() - 8) + 1);
            const auto name = names.find(object.substr(0, object.find('/')));
            // "trigger_" has 8 characters, so the rest of the key is the number. With outputs
            // unknown the name is just "Trigger 2", without any claim in brackets.
            if (component == "switch" && name != names.end())
                EXPECT_EQ(config["name"], known ? name->second : "Trigger " + name->first.substr(8));
        }
    }
}

struct OptionsCase {
    // The arguments as given after the program's name, which is not among them.
    std::vector<std::string> args;
    std::string error;  // empty: accepted
};

// parseArguments reports by its returned text, empty for success, and the test compares whole
// messages. Their wording is therefore fixed here, and changing one means changing its case.
TEST(BridgeOptions, CommandLineIsCheckedWhole)
{
    const OptionsCase cases[] = {
        {{"--broker", "mqtt.example:8883"}, ""},
        {{"--broker", "[::1]:1884"}, ""},
        {{}, "--broker is required"},
        {{"--broker", "h:0"}, "bad broker address: h:0"},
        {{"--broker", "h:65536"}, "bad broker address: h:65536"},
        {{"--broker", "h:1x"}, "bad broker address: h:1x"},
        {{"--broker", "h", "--id", "a/b"}, "the id may hold only letters, digits, '_' and '-': a/b"},
        {{"--broker", "h", "--id", "#"}, "the id may hold only letters, digits, '_' and '-': #"},
        {{"--broker", "h", "--prefix", "a/+"}, "bad topic prefix: a/+"},
        {{"--broker", "h", "--discovery-prefix", "ha/"}, "bad topic prefix: ha/"},
        {{"--broker", "h", "--username", "u"}, "--username and --password-file go together"},
        {{"--broker", "h", "--password", "secret"}, "unknown option: --password"},
        {{"--broker"}, "unknown option or missing value: --broker"},
        // Topic levels, the user name and JSON documents take only well-formed UTF-8.
        {{"--broker", "h", "--prefix", "q\xff"}, "--prefix is not valid UTF-8"},
        {{"--broker", "h", "--discovery-prefix", "ha\xc3"}, "--discovery-prefix is not valid UTF-8"},
        {{"--broker", "h", "--discovery-prefix", "\xc0\xaf"}, "--discovery-prefix is not valid UTF-8"},
        {{"--broker", "h", "--prefix", "\xed\xa0\x80"}, "--prefix is not valid UTF-8"},
        {{"--broker", "h", "--prefix", "\xf4\x90\x80\x80"}, "--prefix is not valid UTF-8"},
        {{"--broker", "h", "--id", "k\xff"}, "--id is not valid UTF-8"},
        {{"--broker", "h\xfe"}, "--broker is not valid UTF-8"},
        {{"--broker", "127.0.0.1", "--username", "\xff", "--password-file", "f"}, "--username is not valid UTF-8"},
        {{"--broker", "h", "--prefix", "caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x94\x8c"}, ""},
        // A password leaves this machine only under TLS, unless the administrator says otherwise.
        {{"--broker", "broker.lan", "--username", "u", "--password-file", "f"},
         "the password would go to broker.lan unencrypted: give --tls-ca, or --allow-plaintext-password to send it "
         "anyway"},
        {{"--broker", "10.0.0.2:1883", "--username", "u", "--password-file", "f"},
         "the password would go to 10.0.0.2 unencrypted: give --tls-ca, or --allow-plaintext-password to send it "
         "anyway"},
        {{"--broker", "broker.lan", "--username", "u", "--password-file", "f", "--allow-plaintext-password"}, ""},
        {{"--broker", "broker.lan", "--username", "u", "--password-file", "f", "--tls-ca", "ca.pem"}, ""},
        {{"--broker", "localhost", "--username", "u", "--password-file", "f"}, ""},
        {{"--broker", "127.3.4.5:1884", "--username", "u", "--password-file", "f"}, ""},
        {{"--broker", "[::1]:1884", "--username", "u", "--password-file", "f"}, ""},
        {{"--broker", "128.0.0.1", "--username", "u", "--password-file", "f"},
         "the password would go to 128.0.0.1 unencrypted: give --tls-ca, or --allow-plaintext-password to send it "
         "anyway"},
        {{"--broker", "broker.lan"}, ""},
        // The page's address becomes a link in the hub: only http and https, nothing to break it.
        {{"--broker", "h", "--page-url", "http://board.lan/quarn/"}, ""},
        {{"--broker", "h", "--page-url", "https://[::1]:8443/quarn/"}, ""},
        {{"--broker", "h", "--page-url", "javascript:alert(1)"},
         "the page URL must be an http:// or https:// address without blanks: javascript:alert(1)"},
        {{"--broker", "h", "--page-url", "http://"}, "the page URL must be an http:// or https:// address without blanks: http://"},
        {{"--broker", "h", "--page-url", "http:///x"},
         "the page URL must be an http:// or https:// address without blanks: http:///x"},
        {{"--broker", "h", "--page-url", "http://a b/"},
         "the page URL must be an http:// or https:// address without blanks: http://a b/"},
        {{"--broker", "h", "--page-url", "http://a\n/"},
         "the page URL must be an http:// or https:// address without blanks: http://a\n/"},
        {{"--broker", "h", "--page-url", "http://\xff/"}, "--page-url is not valid UTF-8"},
    };
    for (const OptionsCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A fresh object for each case, so that no value from an earlier command line can satisfy
        // or spoil the next.
        BridgeOptions options;
        EXPECT_EQ(parseArguments(c.args, options), c.error);
    }
}

TEST(BridgeOptions, DefaultsAndValuesLandWhereTheyBelong)
{
    BridgeOptions options;
    ASSERT_EQ(parseArguments({"--broker", "[::1]:1884"}, options), "");
    // The brackets only separate an IPv6 address from its port and are not part of the host that
    // is kept.
    EXPECT_EQ(options.host, "::1");
    EXPECT_EQ(options.port, 1884);
    // Parsing leaves an omitted id empty instead of inventing one. The default depends on the
    // board's address and the host, which defaultId takes as arguments.
    EXPECT_EQ(options.id, "");
    EXPECT_EQ(options.prefix, "quarn");
    EXPECT_EQ(options.discoveryPrefix, "homeassistant");
    BridgeOptions plain;
    ASSERT_EQ(parseArguments({"--broker", "broker.lan"}, plain), "");
    EXPECT_EQ(plain.host, "broker.lan");
    // Without a port in the address the usual unencrypted MQTT port is used.
    EXPECT_EQ(plain.port, 1883);
}

TEST(BridgeOptions, ConfigurationFileTakesTheSameOptionsButNoPassword)
{
    testsupport::TempDir dir;
    // The file holds one option per line, named as on the command line but without the dashes.
    // Blank lines and text after '#' are skipped, and a switch such as allow-plaintext-password
    // stands alone. The stream is a temporary, so the file is flushed and closed before it is
    // parsed.
    std::ofstream(dir.file("mqtt.conf")) << "# the lab broker\nbroker lab:1884\nid bench-1   # one board\n"
                                            "\nprefix lab/quarn\nusername bridge\npassword-file /etc/quarn/pw\n"
                                            "allow-plaintext-password\n";
    BridgeOptions options;
    // The file says bench-1, and the --id given after it wins. The file must allow a plaintext
    // password, because it sets a user name and a password file for the host "lab", which is
    // neither local nor reached with --tls-ca, and would otherwise be refused.
    ASSERT_EQ(parseArguments({"--config", dir.file("mqtt.conf"), "--id", "override"}, options), "");
    EXPECT_EQ(options.host, "lab");
    EXPECT_EQ(options.port, 1884);
    EXPECT_EQ(options.id, "override");
    EXPECT_EQ(options.prefix, "lab/quarn");
    EXPECT_EQ(options.username, "bridge");
    EXPECT_EQ(options.passwordFile, "/etc/quarn/pw");
    EXPECT_TRUE(options.allowPlaintextPassword);

    BridgeOptions refused;
    // A configuration file that was asked for but cannot be read is an error, not an empty
    // configuration.
    EXPECT_EQ(parseArguments({"--config", dir.file("none.conf")}, refused),
              "cannot read the configuration file " + dir.file("none.conf"));
}

// A wrong line in the file is named by the file and its line number, whatever is wrong with it.
TEST(BridgeOptions, BadConfigurationLineNamesTheFileAndTheLine)
{
    testsupport::TempDir dir;
    struct Case {
        const char* text;
        std::string error;  // after "FILE, line N: "
        int line;
    };
    const Case cases[] = {
        {"broker lab\npassword secret\n", "'password' is not allowed in the file", 2},
        {"# lab\nbroker lab\n\nbroker-port 1884\n", "unknown option: --broker-port", 4},
        {"broker lab:99999\n", "bad broker address: lab:99999", 1},
        {"broker lab\nid a/b\n", "the id may hold only letters, digits, '_' and '-': a/b", 2},
        {"broker lab\nprefix\nid x\n", "'prefix' needs a value on its line", 2},
        {"broker lab\nusername a b\n", "more than one value on the line for 'username'", 2},
        {"broker lab\npage-url ftp://x/\n", "the page URL must be an http:// or https:// address without blanks: ftp://x/", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The same file name is used for every case, so the stream truncates it. It is closed at
        // the end of this statement, before the parser opens it.
        std::ofstream(dir.file("bad.conf"), std::ios::trunc) << c.text;
        BridgeOptions options;
        // The broker on the command line keeps a missing broker from being the error. It does not
        // excuse a bad one in the file: lab:99999 is still reported with its line.
        EXPECT_EQ(parseArguments({"--broker", "h", "--config", dir.file("bad.conf")}, options),
                  dir.file("bad.conf") + ", line " + std::to_string(c.line) + ": " + c.error);
    }
    // The command line's own mistakes name no file.
    BridgeOptions options;
    std::ofstream(dir.file("good.conf"), std::ios::trunc) << "broker lab\n";
    EXPECT_EQ(parseArguments({"--config", dir.file("good.conf"), "--id", "a/b"}, options),
              "the id may hold only letters, digits, '_' and '-': a/b");
}

// The id is built from the board's address and something that tells the host apart: its short
// name, or the start of the machine id when the name is no use. Two bridges with one id would
// share their topics.
TEST(BridgeOptions, DefaultIdHoldsTheHostSoTwoHostsNeverShareIt)
{
    struct Case {
        int64_t address;
        std::string host;
        std::string machine;
        std::string id;
    };
    // Only the first label of the host counts, so "bench-2.lab.example" gives bench-2. Each byte
    // outside the permitted characters becomes an underscore, which is why the two-byte é gives
    // two. The names "localhost" and "" tell no hosts apart, so the first 12 characters of the
    // machine id stand in, and with neither, only the address is left.
    const Case cases[] = {
        {0, "pi", "0123456789abcdef0123456789abcdef", "k8055-0-pi"},
        {3, "bench-2.lab.example", "0123456789abcdef", "k8055-3-bench-2"},
        {0, "h\xc3\xa9llo", "x", "k8055-0-h__llo"},
        {1, "localhost", "0123456789abcdef0123456789abcdef", "k8055-1-0123456789ab"},
        {1, "", "fedcba9876543210", "k8055-1-fedcba987654"},
        {2, "", "", "k8055-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string id = defaultId(c.address, c.host, c.machine);
        EXPECT_EQ(id, c.id);
        BridgeOptions options;
        // A default id has to satisfy the same check as a typed one, since it ends up in the same
        // topics.
        EXPECT_EQ(parseArguments({"--broker", "h", "--id", id}, options), "") << "not an id the bridge takes";
    }
}

TEST(BridgeOptions, PasswordIsTheFilesFirstLine)
{
    testsupport::TempDir dir;
    // The blank inside belongs to the password. The line ending is removed with its carriage
    // return, so a file saved with Windows line endings works, and the later lines are ignored.
    std::ofstream(dir.file("pw")) << "s3 cret\r\nignored\n";
    // The file has one byte, yet its first line is empty, and that is what counts as an empty
    // password file.
    std::ofstream(dir.file("empty")) << "\n";
    std::string password;
    EXPECT_EQ(readPassword(dir.file("pw"), password), "");
    EXPECT_EQ(password, "s3 cret");
    EXPECT_EQ(readPassword(dir.file("empty"), password), "the password file " + dir.file("empty") + " is empty");
    EXPECT_EQ(readPassword(dir.file("none"), password), "cannot read the password file " + dir.file("none"));
}

// The queue in front of the server: a fake exchange stands for a server that stalls, so that the
// order of the answers and the commands that never reach the server can be seen.
class CommandQueueTest : public ::testing::Test {
protected:
    using Clock = CommandQueue::Clock;

    // Returns a copy taken under the lock, so a test can compare it while the queue's thread may
    // still be adding answers.
    std::vector<std::string> answers()
    {
        std::lock_guard lock(mutex);
        return results;
    }

    // Waits until at least count answers have come in total, not count new ones. The condition is
    // checked before sleeping, so answers that came earlier are not missed. After 20 seconds it
    // gives false, so a stuck queue fails the test instead of hanging it.
    bool waitForAnswers(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return results.size() >= count; });
    }

    // Turns a payload into a Command as if it came on the plain command topic. The result can be
    // dereferenced because that topic yields a Command for any payload: a bad one such as "x"
    // comes back with an empty word, not as nothing.
    static Command command(const char* payload)
    {
        return *commandFor(Topics("quarn", "b"), "quarn/b/command", payload);
    }

    // Builds the callback the queue reports to. It captures the fixture, so the queue must not
    // outlive it, which holds because the tests keep the queue as a local variable. The second
    // argument is ignored because these tests compare results only.
    CommandQueue::Answer answer()
    {
        return [this](const std::string& result, const std::string&) {
            std::lock_guard lock(mutex);
            results.push_back(result);
            changed.notify_all();
        };
    }

    // Guards results, and changed is signalled under it. It does not guard sent.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> results;
    std::vector<std::string> sent;  // only the queue's thread touches it while the queue runs
};

TEST_F(CommandQueueTest, AStalledServerGetsOnlyCommandsStillWithinTheirTime)
{
    using namespace std::chrono_literals;
    // The first command stalls until its deadline; the ones that came meanwhile are then out of
    // time and never sent; a later one goes through.
    CommandQueue queue(
        [this](const std::string& word, Clock::time_point deadline, int) -> std::optional<int32_t> {
            sent.push_back(word);
            // The first call stands for the stalled server. The others were queued within moments
            // of it with the same 300 ms limit, so by the time it returns, about 600 ms after the
            // start, they have all expired.
            if (sent.size() == 1) {
                // Past its deadline, as a connect to a server with a full backlog may be.
                std::this_thread::sleep_until(deadline + 300ms);
                return std::nullopt;
            }
            return 2;
        },
        answer(), 300ms, 100);
    const auto start = Clock::now();
    // The "x" in the middle is no command, and its refusal needs no server. It shows that such an
    // answer still keeps its place in line.
    for (const char* payload : {"1", "10", "x", "1", "10"})
        queue.add(command(payload), false);
    // The second argument marks the message as retained. It is answered with the retained refusal
    // and is never sent, although 3 is a valid command.
    queue.add(command("3"), true);
    // Six answers: five from the loop and one for the retained command.
    ASSERT_TRUE(waitForAnswers(6));
    // The bound is generous for slow machines but would catch commands that each ran through a
    // long wait of their own after the stall.
    EXPECT_LT(Clock::now() - start, 5s) << "answers waited for each other's limits";
    // Added after the stall is over, so it has its full time, and the exchange now answers at once
    // with 2.
    queue.add(command("5"), false);
    ASSERT_TRUE(waitForAnswers(7));
    // The queue must be stopped before sent is read below, as the queue's thread writes it without
    // a lock.
    queue.stop();
    // Answers come in the order of arrival, whatever their kind: the expired commands are reported
    // as unreachable, with the rejection and the retained refusal in between and after them.
    EXPECT_EQ(answers(), (std::vector<std::string>{
                             unreachableDocument(1), unreachableDocument(10), rejectedDocument(),
                             unreachableDocument(1), unreachableDocument(10), retainedDocument(),
                             resultDocument(5, 2)}));
    // Only the stalled command and the late one reached the exchange; the expired 10, 1 and 10
    // were dropped unsent.
    EXPECT_EQ(sent, (std::vector<std::string>{"1", "5"}));
}

TEST_F(CommandQueueTest, BeyondItsCapacityCommandsAreRefusedAtOnceAndTheCloseEndsAWait)
{
    using namespace std::chrono_literals;
    // Tells the test that the exchange has taken the first command. A promise can be set only
    // once, so a second exchange would throw here.
    std::promise<void> entered;
    CommandQueue queue(
        [&](const std::string& word, Clock::time_point, int cancelFd) -> std::optional<int32_t> {
            sent.push_back(word);
            entered.set_value();
            // The queue hands the exchange a descriptor to watch next to its deadline. Waiting on
            // it is what lets a close interrupt a server that does not answer.
            pollfd wake{cancelFd, POLLIN, 0};
            ::poll(&wake, 1, 60000);  // as a stalled server: only the close ends it
            return std::nullopt;
        },
        answer(), 60s, 2);
    queue.add(command("1"), false);
    // Without this wait, command 1 might still be in the queue and use up one of the two places,
    // and 3 would be refused instead of 4.
    entered.get_future().wait();
    queue.add(command("2"), false);
    queue.add(command("3"), false);
    // Commands 2 and 3 fill the capacity of 2 while 1 is being exchanged, so 4 is the first to be
    // refused.
    queue.add(command("4"), false);
    // With the queue full even a payload that is no command gets the busy answer, and because it
    // has no number, the request in it is empty.
    queue.add(command("abc"), false);
    // Both refusals arrive while command 1 is still stalled, so they do not wait for their turn
    // behind it.
    ASSERT_TRUE(waitForAnswers(2));
    EXPECT_EQ(answers(), (std::vector<std::string>{busyDocument(4), busyDocument(std::nullopt)}));
    const auto start = Clock::now();
    queue.stop();
    // The exchange would hold out for 60 seconds by itself, so finishing within 30 shows that the
    // close woke it.
    EXPECT_LT(Clock::now() - start, 30s);
    // Given up at the close: no answer claims anything of the server.
    EXPECT_EQ(answers().size(), 2u);
    // Commands 2 and 3 were still waiting at the close and are neither sent nor answered.
    EXPECT_EQ(sent, (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace quarn::mqtt

namespace quarn::mqtt {
namespace {

// The server's names reach the hub's entity names, with the line's number, and every config
// keeps the rules; a name the bridge would not show leaves that line unnamed, the document read.
TEST(DiscoveryNames, NamedLinesAreCalledByTheirNamesAndEveryConfigKeepsTheRules)
{
    // Names go through the server's document and the bridge's reader before they reach discovery,
    // so quotes, an ampersand and UTF-8 are tested across both. Indices start at 0: outputs[2] is
    // the entity output_3.
    StateSnapshot snapshot;
    snapshot.names.outputs[2] = "Pump";
    snapshot.names.inputs[0] = "Door \"front\"";
    snapshot.names.analogIn[1] = "Tank & well";
    snapshot.names.analogOut[0] = "Fan";
    snapshot.names.counters[1] = "Wasser\xC3\xBC";
    snapshot.names.triggers[4] = "Garden";
    snapshot.names.outputs[5] = "bad\x01name";            // a control character: not shown
    snapshot.names.outputs[6] = std::string(200, 'x');   // longer than any name the server allows
    const std::optional<BoardReading> reading = readStateDocument(stateDocument(snapshot));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->names.outputs[2], "Pump");
    // A name that cannot be shown becomes empty, the same as having none, and the names around it
    // are kept.
    EXPECT_EQ(reading->names.outputs[5], "");
    EXPECT_EQ(reading->names.outputs[6], "");
    EXPECT_EQ(reading->names.inputs[0], "Door \"front\"");

    // Keys are component, id and object. Output 6 had the control character in its name and falls
    // back to its plain name. A reset button borrows the name of its counter. A named trigger
    // shows its number in place of its outputs, while the unnamed trigger 4 still lists them, here
    // none.
    const std::map<std::string, std::string> expected{
        {"binary_sensor/b/output_3", "Pump (output 3)"},
        {"binary_sensor/b/output_4", "Output 4"},
        {"binary_sensor/b/output_6", "Output 6"},
        {"binary_sensor/b/input_1", "Door \"front\" (input 1)"},
        {"sensor/b/analog_in_2", "Tank & well (analog input 2) (0-255)"},
        {"sensor/b/counter_2", "Wasser\xC3\xBC (counter 2)"},
        {"number/b/analog_out_1", "Fan (analog output 1)"},
        {"button/b/reset_counter_2", "Reset Wasser\xC3\xBC (counter 2)"},
        {"switch/b/trigger_5", "Garden (trigger 5)"},
        {"switch/b/trigger_4", "Trigger 4 (no outputs)"},
    };
    const Topics topics("quarn", "b");
    // Counts the expected entities that turned up. The loop only checks those it meets, so without
    // the count an entity that is missing altogether would go unnoticed.
    std::size_t seen = 0;
    for (const Message& message :
         discoveryMessages(topics, {"homeassistant", "b", ""}, reading->triggerOutputs, reading->names)) {
        SCOPED_TRACE(message.topic);
        const std::string component = message.topic.substr(14, message.topic.find('/', 14) - 14);
        const auto config = nlohmann::json::parse(message.payload);
        EXPECT_EQ(quarn::testing::discoveryConfigProblems(component, config), std::vector<std::string>{});
        // Names never reach a topic: only the numbers are there.
        EXPECT_EQ(message.topic.find_first_of(" \"&<"), std::string::npos);
        // Takes off the 14 characters of "homeassistant/" and the 7 of "/config", which leaves a
        // key such as "switch/b/trigger_5".
        const std::string key = message.topic.substr(14, message.topic.size() - 14 - 7);
        if (const auto name = expected.find(key); name != expected.end()) {
            EXPECT_EQ(config["name"], name->second);
            ++seen;
        }
    }
    EXPECT_EQ(seen, expected.size());
}

// Names are decoration, so the reader treats them more mildly than the rest: a names member of the
// wrong shape costs only the names, where a wrong inputs or counters member refuses the document.
TEST(DiscoveryNames, ANamesMemberTheBridgeCannotReadLeavesTheDocumentRead)
{
    std::string document = stateDocument(StateSnapshot{});
    // Four wrong shapes: no object at all, numbers in place of strings, a list of one where there
    // are eight outputs, and an object in place of a list.
    const std::string names[] = {
        R"("names":5)",
        R"("names":{"outputs":[1,2,3,4,5,6,7,8]})",
        R"("names":{"outputs":["a"]})",
        R"("names":{"inputs":{"x":"y"}})",
    };
    const std::size_t at = document.find("\"names\":");
    ASSERT_NE(at, std::string::npos);
    for (const std::string& replacement : names) {
        SCOPED_TRACE(replacement);
        // Everything from the names member on is cut off and replaced, then the document is closed
        // again. This holds only while names is the last member the server writes; anything after
        // it would be lost too.
        const std::string text = document.substr(0, at) + replacement + "}";
        const std::optional<BoardReading> reading = readStateDocument(text);
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->names, BoardNames{});
    }
}

}  // namespace
}  // namespace quarn::mqtt

namespace quarn::mqtt {
namespace {

// The server's "rules" (as the assembly closes the document with them) reach the bridge, and
// each rule whose count grew becomes one event with its outcome.
TEST(RuleEvents, EachFiringSinceTheLastReadingIsOneEvent)
{
    std::string document = stateDocument(StateSnapshot{});
    // Takes off the closing brace so that the rules can be appended as one more member; the added
    // text brings its own.
    document.pop_back();
    document += R"(,"rules":[{"name":"door","line":1,"do":"pulse trigger 3","fired":4,"last":1700000000000,)"
                R"("outcome":"done"},{"name":"hot","line":2,"do":"set analog 1 to 99","fired":2,"last":1,)"
                R"("outcome":"refused: the operator refuses client controls"},{"name":"idle","line":3,)"
                R"("do":"reset counter 1","fired":0,"last":null,"outcome":null}]})";
    const std::optional<BoardReading> reading = readStateDocument(document);
    ASSERT_TRUE(reading);
    ASSERT_TRUE(reading->rules);
    const std::vector<RuleSeen> now = *reading->rules;
    ASSERT_EQ(now.size(), 3u);
    // The middle value is the number of firings, not the line in the rules, though both are 2 for
    // this rule.
    EXPECT_EQ(now[1], (RuleSeen{"hot", 2, "refused: the operator refuses client controls"}));
    // No rules member is told apart from an empty list: the optional stays unset.
    EXPECT_FALSE(readStateDocument(stateDocument(StateSnapshot{}))->rules) << "a server without rules";

    const Topics topics("quarn", "b");
    struct Case {
        const char* what;
        std::vector<RuleSeen> before;
        std::vector<std::string> payloads;
    };
    // Door went from 2 to 4 and still gives one event, which carries the total of 4. The type is
    // the outcome up to its colon, so a long refusal becomes "refused". With no earlier reading
    // there is nothing to compare with, and a count that fell from 9 to 4 is taken as a restart,
    // so neither sends events for old firings. Payloads are compared as text, with their members
    // in alphabetical order.
    const Case cases[] = {
        {"nothing new", now, {}},
        {"door fired twice since, hot once",
         {{"door", 2, "done"}, {"hot", 1, "done"}, {"idle", 0, ""}},
         {R"({"event_type":"done","fired":4,"outcome":"done","rule":"door"})",
          R"({"event_type":"refused","fired":2,"outcome":"refused: the operator refuses client controls","rule":"hot"})"}},
        {"the first reading", {}, {}},
        {"a server restarted with fewer firings", {{"door", 9, "done"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> payloads;
        for (const Message& message : ruleEventMessages(topics, c.before, now)) {
            // All rules share one topic, so the rule's name in the payload is what tells their
            // events apart.
            EXPECT_EQ(message.topic, "quarn/b/rule");
            payloads.push_back(message.payload);
        }
        EXPECT_EQ(payloads, c.payloads);
    }
}

TEST(RuleEvents, TheFiringsEntityIsThereOnlyWithRulesAndKeepsTheRules)
{
    const Topics topics("quarn", "b");
    const DiscoverySettings settings{"homeassistant", "b", ""};
    // The iterator points into the vector that was passed, so the message lists below are kept in
    // named variables; a temporary would be gone before the comparison with end().
    const auto find = [](const std::vector<Message>& messages) {
        return std::find_if(messages.begin(), messages.end(), [](const Message& message) {
            return message.topic == "homeassistant/event/b/rule_firings/config";
        });
    };
    const std::vector<Message> without = discoveryMessages(topics, settings, std::nullopt);
    EXPECT_EQ(find(without), without.end());
    // The empty braces stand for no names, and the final true says the server has rules, which is
    // what adds the entity.
    const std::vector<Message> with = discoveryMessages(topics, settings, std::nullopt, {}, true);
    const auto entity = find(with);
    ASSERT_NE(entity, with.end());
    const auto config = nlohmann::json::parse(entity->payload);
    EXPECT_EQ(quarn::testing::discoveryConfigProblems("event", config), std::vector<std::string>{});
    EXPECT_EQ(config["state_topic"], "quarn/b/rule");
    // Removal takes no word on whether there are rules, so it covers the entity either way,
    // including one announced before the rules were taken away.
    const std::vector<Message> removals = discoveryRemovals(topics, settings);
    ASSERT_NE(find(removals), removals.end());
    // In MQTT discovery an empty payload on a config topic makes the hub drop the entity.
    EXPECT_EQ(find(removals)->payload, "");
}

}  // namespace
}  // namespace quarn::mqtt
