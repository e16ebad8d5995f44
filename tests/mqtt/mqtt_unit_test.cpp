// The bridge's pure parts: its command line and configuration file, the command payloads it lets
// through, and its reading of the document the server really builds.

#include "board_reading.h"
#include "bridge_options.h"
#include "command_payload.h"
#include "state/state_document.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace quarn::mqtt {
namespace {

TEST(CommandPayload, OnlyThePlainNumbersTheWebAcceptsPass)
{
    struct Case {
        std::string payload;
        std::optional<int32_t> number;
    };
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

TEST(CommandPayload, ResultsAreJson)
{
    for (const std::string& text : {resultDocument(3, 2), rejectedDocument(), unreachableDocument(30)}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(nlohmann::json::accept(text));
    }
    EXPECT_EQ(resultDocument(3, -2), "{\"request\": 3, \"code\": -2}");
    const auto unreachable = nlohmann::json::parse(unreachableDocument(30));
    EXPECT_TRUE(unreachable["code"].is_null());
    EXPECT_EQ(unreachable["request"], 30);
    EXPECT_EQ(unreachable["error"], "server unreachable");
}

TEST(BridgeReading, TheServersOwnDocumentIsReadFieldByField)
{
    StateSnapshot snapshot;
    snapshot.outputs[1].on = true;
    snapshot.outputs[7].on = true;
    snapshot.outputs[2].line = true;  // an inverted output at rest: line high, not on
    snapshot.inputs = {true, false, false, true, false};
    snapshot.analogIn = {17, 255};
    snapshot.counters = {0, 65535};
    snapshot.address = 3;
    const std::optional<BoardReading> reading = readStateDocument(stateDocument(snapshot));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->outputs, (std::array<bool, 8>{false, true, false, false, false, false, false, true}));
    EXPECT_EQ(reading->inputs, (std::array<bool, 5>{true, false, false, true, false}));
    EXPECT_EQ(reading->analogIn, (std::array<int64_t, 2>{17, 255}));
    EXPECT_EQ(reading->counters, (std::array<int64_t, 2>{0, 65535}));
    EXPECT_EQ(reading->address, 3);
}

TEST(BridgeReading, AnythingElseIsRefused)
{
    const std::string good = stateDocument(StateSnapshot{});
    ASSERT_TRUE(readStateDocument(good));
    const auto without = [&](const std::string& part, const std::string& instead) {
        std::string text = good;
        const auto at = text.find(part);
        EXPECT_NE(at, std::string::npos) << part;
        return text.replace(at, part.size(), instead);
    };
    const std::string cases[] = {
        "", "{}", "[]", "null", good.substr(0, good.size() - 1),
        without("\"inputs\":[false,false,false,false,false]", "\"inputs\":[false,false,false,false]"),
        without("\"inputs\":[false", "\"inputs\":[0"),
        without("\"analog_in\":[0,0]", "\"analog_in\":[0,\"0\"]"),
        without("\"counters\":[0,0]", "\"counters\":[0,0.5]"),
        without("{\"on\":false", "{\"of\":false"),
        without("\"address\":0", "\"adress\":0"),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(readStateDocument(text));
    }
}

struct OptionsCase {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
};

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
    };
    for (const OptionsCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        BridgeOptions options;
        EXPECT_EQ(parseArguments(c.args, options), c.error);
    }
}

TEST(BridgeOptions, DefaultsAndValuesLandWhereTheyBelong)
{
    BridgeOptions options;
    ASSERT_EQ(parseArguments({"--broker", "[::1]:1884"}, options), "");
    EXPECT_EQ(options.host, "::1");
    EXPECT_EQ(options.port, 1884);
    EXPECT_EQ(options.id, "");
    EXPECT_EQ(options.prefix, "quarn");
    EXPECT_EQ(options.discoveryPrefix, "homeassistant");
    BridgeOptions plain;
    ASSERT_EQ(parseArguments({"--broker", "broker.lan"}, plain), "");
    EXPECT_EQ(plain.host, "broker.lan");
    EXPECT_EQ(plain.port, 1883);
}

TEST(BridgeOptions, ConfigurationFileTakesTheSameOptionsButNoPassword)
{
    testsupport::TempDir dir;
    std::ofstream(dir.file("mqtt.conf")) << "# the lab broker\nbroker lab:1884\nid bench-1   # one board\n"
                                            "\nprefix lab/quarn\nusername bridge\npassword-file /etc/quarn/pw\n";
    BridgeOptions options;
    ASSERT_EQ(parseArguments({"--config", dir.file("mqtt.conf"), "--id", "override"}, options), "");
    EXPECT_EQ(options.host, "lab");
    EXPECT_EQ(options.port, 1884);
    EXPECT_EQ(options.id, "override");
    EXPECT_EQ(options.prefix, "lab/quarn");
    EXPECT_EQ(options.username, "bridge");
    EXPECT_EQ(options.passwordFile, "/etc/quarn/pw");

    std::ofstream(dir.file("bad.conf")) << "broker lab\npassword secret\n";
    BridgeOptions refused;
    EXPECT_EQ(parseArguments({"--config", dir.file("bad.conf")}, refused),
              dir.file("bad.conf") + ": 'password' is not allowed in the file");
    EXPECT_EQ(parseArguments({"--config", dir.file("none.conf")}, refused),
              "cannot read the configuration file " + dir.file("none.conf"));
}

TEST(BridgeOptions, PasswordIsTheFilesFirstLine)
{
    testsupport::TempDir dir;
    std::ofstream(dir.file("pw")) << "s3 cret\r\nignored\n";
    std::ofstream(dir.file("empty")) << "\n";
    std::string password;
    EXPECT_EQ(readPassword(dir.file("pw"), password), "");
    EXPECT_EQ(password, "s3 cret");
    EXPECT_EQ(readPassword(dir.file("empty"), password), "the password file " + dir.file("empty") + " is empty");
    EXPECT_EQ(readPassword(dir.file("none"), password), "cannot read the password file " + dir.file("none"));
}

}  // namespace
}  // namespace quarn::mqtt
