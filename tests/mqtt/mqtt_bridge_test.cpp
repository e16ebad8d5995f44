// The built quarn-mqtt between a real Mosquitto broker and quarnd on k8055sim: retained state for
// a late subscriber, inputs within the poll period, commands at the board, payloads that name no
// command, discovery and its removal, the broker, the server and the bridge each going away, and
// a broker that wants a password or TLS.

#include "board_reading.h"
#include "bridge_options.h"
#include "broker_link.h"
#include "ha_schema.h"
#include "mqtt_support.h"
#include "quarn_process.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <set>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kPollMs = 100;
const std::string kBase = "quarn/k8055-0/";

// The whole state document, read as the bridge reads it: "state" with its NUL, one message.
json serverState(const std::string& pipe)
{
    const int fd = connectTo(pipe);
    if (fd < 0)
        return nullptr;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply(65536, '\0');
    ssize_t got = -1;
    if (::send(fd, "state", 6, MSG_NOSIGNAL) == 6)
        got = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    return got > 0 ? json::parse(reply.substr(0, static_cast<size_t>(got)), nullptr, false) : json(nullptr);
}

// One request as quarnweb makes it; the server's code, or a value no reply has when none came.
int requestCode(const std::string& pipe, const std::string& request)
{
    const int fd = connectTo(pipe);
    if (fd < 0)
        return -1000;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char reply[64] = {};
    ssize_t got = -1;
    if (::send(fd, request.c_str(), request.size() + 1, MSG_NOSIGNAL) == static_cast<ssize_t>(request.size() + 1))
        got = ::recv(fd, reply, sizeof reply - 1, 0);
    ::close(fd);
    return got > 0 ? std::atoi(reply) : -1000;
}

class MqttBridge : public QuarnProcess {
protected:
    void SetUp() override
    {
        QuarnProcess::SetUp();
        settings().g_InputPollTime = kPollMs;
        writeSettings(settingsText(settings()));
        sim = startSimulator(dir.file("sim"), "0");
        startServer();
    }

    void startServer(std::vector<std::string> args = {})
    {
        server = std::make_unique<Process>(quarndBinary(), args, dir.path(),
                                           environment(pipe, dir.file("sim")), dir.file("quarnd.err"));
        ASSERT_TRUE(waitListening(pipe));
    }

    bool startBroker(const std::string& config = "allow_anonymous true\n")
    {
        broker = std::make_unique<Broker>(dir, config);
        return broker->start();
    }

    // With the id k8055-0 unless the arguments name one or `defaultId` is set.
    std::unique_ptr<Process> startBridge(std::vector<std::string> args = {}, const std::string& name = "bridge",
                                         bool defaultId = false)
    {
        if (!defaultId && std::find(args.begin(), args.end(), "--id") == args.end())
            args.insert(args.begin(), {"--id", "k8055-0"});
        args.insert(args.begin(), {"--broker", broker->address()});
        return std::make_unique<Process>(QUARN_MQTT_BINARY, args, dir.path(),
                                         std::vector<std::string>{"QUARN_PIPE=" + pipe}, dir.file(name + ".err"));
    }

    // A broker, the bridge, and a client that has seen the bridge online.
    void startAll()
    {
        ASSERT_TRUE(startBroker());
        bridge = startBridge();
        observer = std::make_unique<MqttClient>(broker->port());
        ASSERT_TRUE(observer->connect({"quarn/#"}));
        ASSERT_TRUE(observer->waitFor(kBase + "status", "online")) << log();
    }

    std::string log(const std::string& name = "bridge") const { return readFile(dir.file(name + ".err")); }

    // What a client that connects now receives within `quiet`, retained messages only.
    std::map<std::string, std::string> retained(const std::string& filter, ClientOptions options = {},
                                                std::chrono::milliseconds quiet = 1500ms)
    {
        MqttClient late(broker->port(), std::move(options));
        EXPECT_TRUE(late.connect({filter}));
        std::this_thread::sleep_for(quiet);
        std::map<std::string, std::string> found;
        for (const Received& item : late.received()) {
            if (item.retained)
                found[item.topic] = item.payload;
        }
        return found;
    }

    int64_t hits() { return serverState(pipe).value("hits", int64_t{-1}); }

    const std::string pipe = dir.file("pipe");
    std::unique_ptr<Process> sim;
    std::unique_ptr<Process> server;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Process> bridge;
    std::unique_ptr<MqttClient> observer;
};

std::map<std::string, std::string> restingState()
{
    std::map<std::string, std::string> state{{kBase + "status", "online"}, {kBase + "board", "online"}};
    for (int k = 1; k <= 5; ++k)
        state[kBase + "input/" + std::to_string(k)] = "OFF";
    for (int k = 1; k <= 2; ++k) {
        state[kBase + "analog_in/" + std::to_string(k)] = "0";
        state[kBase + "counter/" + std::to_string(k)] = "0";
    }
    for (int o = 1; o <= 8; ++o) {
        state[kBase + "output/" + std::to_string(o)] = "OFF";
        state[kBase + "trigger/" + std::to_string(o)] = "OFF";
    }
    for (int k = 1; k <= 2; ++k)
        state[kBase + "analog_out/" + std::to_string(k)] = "0";
    // The server takes analog and reset requests from clients unless told otherwise.
    state[kBase + "controls"] = "online";
    return state;
}

TEST_F(MqttBridge, LateSubscriberGetsTheWholeStateRetained)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    EXPECT_EQ(retained("quarn/#"), restingState());
    EXPECT_NE(log().find("connected to the broker " + broker->address()), std::string::npos) << log();
}

// Inputs sit out of order in the board's raw byte: input 1 is 0x10, 3 is 0x01.
TEST_F(MqttBridge, BoardChangesArriveWithinThePollPeriod)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    struct Case {
        const char* in;
        std::string topic;
        std::string payload;
    };
    const Case cases[] = {
        {"in 0 16 0 0 0 0", "input/1", "ON"},     {"in 0 17 0 0 0 0", "input/3", "ON"},
        {"in 0 1 0 0 0 0", "input/1", "OFF"},     {"in 0 129 0 0 0 0", "input/5", "ON"},
        {"in 0 129 200 0 0 0", "analog_in/1", "200"}, {"in 0 129 200 7 0 0", "analog_in/2", "7"},
        {"in 0 129 200 7 42 0", "counter/1", "42"}, {"in 0 129 200 7 42 65535", "counter/2", "65535"},
    };
    std::vector<double> latencies;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const auto before = observer->count(kBase + c.topic);
        const auto sent = Clock::now();
        ASSERT_TRUE(sim->writeLine(c.in));
        ASSERT_TRUE(observer->waitForCount(kBase + c.topic, before + 1, 5s));
        EXPECT_EQ(observer->last(kBase + c.topic), c.payload);
        latencies.push_back(std::chrono::duration<double, std::milli>(observer->received().back().at - sent).count());
        for (const Received& item : observer->received())
            EXPECT_TRUE(item.at < sent || item.topic == kBase + c.topic) << "also published " << item.topic << " " << item.payload;
    }
    std::sort(latencies.begin(), latencies.end());
    // The median, so that one late wake-up of this loaded machine does not decide.
    EXPECT_LE(latencies[latencies.size() / 2], kPollMs + 100) << ::testing::PrintToString(latencies);
    EXPECT_EQ(observer->last(kBase + "input/2"), "OFF");
    EXPECT_EQ(observer->last(kBase + "input/4"), "OFF");
}

TEST_F(MqttBridge, CommandSwitchesTheBoardAndItsResultArrives)
{
    settings().g_inTimes[2] = 600000;  // trigger 3 holds its output until it is released
    writeSettings(settingsText(settings()));
    server.reset();
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startAll());
    observer->publish(kBase + "command", "3");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 1));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 3, "code": 2})");
    EXPECT_TRUE(waitForLastOutputs(0x04));
    EXPECT_TRUE(observer->waitFor(kBase + "output/3", "ON"));

    observer->publish(kBase + "command", "30");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 2));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 30, "code": 2})");
    EXPECT_TRUE(waitForLastOutputs(0x00));
    EXPECT_TRUE(observer->waitFor(kBase + "output/3", "OFF"));
}

// The outcome documents published so far, parsed.
std::vector<json> outcomes(MqttClient& client)
{
    std::vector<json> found;
    for (const std::string& payload : client.payloads(kBase + "outcome"))
        found.push_back(json::parse(payload, nullptr, false));
    return found;
}

// A switch as Home Assistant drives it: ON is the trigger's command, OFF its release, and its state
// is the server's (the trigger holds its output), whichever client switched it.
TEST_F(MqttBridge, SwitchSwitchesTheTriggerAndItsStateFollowsTheServer)
{
    settings().g_usetime[2] = 0;  // trigger 3 holds output 3 until it is released
    writeSettings(settingsText(settings()));
    server.reset();
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_TRUE(observer->waitFor(kBase + "trigger/3", "OFF"));
    const std::string set = kBase + "command/trigger/3";

    observer->publish(set, "ON");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 1));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 3, "code": 2})");
    EXPECT_TRUE(waitForLastOutputs(0x04));
    EXPECT_TRUE(observer->waitFor(kBase + "trigger/3", "ON"));
    ASSERT_TRUE(observer->waitForCount(kBase + "outcome", 1));
    EXPECT_EQ(outcomes(*observer).back()["event_type"], "done");

    observer->publish(set, "OFF");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 2));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 30, "code": 2})");
    EXPECT_TRUE(waitForLastOutputs(0x00));
    EXPECT_TRUE(observer->waitFor(kBase + "trigger/3", "OFF"));

    // Switched by another client (the socket, as the page does): the switch shows it too.
    ASSERT_EQ(requestCode(pipe, "3"), 2);
    EXPECT_TRUE(observer->waitFor(kBase + "trigger/3", "ON"));
    ASSERT_EQ(requestCode(pipe, "30"), 2);
    EXPECT_TRUE(observer->waitFor(kBase + "trigger/3", "OFF"));
    // A timed trigger (trigger 1, its output's own 1 s pulse) goes off by itself, and so does its switch.
    observer->publish(kBase + "command/trigger/1", "ON");
    EXPECT_TRUE(observer->waitFor(kBase + "trigger/1", "ON"));
    EXPECT_TRUE(observer->waitFor(kBase + "trigger/1", "OFF", 10s));
}

// A switch-on the server refuses switches nothing, its switch never shows on, and the reason
// arrives as the outcome (for the hub's event and sensor), also while the board is away.
TEST_F(MqttBridge, RefusedSwitchStaysOffAndTheOutcomeSaysWhy)
{
    auto& s = settings();
    s.g_usetime[2] = 0;
    s.g_xbar[3][2] = 1;  // trigger 4 switches outputs 3 and 4: group C is held by trigger 3
    s.g_xbar[4][5] = 1;  // trigger 5 switches outputs 5 and 6 ...
    s.g_groups[5] = 4;   // ... both in group E
    writeSettings(settingsText(s));
    server.reset();
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startAll());
    observer->publish(kBase + "command/trigger/3", "ON");
    ASSERT_TRUE(observer->waitFor(kBase + "trigger/3", "ON"));
    ASSERT_TRUE(waitForLastOutputs(0x04));

    struct Case {
        int trigger;
        const char* unplug;  // a k8055sim line before the command, or nothing
        int code;
        std::string type;
        std::string text;
    };
    const Case cases[] = {
        {4, nullptr, -2, "busy", "output group busy"},
        {5, nullptr, -3, "conflict", "two outputs of the trigger share a group"},
        {6, "unplug 0", -4, "board_not_connected", "board not connected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        if (c.unplug) {
            ASSERT_TRUE(sim->writeLine(c.unplug));
            ASSERT_TRUE(observer->waitFor(kBase + "board", "offline"));
        }
        const std::size_t before = observer->count(kBase + "outcome");
        observer->publish(kBase + "command/trigger/" + std::to_string(c.trigger), "ON");
        ASSERT_TRUE(observer->waitForCount(kBase + "outcome", before + 1));
        const json outcome = outcomes(*observer).back();
        EXPECT_EQ(outcome["event_type"], c.type);
        EXPECT_EQ(outcome["text"], c.text);
        EXPECT_EQ(outcome["code"], c.code);
        EXPECT_EQ(outcome["request"], c.trigger);
        EXPECT_EQ(outcome["source"], kBase + "command/trigger/" + std::to_string(c.trigger));
        EXPECT_EQ(observer->last(kBase + "result"),
                  R"({"request": )" + std::to_string(c.trigger) + R"(, "code": )" + std::to_string(c.code) + "}");
    }
    ASSERT_TRUE(sim->writeLine("plug 0"));
    ASSERT_TRUE(observer->waitFor(kBase + "board", "online"));
    // The documents come in order: once trigger 3's release shows, any switch-on before it would have.
    observer->publish(kBase + "command/trigger/3", "OFF");
    ASSERT_TRUE(observer->waitFor(kBase + "trigger/3", "OFF"));
    for (const int t : {4, 5, 6}) {
        const std::vector<std::string> states = observer->payloads(kBase + "trigger/" + std::to_string(t));
        EXPECT_EQ(std::count(states.begin(), states.end(), "ON"), 0) << "trigger " << t << " showed on";
    }
    EXPECT_FALSE(anyReportHadOutputs(0x08)) << "output 4 went on";
    EXPECT_FALSE(anyReportHadOutputs(0x10)) << "output 5 went on";
    // The server's log names the bridge as the hub, said by the bridge's own user.
    const std::string said = "trigger 4; output group busy; by hub \"quarn-mqtt\", said by uid " +
                             std::to_string(::geteuid());
    EXPECT_NE(readFile(dir.file("quarnd.err")).find(said), std::string::npos) << readFile(dir.file("quarnd.err"));
    // The last outcome stays for a hub that looks later.
    EXPECT_EQ(json::parse(retained(kBase + "outcome")[kBase + "outcome"], nullptr, false)["event_type"], "done");
}

// The analog outputs' numbers and the counters' reset buttons drive the board through the
// server's words, and their state comes back from the server.
TEST_F(MqttBridge, NumberAndResetButtonDriveTheBoard)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_TRUE(observer->waitFor(kBase + "controls", "online"));
    struct Case {
        std::string topic;
        std::string payload;
        std::string result;
        std::string state;  // the value topic and what it must show
        std::string shows;
    };
    ASSERT_TRUE(sim->writeLine("in 0 0 0 0 42 7"));
    ASSERT_TRUE(observer->waitFor(kBase + "counter/1", "42"));
    ASSERT_TRUE(observer->waitFor(kBase + "counter/2", "7"));
    const Case cases[] = {
        {"analog_out/1", "128", R"({"request": "analog 1 128", "code": 0})", "analog_out/1", "128"},
        {"analog_out/2", "255", R"({"request": "analog 2 255", "code": 0})", "analog_out/2", "255"},
        {"analog_out/1", "0", R"({"request": "analog 1 0", "code": 0})", "analog_out/1", "0"},
        {"reset_counter/1", "PRESS", R"({"request": "reset 1", "code": 0})", "counter/1", "0"},
    };
    std::size_t results = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic + " " + c.payload);
        observer->publish(kBase + "command/" + c.topic, c.payload);
        ASSERT_TRUE(observer->waitForCount(kBase + "result", ++results));
        EXPECT_EQ(observer->last(kBase + "result"), c.result);
        EXPECT_TRUE(observer->waitFor(kBase + c.state, c.shows)) << observer->last(kBase + c.state).value_or("none");
    }
    // At the board: analog output 2 at 255 (analog 1 back at 0), and counter 2 untouched.
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<int> last = lastBoardReport();
        return last.size() == 10 && last[4] == 0 && last[5] == 255;
    }, 5s)) << ::testing::PrintToString(lastBoardReport());
    EXPECT_EQ(observer->last(kBase + "counter/2"), "7");
    // A value the number cannot hold never reaches the server.
    const int64_t before = hits();
    observer->publish(kBase + "command/analog_out/1", "256");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", ++results));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": null, "code": -1})");
    EXPECT_EQ(hits(), before);
}

// Where the operator refuses clients' analog and reset requests, the number and the buttons are
// unavailable, and a request sent anyway is answered with the refusal and changes nothing.
TEST_F(MqttBridge, OperatorsRefusalMakesTheControlsUnavailable)
{
    server.reset();
    ASSERT_NO_FATAL_FAILURE(startServer({"--no-client-controls"}));
    ASSERT_NO_FATAL_FAILURE(startAll());
    EXPECT_TRUE(observer->waitFor(kBase + "controls", "offline"));
    EXPECT_EQ(observer->last(kBase + "board"), "online");
    observer->publish(kBase + "command/analog_out/1", "99");
    ASSERT_TRUE(observer->waitForCount(kBase + "outcome", 1));
    const json outcome = outcomes(*observer).back();
    EXPECT_EQ(outcome["event_type"], "refused");
    EXPECT_EQ(outcome["code"], -5);
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": "analog 1 99", "code": -5})");
    EXPECT_EQ(serverState(pipe)["analog_out"], json::array({0, 0}));
    // Triggers are not the operator's refusal's business.
    observer->publish(kBase + "command/trigger/1", "ON");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 2));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 1, "code": 0})");
}

// Payloads made of digits only may be real commands; every other one is refused by the bridge.
std::vector<std::string> randomPayloads(std::size_t count)
{
    std::mt19937 random(20260214);
    std::uniform_int_distribution<int> length(0, 24);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> nearDigit('+', '9');
    std::vector<std::string> payloads;
    while (payloads.size() < count) {
        std::string payload(static_cast<size_t>(length(random)), '\0');
        const bool looksNumeric = payloads.size() % 2 == 0;  // half of them close to a number
        for (char& c : payload)
            c = static_cast<char>(looksNumeric ? nearDigit(random) : byte(random));
        const bool allDigits = !payload.empty()
                               && std::all_of(payload.begin(), payload.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!allDigits)
            payloads.push_back(payload);
    }
    return payloads;
}

const std::string kRetainedRefused = R"({"request": null, "code": -1, "error": "retained command refused"})";

TEST_F(MqttBridge, PayloadsThatNameNoCommandNeverReachTheServer)
{
    ASSERT_TRUE(startBroker());
    // A retained command left on the broker must not switch the board when the bridge connects;
    // it is answered as refused.
    {
        MqttClient left(broker->port());
        ASSERT_TRUE(left.connect({kBase + "command"}));
        left.publish(kBase + "command", "3", true);
        ASSERT_TRUE(left.waitForCount(kBase + "command", 1));
    }
    const int64_t before = hits();
    observer = std::make_unique<MqttClient>(broker->port());
    ASSERT_TRUE(observer->connect({"quarn/#"}));
    bridge = startBridge();
    ASSERT_TRUE(observer->waitFor(kBase + "status", "online")) << log();
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 1));
    EXPECT_EQ(observer->payloads(kBase + "result"), std::vector<std::string>{kRetainedRefused});
    // A retained command published while the bridge is subscribed is refused as well, though the
    // broker passes it on live.
    observer->publish(kBase + "command", "4", true);
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 2));
    EXPECT_EQ(observer->last(kBase + "result"), kRetainedRefused);

    std::vector<std::string> payloads{"", "abc", "99999999999", "0", "81", "-3", "+3", " 3", "3 ", "3abc",
                                      std::string("3\0", 2), "4294967299"};
    const std::vector<std::string> random = randomPayloads(10000);
    payloads.insert(payloads.end(), random.begin(), random.end());
    // In batches, so that the broker's queues (for the bridge, and for this client, which gets a
    // result and an outcome for each) never overflow and drop some.
    constexpr std::size_t kBatch = 250;
    for (std::size_t from = 0; from < payloads.size(); from += kBatch) {
        const std::size_t to = std::min(from + kBatch, payloads.size());
        for (std::size_t i = from; i < to; ++i)
            observer->publish(kBase + "command", payloads[i]);
        ASSERT_TRUE(observer->waitForCount(kBase + "result", 2 + to, 30s)) << observer->count(kBase + "result");
    }
    std::vector<std::string> results = observer->payloads(kBase + "result");
    results.erase(results.begin(), results.begin() + 2);
    EXPECT_EQ(results.size(), payloads.size());
    EXPECT_EQ(std::count(results.begin(), results.end(), R"({"request": null, "code": -1})"),
              static_cast<std::ptrdiff_t>(results.size()));
    // The server counts trigger requests only: neither the bridge's watch nor the state requests
    // count, so nothing reached it.
    EXPECT_EQ(hits(), before);
    for (int o = 1; o <= 8; ++o)
        EXPECT_EQ(observer->last(kBase + "output/" + std::to_string(o)), "OFF");
    EXPECT_EQ(lastBoardReport().size() < 4 ? 0 : lastBoardReport()[3], 0);
}

// Every config keeps Home Assistant's documented rules and names what the bridge publishes; the
// buttons an earlier version published are taken away; --remove-discovery clears everything.
TEST_F(MqttBridge, DiscoveryKeepsHomeAssistantsRulesAndCanBeRemoved)
{
    ASSERT_TRUE(startBroker());
    const std::vector<std::string> retired{"homeassistant/button/k8055-0/trigger_1/config",
                                           "homeassistant/button/k8055-0/release_8/config"};
    {
        MqttClient earlier(broker->port());
        ASSERT_TRUE(earlier.connect({"homeassistant/#"}));
        for (const std::string& topic : retired)
            earlier.publish(topic, R"({"name":"Trigger 1","command_topic":"quarn/k8055-0/command"})", true);
        ASSERT_TRUE(earlier.waitForCount(retired.back(), 1));
    }
    const std::string page = "http://127.0.0.1:8080/quarn/";
    bridge = startBridge({"--page-url", page});
    observer = std::make_unique<MqttClient>(broker->port());
    ASSERT_TRUE(observer->connect({"quarn/#"}));
    ASSERT_TRUE(observer->waitFor(kBase + "status", "online")) << log();
    const auto configs = retained("homeassistant/#");
    for (const std::string& topic : retired)
        EXPECT_EQ(configs.count(topic), 0u) << topic << " stayed";

    std::set<std::string> uniqueIds, commandTopics;
    std::map<std::string, int> components;
    std::map<std::string, std::string> switchNames;
    for (const auto& [topic, payload] : configs) {
        SCOPED_TRACE(topic);
        const json config = json::parse(payload, nullptr, false);
        const std::string component = topic.substr(14, topic.find('/', 14) - 14);
        ++components[component];
        EXPECT_TRUE(topic.starts_with("homeassistant/" + component + "/k8055-0/"));
        EXPECT_TRUE(topic.ends_with("/config"));
        EXPECT_EQ(discoveryConfigProblems(component, config), std::vector<std::string>{}) << payload;
        ASSERT_TRUE(config.is_object());
        uniqueIds.insert(config.value("unique_id", ""));
        const json& device = config["device"];
        EXPECT_EQ(device["identifiers"], json::array({"quarn_k8055-0"}));
        EXPECT_FALSE(device.contains("manufacturer")) << "a maker the bridge cannot know";
        EXPECT_EQ(device.value("sw_version", ""), QUARN_MQTT_VERSION);
        EXPECT_EQ(device.value("configuration_url", ""), page);
        EXPECT_EQ(config["origin"], json({{"name", "quarn-mqtt"}, {"sw_version", QUARN_MQTT_VERSION}}));
        // State from a topic the bridge publishes: a value, or the outcome of the last command.
        if (config.contains("state_topic")) {
            const std::string state = config.value("state_topic", "");
            EXPECT_TRUE(restingState().count(state) == 1 || state == kBase + "outcome") << state;
            EXPECT_NE(state, kBase + "status");
            EXPECT_NE(state, kBase + "board");
        }
        if (config.contains("command_topic")) {
            const std::string command = config.value("command_topic", "");
            EXPECT_TRUE(command.starts_with(kBase + "command/")) << command;
            commandTopics.insert(command);
        }
        // The board's entities go with the board; the analog outputs and counter resets also with
        // the server's consent; the outcome says something also while both are away.
        const json status = {{"topic", kBase + "status"}, {"payload_available", "online"}, {"payload_not_available", "offline"}};
        const json board = {{"topic", kBase + "board"}, {"payload_available", "online"}, {"payload_not_available", "offline"}};
        const json controls = {{"topic", kBase + "controls"}, {"payload_available", "online"}, {"payload_not_available", "offline"}};
        if (component == "event" || config.value("state_topic", "") == kBase + "outcome") {
            EXPECT_FALSE(config.contains("availability"));
        } else if (component == "number" || component == "button") {
            EXPECT_EQ(config["availability"], json::array({status, board, controls}));
            EXPECT_EQ(config.value("availability_mode", ""), "all");
        } else {
            EXPECT_EQ(config["availability"], json::array({status, board}));
            EXPECT_EQ(config.value("availability_mode", ""), "all");
        }
        if (component == "switch") {
            switchNames[config.value("state_topic", "")] = config.value("name", "");
            EXPECT_EQ(config.value("optimistic", true), false) << "a refused switch-on would show on";
        }
        if (topic.find("/analog_in_") != std::string::npos) {
            const std::string n = topic.substr(topic.find("/analog_in_") + 11, 1);
            EXPECT_EQ(config.value("name", ""), "Analog input " + n + " (0-255)");
            EXPECT_FALSE(config.contains("unit_of_measurement")) << "a raw reading has no unit";
        }
        if (component == "number") {
            EXPECT_EQ(config.value("min", -1), 0);
            EXPECT_EQ(config.value("max", -1), 255);
        }
    }
    EXPECT_EQ(uniqueIds.size(), configs.size());
    EXPECT_EQ(components, (std::map<std::string, int>{{"binary_sensor", 13}, {"button", 2}, {"event", 1},
                                                      {"number", 2}, {"sensor", 5}, {"switch", 8}}));
    EXPECT_EQ(commandTopics.size(), 8u + 2 + 2);
    // Factory settings: trigger n switches output n.
    for (int t = 1; t <= 8; ++t)
        EXPECT_EQ(switchNames[kBase + "trigger/" + std::to_string(t)],
                  "Trigger " + std::to_string(t) + " (output " + std::to_string(t) + ")");

    auto remover = startBridge({"--remove-discovery"}, "remover");
    EXPECT_EQ(remover->waitExit(20s), 0) << log("remover");
    EXPECT_TRUE(retained("homeassistant/#").empty());
}

TEST_F(MqttBridge, BrokerRestartGetsTheStateBackAndCommandsWorkAgain)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    observer.reset();
    broker->kill();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(broker->start());
    observer = std::make_unique<MqttClient>(broker->port());
    ASSERT_TRUE(observer->connect({"quarn/#"}));
    ASSERT_TRUE(observer->waitFor(kBase + "status", "online", 40s)) << log();
    EXPECT_TRUE(bridge->running());
    EXPECT_EQ(retained("quarn/#"), restingState());
    observer->publish(kBase + "command", "1");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 1));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 1, "code": 0})");
}

TEST_F(MqttBridge, ServerRestartShowsOfflineAndCommandsMeanwhileAreNotKept)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    server->signal(SIGKILL);
    server->waitExit(10s);
    EXPECT_TRUE(observer->waitFor(kBase + "status", "offline", 5s));
    observer->publish(kBase + "command", "3");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 1));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 3, "code": null, "error": "server unreachable"})");

    const std::size_t reportsBefore = readFile(dir.file("trace.txt")).size();
    ASSERT_NO_FATAL_FAILURE(startServer());
    EXPECT_TRUE(observer->waitFor(kBase + "status", "online", 5s)) << log();
    std::this_thread::sleep_for(500ms);
    // No output went on at the board after the restart: the command was not sent late.
    std::istringstream since(readFile(dir.file("trace.txt")).substr(reportsBefore));
    for (std::string line; std::getline(since, line);) {
        std::istringstream fields(line);
        std::vector<long long> values;
        for (long long v; fields >> v;)
            values.push_back(v);
        if (values.size() == 11) {
            EXPECT_EQ(values[4], 0) << line;
        }
    }
    observer->publish(kBase + "command", "3");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 2));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 3, "code": 2})");
}

class BridgeEnd : public MqttBridge, public ::testing::WithParamInterface<int> {};

// Killed, the broker publishes the last will; closed by a signal, the bridge says it itself.
TEST_P(BridgeEnd, StatusGoesOffline)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    bridge->signal(GetParam());
    EXPECT_TRUE(observer->waitFor(kBase + "status", "offline", 10s));
    const int code = bridge->waitExit(10s);
    if (GetParam() != SIGKILL) {
        EXPECT_EQ(code, 0) << log();
    }
    EXPECT_EQ(retained("quarn/#")[kBase + "status"], "offline");
}

INSTANTIATE_TEST_SUITE_P(Signals, BridgeEnd, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(MqttBridge, BrokerThatWantsAPasswordGetsItFromTheFileOnly)
{
    const std::string secret = "correct horse";
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + dir.file("passwd") + " bridge '" + secret + "'").c_str()), 0);
    ASSERT_TRUE(startBroker("allow_anonymous false\npassword_file " + dir.file("passwd") + "\n"));
    std::ofstream(dir.file("right")) << secret << "\n";
    std::ofstream(dir.file("wrong")) << "battery staple\n";
    const ClientOptions login{"bridge", secret, "", ""};
    observer = std::make_unique<MqttClient>(broker->port(), login);
    ASSERT_TRUE(observer->connect({"quarn/#"}));

    auto refused = startBridge({"--username", "bridge", "--password-file", dir.file("wrong")}, "refused");
    EXPECT_TRUE(waitUntil([&] { return log("refused").find("refused the connection") != std::string::npos; }, 10s))
        << log("refused");
    EXPECT_FALSE(observer->last(kBase + "status").has_value());
    refused.reset();

    bridge = startBridge({"--username", "bridge", "--password-file", dir.file("right")});
    EXPECT_TRUE(observer->waitFor(kBase + "status", "online")) << log();
    for (const std::string name : {"bridge", "refused"}) {
        EXPECT_EQ(log(name).find("horse"), std::string::npos);
        EXPECT_EQ(log(name).find("battery"), std::string::npos);
    }
    MqttClient anonymous(broker->port());
    EXPECT_FALSE(anonymous.connect({}));
}

TEST_F(MqttBridge, TlsBrokerIsReachedWithTheTestCa)
{
    const std::string d = dir.path();
    const std::string make =
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=quarn-test-ca -keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
        "-keyout server.key -out server.csr 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
        "-out server.pem 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_TRUE(startBroker("allow_anonymous true\ncafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile "
                            + d + "/server.key\n"));
    observer = std::make_unique<MqttClient>(broker->port(), ClientOptions{"", "", d + "/ca.pem", ""});
    ASSERT_TRUE(observer->connect({"quarn/#"}));

    bridge = startBridge({"--tls-ca", d + "/ca.pem"});
    EXPECT_TRUE(observer->waitFor(kBase + "status", "online")) << log();
    observer->publish(kBase + "command", "1");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 1));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 1, "code": 0})");

    // Without the CA the bridge speaks plain MQTT to a TLS port and never gets in.
    auto plain = startBridge({"--id", "plain"}, "plain");
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(observer->last("quarn/plain/status").has_value());
}

// A server that takes requests but never answers (stopped): each command is answered within its
// own time from its arrival, in order, and the broker side goes on meanwhile.
TEST_F(MqttBridge, StalledServerDelaysNoAnswerBeyondItsLimitAndStallsNothingElse)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    server->signal(SIGSTOP);
    const std::vector<std::string> commands{"1", "10", "1", "10", "1", "10"};
    const auto sent = Clock::now();
    for (const std::string& command : commands)
        observer->publish(kBase + "command", command);
    ASSERT_TRUE(observer->waitForCount(kBase + "result", commands.size(), 40s)) << log();
    // One after another, six would take 60 s; each has 10 s from its arrival.
    EXPECT_LT(observer->received().back().at - sent, 20s);
    std::vector<std::string> expected;
    for (const std::string& command : commands)
        expected.push_back(R"({"request": )" + command + R"(, "code": null, "error": "server unreachable"})");
    EXPECT_EQ(observer->payloads(kBase + "result"), expected);

    // While commands wait on the stalled server, the bridge follows a broker restart.
    for (const std::string& command : commands)
        observer->publish(kBase + "command", command);
    std::this_thread::sleep_for(300ms);
    observer.reset();
    broker->kill();
    ASSERT_TRUE(broker->start());
    const auto restarted = Clock::now();
    observer = std::make_unique<MqttClient>(broker->port());
    ASSERT_TRUE(observer->connect({"quarn/#"}));
    ASSERT_TRUE(observer->waitFor(kBase + "status", "online", 40s)) << log();
    EXPECT_LT(Clock::now() - restarted, 8s) << log();
    // The waiting commands (those the broker passed on before it went) are answered once their
    // time is over, then this one.
    observer->publish(kBase + "command", "3");
    const std::string unreachable3 = R"({"request": 3, "code": null, "error": "server unreachable"})";
    ASSERT_TRUE(observer->waitFor(kBase + "result", unreachable3, 30s)) << log();
    for (const std::string& result : observer->payloads(kBase + "result"))
        EXPECT_NE(result.find("server unreachable"), std::string::npos) << result;

    server->signal(SIGCONT);
    const std::size_t before = observer->count(kBase + "result");
    observer->publish(kBase + "command", "1");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", before + 1, 20s));
    // The server answers again (what it makes of the requests given up meanwhile is its own).
    const json answer = json::parse(observer->last(kBase + "result").value_or(""), nullptr, false);
    EXPECT_EQ(answer["request"], 1);
    EXPECT_TRUE(answer["code"].is_number_integer()) << answer;
}

// The board topic follows the server's word on the board, and "offline" while the server is away;
// a Home Assistant entity needs it and the status both online.
TEST_F(MqttBridge, BoardTopicFollowsTheServersWordOnTheBoard)
{
    ASSERT_TRUE(startBroker());
    observer = std::make_unique<MqttClient>(broker->port());
    ASSERT_TRUE(observer->connect({"quarn/#"}));
    mqtt::BridgeOptions options;
    ASSERT_EQ(mqtt::parseArguments({"--broker", broker->address(), "--id", "k8055-0"}, options), "");
    mqtt::BrokerLink link({options, "k8055-0", "", pipe});
    ASSERT_EQ(link.start(mqtt::BrokerLink::Role::Bridge), "");
    ASSERT_TRUE(observer->waitFor(kBase + "status", "offline"));
    EXPECT_EQ(observer->last(kBase + "board"), "offline");

    mqtt::BoardReading reading;
    const std::vector<std::pair<bool, std::vector<std::string>>> steps{
        {true, {"online", "online"}}, {false, {"online", "offline"}}, {false, {"online", "offline"}},
        {true, {"online", "online"}}};
    for (const auto& [connected, wanted] : steps) {
        reading.boardConnected = connected;
        reading.inputs[0] = !reading.inputs[0];  // a change that is published, to wait for
        link.serverState(reading);
        ASSERT_TRUE(observer->waitFor(kBase + "input/1", reading.inputs[0] ? "ON" : "OFF"));
        EXPECT_TRUE(observer->waitFor(kBase + "board", wanted[1], 5s));
        EXPECT_EQ(observer->last(kBase + "status"), wanted[0]);
    }
    EXPECT_EQ(observer->count(kBase + "board"), 4u) << "published only at changes";
    link.serverLost();
    EXPECT_TRUE(observer->waitFor(kBase + "status", "offline"));
    EXPECT_EQ(observer->last(kBase + "board"), "offline");
    link.stop(4s);
}

// A trigger's switch is named after its outputs: when the operator changes them, its config is
// published again (and only its own), so the hub shows the new name.
TEST_F(MqttBridge, SwitchNamesFollowTheTriggersOutputs)
{
    ASSERT_TRUE(startBroker());
    observer = std::make_unique<MqttClient>(broker->port());
    ASSERT_TRUE(observer->connect({"quarn/#", "homeassistant/#"}));
    mqtt::BridgeOptions options;
    ASSERT_EQ(mqtt::parseArguments({"--broker", broker->address(), "--id", "k8055-0"}, options), "");
    mqtt::BrokerLink link({options, "k8055-0", "", pipe});
    ASSERT_EQ(link.start(mqtt::BrokerLink::Role::Bridge), "");
    const std::string trigger2 = "homeassistant/switch/k8055-0/trigger_2/config";
    const auto name = [&] { return json::parse(observer->last(trigger2).value_or("{}"), nullptr, false).value("name", ""); };
    ASSERT_TRUE(observer->waitForCount(trigger2, 1));
    EXPECT_EQ(name(), "Trigger 2");

    mqtt::BoardReading reading;
    reading.triggerOutputs = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
    link.serverState(reading);
    ASSERT_TRUE(observer->waitForCount(trigger2, 2));
    EXPECT_EQ(name(), "Trigger 2 (output 2)");
    reading.triggerOutputs[1] = 0x06;
    reading.inputs[0] = true;  // a value message after the config, to wait for
    link.serverState(reading);
    ASSERT_TRUE(observer->waitFor(kBase + "input/1", "ON"));
    EXPECT_EQ(name(), "Trigger 2 (outputs 2, 3)");
    EXPECT_EQ(observer->count(trigger2), 3u);
    EXPECT_EQ(observer->count("homeassistant/switch/k8055-0/trigger_3/config"), 2u) << "an unchanged config again";
    link.stop(4s);
}

// Unplugged at the virtual board: the board's entities go unavailable, a command switches nothing
// and gets the server's code -4; plugged back, all is available again.
TEST_F(MqttBridge, UnpluggedBoardMakesItsEntitiesUnavailable)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_TRUE(observer->waitFor(kBase + "board", "online"));
    ASSERT_TRUE(sim->writeLine("unplug 0"));
    ASSERT_TRUE(observer->waitFor(kBase + "board", "offline", 10s)) << log();
    EXPECT_EQ(observer->last(kBase + "status"), "online");
    observer->publish(kBase + "command", "3");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 1));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 3, "code": -4})");
    EXPECT_EQ(retained("quarn/#")[kBase + "board"], "offline");

    ASSERT_TRUE(sim->writeLine("plug 0"));
    ASSERT_TRUE(observer->waitFor(kBase + "board", "online", 10s)) << log();
    observer->publish(kBase + "command", "3");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 2));
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 3, "code": 2})");
}

// The lines the shipped mqtt.conf shows under `heading` ("/etc/mosquitto/acl:").
std::string shippedLines(const std::string& heading)
{
    std::istringstream text(readFile(QUARN_MQTT_CONF));
    std::string lines;
    bool inside = false;
    for (std::string line; std::getline(text, line);) {
        if (line.find(heading) != std::string::npos) {
            inside = true;
            continue;
        }
        if (inside && !line.starts_with("#     "))
            break;
        if (inside)
            lines += line.substr(6) + "\n";
    }
    return lines;
}

std::string shippedAcl()
{
    return shippedLines("/etc/mosquitto/acl:");
}

// The shipped broker configuration with the test's own files; the test broker has its own
// listener line.
std::string shippedBrokerConfig(const testsupport::TempDir& dir)
{
    std::istringstream lines(shippedLines("/etc/mosquitto/conf.d/quarn.conf:"));
    std::string config;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("listener "))
            continue;
        if (line.starts_with("password_file "))
            line = "password_file " + dir.file("passwd");
        if (line.starts_with("acl_file "))
            line = "acl_file " + dir.file("acl");
        config += line + "\n";
    }
    return config;
}

// The documented broker set-up: the bridge and Home Assistant do their work, Home Assistant's
// birth message passes, and another user of the broker cannot switch the board.
TEST_F(MqttBridge, TheShippedAclLetsHomeAssistantInAndKeepsOthersFromTheCommandTopic)
{
    const std::string acl = shippedAcl();
    ASSERT_NE(acl.find("user homeassistant"), std::string::npos) << acl;
    // The test clients' own probe topic, which shows their subscriptions are in place.
    std::ofstream(dir.file("acl")) << acl << "pattern readwrite quarn-test/#\n";
    for (const char* user : {"quarn-bridge", "homeassistant", "other"}) {
        const std::string add = std::string("mosquitto_passwd -b ") + (std::string(user) == "quarn-bridge" ? "-c " : "")
                                + dir.file("passwd") + " " + user + " pw-" + user;
        ASSERT_EQ(std::system(add.c_str()), 0);
    }
    const std::string config = shippedBrokerConfig(dir);
    ASSERT_NE(config.find("use_username_as_clientid true"), std::string::npos) << config;
    ASSERT_TRUE(startBroker(config));
    std::ofstream(dir.file("bridge-pw")) << "pw-quarn-bridge\n";
    bridge = startBridge({"--username", "quarn-bridge", "--password-file", dir.file("bridge-pw")});

    MqttClient hub(broker->port(), {"homeassistant", "pw-homeassistant", "", ""});
    ASSERT_TRUE(hub.connect({"quarn/#", "homeassistant/#"}));
    ASSERT_TRUE(hub.waitFor(kBase + "status", "online")) << log();
    EXPECT_TRUE(hub.waitForCount("homeassistant/switch/k8055-0/trigger_1/config", 1));
    hub.publish("homeassistant/status", "online");
    EXPECT_TRUE(hub.waitFor("homeassistant/status", "online")) << "the birth message was refused";
    hub.publish(kBase + "command", "1");
    ASSERT_TRUE(hub.waitForCount(kBase + "result", 1));
    EXPECT_EQ(hub.last(kBase + "result"), R"({"request": 1, "code": 0})");

    // The hub's switches and controls have their command topics under the command topic.
    hub.publish(kBase + "command/trigger/4", "ON");
    ASSERT_TRUE(hub.waitForCount(kBase + "result", 2));
    EXPECT_EQ(hub.last(kBase + "result"), R"({"request": 4, "code": 3})");

    // Under its user name's id, another user cannot take the bridge's client id and put it off.
    MqttClient other(broker->port(), {"other", "pw-other", "", "quarn-mqtt-k8055-0"});
    ASSERT_TRUE(other.connect({}));
    other.publish(kBase + "command", "3");
    other.publish(kBase + "command/trigger/5", "ON");
    other.publish(kBase + "command/analog_out/1", "9");
    other.publish(kBase + "status", "offline", true);
    std::this_thread::sleep_for(500ms);
    hub.publish(kBase + "command", "2");
    ASSERT_TRUE(hub.waitForCount(kBase + "result", 3));
    std::vector<json> requests;
    for (const std::string& result : hub.payloads(kBase + "result"))
        requests.push_back(json::parse(result, nullptr, false)["request"]);
    EXPECT_EQ(requests, (std::vector<json>{1, 4, 2})) << "the other user's command was carried out";
    EXPECT_EQ(hub.last(kBase + "status"), "online");
    EXPECT_EQ(log().find("lost the broker"), std::string::npos) << "the bridge was put off\n" << log();
    const std::vector<std::string> statuses = hub.payloads(kBase + "status");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "online"), 1) << "the bridge had to connect again";
}

// Any client that may connect can take the bridge's predictable client id; the broker then puts
// the bridge off, and the two take the id from each other. The bridge says so once.
TEST_F(MqttBridge, ATakeoverOfTheClientIdIsLoggedOnce)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    constexpr std::size_t kTakeovers = 6;
    for (std::size_t i = 1; i <= kTakeovers; ++i) {
        SCOPED_TRACE(::testing::Message() << "takeover " << i);
        {
            MqttClient taker(broker->port(), {"", "", "", "quarn-mqtt-k8055-0"});
            ASSERT_TRUE(taker.connect({}));
        }
        // The bridge is back once it has said "online" again, as it does at each connect.
        const auto deadline = Clock::now() + 20s;
        auto online = [&] {
            const std::vector<std::string> statuses = observer->payloads(kBase + "status");
            return static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), "online"));
        };
        while (online() < i + 1 && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_GE(online(), i + 1) << log();
    }
    const std::string text = log();
    std::size_t takeovers = 0;
    for (std::size_t at = 0; (at = text.find("takeovers are not logged", at)) != std::string::npos; ++at)
        ++takeovers;
    EXPECT_EQ(takeovers, 1u) << text;
    std::size_t lost = 0;
    for (std::size_t at = 0; (at = text.find("lost the broker", at)) != std::string::npos; ++at)
        ++lost;
    EXPECT_LT(lost, kTakeovers - 1) << "each takeover was logged as a loss\n" << text;
    EXPECT_NE(text.find("use_username_as_clientid"), std::string::npos) << text;
    // Commands still work.
    observer->publish(kBase + "command", "1");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 1)) << log();
    EXPECT_EQ(observer->last(kBase + "result"), R"({"request": 1, "code": 0})");
}

// The most memory the process has held at once (VmHWM in /proc/PID/status), in kB; -1 unknown.
// A message that was held and freed again leaves no trace in the resident size, only here.
long peakResidentKilobytes(pid_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    }
    return -1;
}

// A command payload of 64 MB: the bridge told the broker the largest packet it takes, so the
// broker drops the message for it, and the bridge's memory stays where it was.
TEST_F(MqttBridge, AnOversizedCommandNeverReachesTheBridge)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    observer->publish(kBase + "command", "1");
    ASSERT_TRUE(observer->waitForCount(kBase + "result", 1));
    const long before = peakResidentKilobytes(bridge->pid());
    ASSERT_GT(before, 0);
    const std::string huge(64u << 20, '1');
    observer->publish(kBase + "command", huge);
    observer->publish(kBase + "command/trigger/2", "ON");
    ASSERT_TRUE(observer->waitFor(kBase + "result", R"({"request": 2, "code": 1})", 60s)) << log();
    EXPECT_EQ(observer->count(kBase + "result"), 2u) << "the oversized command was answered: it reached the bridge";
    const long after = peakResidentKilobytes(bridge->pid());
    EXPECT_LT(after, before + 16 * 1024) << "the bridge's peak grew from " << before << " kB to " << after << " kB";
}

TEST_F(MqttBridge, RemovalWithoutIdEndsWithAMessageWhileTheServerIsDown)
{
    ASSERT_TRUE(startBroker());
    server->signal(SIGKILL);
    server->waitExit(10s);
    const auto started = Clock::now();
    auto remover = startBridge({"--remove-discovery"}, "remover", true);
    EXPECT_EQ(remover->waitExit(20s), 5) << log("remover");
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_NE(log("remover").find("give --id"), std::string::npos) << log("remover");
}

// Two hosts with a board at address 0 on one broker must not share an id.
TEST_F(MqttBridge, DefaultIdHoldsTheBoardAddressAndTheHostName)
{
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
    std::string host(name);
    host = host.substr(0, host.find('.'));
    ASSERT_FALSE(host.empty() || host == "localhost") << "this check needs a host name";
    ASSERT_TRUE(startBroker());
    observer = std::make_unique<MqttClient>(broker->port());
    ASSERT_TRUE(observer->connect({"quarn/#", "homeassistant/#"}));
    bridge = startBridge({}, "bridge", true);
    const std::string base = "quarn/k8055-0-" + host + "/";
    EXPECT_TRUE(observer->waitFor(base + "status", "online")) << log();
    EXPECT_TRUE(observer->waitForCount("homeassistant/switch/k8055-0-" + host + "/trigger_1/config", 1));
    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->waitExit(10s), 0);
    auto remover = startBridge({"--remove-discovery"}, "remover", true);
    EXPECT_EQ(remover->waitExit(20s), 0) << log("remover");
    EXPECT_TRUE(retained("homeassistant/#").empty());
}

// The bridge's CPU time in clock ticks, from /proc.
long cpuTicks(pid_t pid)
{
    std::istringstream fields(readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    long user = 0, system = 0;
    for (int i = 1; fields >> field; ++i) {
        if (i == 14)
            user = std::stol(field);
        if (i == 15) {
            system = std::stol(field);
            break;
        }
    }
    return user + system;
}

// A server with no room for another watcher hangs up on it at once: the bridge waits longer and
// longer before it asks again, says so once, and shows "offline" on the broker meanwhile.
TEST_F(MqttBridge, HungUpOnByAFullServerTheBridgeBacksOffAndSaysSoOnce)
{
    // Watchers that never read, until the server takes no more of this user's.
    std::vector<int> held;
    for (int i = 0; i < 300; ++i) {
        const int fd = connectTo(pipe);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "watch", 6, MSG_NOSIGNAL), 6);
        pollfd entry{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 5000), 1);
        char document[65536];
        if (::recv(fd, document, sizeof(document), 0) <= 0) {
            ::close(fd);
            break;
        }
        held.push_back(fd);
    }
    ASSERT_LT(held.size(), 300u) << "the server took every watcher";
    // They read what comes, so that no rule about watchers that fall behind frees a place.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<pollfd> entries;
        for (const int fd : held)
            entries.push_back({fd, POLLIN, 0});
        char document[65536];
        while (!done) {
            if (::poll(entries.data(), entries.size(), 100) <= 0)
                continue;
            for (pollfd& entry : entries) {
                if (entry.revents & POLLIN)
                    ::recv(entry.fd, document, sizeof(document), MSG_DONTWAIT);
                else if (entry.revents != 0)
                    entry.fd = -1;
            }
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join()
        {
            done = true;
            if (thread.joinable())
                thread.join();
        }
    } join{done, reader};
    const auto stopReader = [&] {
        done = true;
        reader.join();
    };
    ASSERT_TRUE(startBroker());
    observer = std::make_unique<MqttClient>(broker->port());
    ASSERT_TRUE(observer->connect({"quarn/#"}));
    bridge = startBridge();
    EXPECT_TRUE(observer->waitFor(kBase + "status", "offline")) << log();
    const long ticksBefore = cpuTicks(bridge->pid());
    std::this_thread::sleep_for(4s);
    // Reconnecting without pause keeps a core busy (hundreds of ticks in 4 s).
    EXPECT_LT(cpuTicks(bridge->pid()) - ticksBefore, 40);
    const std::string text = log();
    const std::string line = "hung up on the watch";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;

    stopReader();
    for (const int fd : held)
        ::close(fd);
    // The longest pause is 16 s.
    EXPECT_TRUE(observer->waitFor(kBase + "status", "online", 30s)) << log();
    EXPECT_NE(log().find("watching the server"), std::string::npos);
}

TEST_F(MqttBridge, OptionsThatAreNoUtf8AreRefusedWithAMessage)
{
    ASSERT_TRUE(startBroker());
    for (const std::string option : {"--prefix", "--discovery-prefix"}) {
        SCOPED_TRACE(option);
        auto refused = startBridge({option, "q\xff", "--remove-discovery"}, "refused");
        EXPECT_EQ(refused->waitExit(10s), 2);
        EXPECT_NE(log("refused").find(option + " is not valid UTF-8"), std::string::npos) << log("refused");
    }
}

}  // namespace
}  // namespace quarn::testing
