// The state document of the real quarn program (offscreen, on k8055sim) against the board's real
// state, and the watch request's documents as the board changes.

#include "quarn_process.h"

#include <sys/socket.h>

#include <optional>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuiet = 700ms;

// The next whole message, nullopt when none came within `limit`, "" at the server's end-of-file.
std::optional<std::string> receiveMessage(int fd, std::chrono::milliseconds limit)
{
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0)
        return std::nullopt;
    std::string buffer(1 << 16, '\0');
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

// One request and its whole reply ("" when there is none).
std::string roundTrip(const std::string& pipe, const std::string& bytes)
{
    const int fd = connectTo(pipe);
    if (fd < 0)
        return "";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    const auto reply = receiveMessage(fd, 10s);
    ::close(fd);
    return reply.value_or("");
}

// The text after "key": up to the end of its value (an object, a list or a plain value).
std::string valueOf(const std::string& document, const std::string& key)
{
    const std::string marker = "\"" + key + "\":";
    const std::size_t start = document.find(marker);
    if (start == std::string::npos)
        return "<missing " + key + ">";
    std::size_t i = start + marker.size();
    int depth = 0;
    const std::size_t from = i;
    for (; i < document.size(); ++i) {
        const char c = document[i];
        if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}') {
            if (depth == 0)
                break;
            if (--depth == 0) {
                ++i;
                break;
            }
        } else if (c == ',' && depth == 0)
            break;
    }
    return document.substr(from, i - from);
}

// The n-th (0-based) object of the list under `key`.
std::string itemOf(const std::string& document, const std::string& key, int n)
{
    const std::string list = valueOf(document, key);
    std::size_t at = 0;
    for (int k = 0; k <= n; ++k) {
        at = list.find('{', at + (k > 0 ? 1 : 0));
        if (at == std::string::npos)
            return "<no item " + std::to_string(n) + ">";
    }
    return list.substr(at, list.find('}', at) - at + 1);
}

class StateDocument : public QuarnProcess {
protected:
    void SetUp() override
    {
        QuarnProcess::SetUp();
        ServerState& s = settings();
        s.g_inverts[1] = 1;    // output 2 inverted: its line is high while it is off
        s.g_usetime[2] = 2;    // trigger 3 pulses output 3 for its own time
        s.g_inTimes[2] = 2500;
        s.g_groups[4] = 2;     // output 5 shares group C with output 3
        s.g_InputPollTime = 100;
        s.g_xbar[5][6] = 1;    // trigger 6 drives outputs 6 and 7 for their own times
        s.g_outTimes[6] = 600000;
        s.g_usetime[7] = 0;    // trigger 8 holds output 8 until it is released
        writeSettings(settingsText(s));
        sim = startSimulator(dir.file("sim"), "0");
        quarn = startQuarn({}, pipe, dir.file("sim"));
        ASSERT_TRUE(waitListening(pipe));
    }

    void TearDown() override
    {
        if (quarn) {
            quarn->signal(SIGTERM);
            EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
        }
    }

    std::string state() const { return roundTrip(pipe, withNul("state")); }

    std::string command(int number) const { return roundTrip(pipe, withNul(std::to_string(number))); }

    const std::string pipe = dir.file("pipe");
    std::unique_ptr<Process> sim;
    std::unique_ptr<Process> quarn;
};

TEST_F(StateDocument, ShowsTheBoardsRealState)
{
    // Inputs 1 and 3 are bits 4 and 0 of the board's input byte.
    ASSERT_TRUE(sim->writeLine("in 0 0x11 100 200 7 9"));
    ASSERT_TRUE(waitUntil([&] { return valueOf(state(), "counters") == "[7,9]"; }, 5s));
    ASSERT_EQ(command(3), withNul("2"));
    ASSERT_EQ(command(5), withNul("-2")) << "group C is held by output 3";

    const std::string document = state();
    SCOPED_TRACE(document);
    EXPECT_EQ(itemOf(document, "outputs", 0),
              R"({"on":false,"line":false,"group":"A","inverted":false,"trigger":null,"time_ms":1000})");
    EXPECT_EQ(itemOf(document, "outputs", 1),
              R"({"on":false,"line":true,"group":"B","inverted":true,"trigger":null,"time_ms":1000})");
    EXPECT_EQ(itemOf(document, "outputs", 2),
              R"({"on":true,"line":true,"group":"C","inverted":false,"trigger":3,"time_ms":1000})");
    EXPECT_EQ(itemOf(document, "outputs", 4),
              R"({"on":false,"line":false,"group":"C","inverted":false,"trigger":null,"time_ms":1000})");
    EXPECT_EQ(valueOf(document, "inputs"), "[true,false,true,false,false]");
    EXPECT_EQ(valueOf(document, "analog_in"), "[100,200]");
    EXPECT_EQ(valueOf(document, "analog_out"), "[0,0]");
    EXPECT_EQ(valueOf(document, "address"), "0");
    EXPECT_EQ(valueOf(document, "poll_ms"), "100");
    EXPECT_EQ(valueOf(document, "client_controls"), "true");
    EXPECT_EQ(itemOf(document, "triggers", 0),
              R"({"mode":"outputs","outputs":[1],"time_ms":1000,"on":false,"left_ms":null})");
    const std::string running = itemOf(document, "triggers", 2);
    EXPECT_EQ(running.substr(0, running.find(",\"left_ms\":")),
              R"({"mode":"trigger","outputs":[3],"time_ms":2500,"on":true)");
    // The board itself: output 3 on and output 2's inverted idle level.
    EXPECT_TRUE(waitForLastOutputs(0b110));

    // The pulse ends: output 3 and group C are free again.
    EXPECT_TRUE(waitUntil([&] { return itemOf(state(), "outputs", 2).find("\"on\":false") != std::string::npos; },
                          6s));
    EXPECT_EQ(itemOf(state(), "outputs", 2),
              R"({"on":false,"line":false,"group":"C","inverted":false,"trigger":null,"time_ms":1000})");
    EXPECT_EQ(command(5), withNul("4"));
}

// Each trigger tells whether it holds outputs and how long until the last of their pulses ends.
TEST_F(StateDocument, TriggersShowWhetherTheyHoldOutputsAndTheTimeLeft)
{
    // Trigger 6 drives output 6 (1 s) and output 7 (10 min) for their own times; trigger 8 holds
    // output 8 until it is released; trigger 3 pulses output 3 for 2.5 s.
    ASSERT_EQ(command(6), withNul("5"));
    ASSERT_EQ(command(8), withNul("7"));
    ASSERT_EQ(command(3), withNul("2"));
    const std::string first = state();
    SCOPED_TRACE(first);
    const auto leftOf = [](const std::string& document, int trigger) {
        const std::string left = valueOf(itemOf(document, "triggers", trigger), "left_ms");
        return left.starts_with("null") ? -1 : std::stoll(left);
    };
    EXPECT_NE(itemOf(first, "triggers", 5).find("\"on\":true"), std::string::npos);
    const long long longest = leftOf(first, 5);
    EXPECT_GT(longest, 1000) << "the time left is the last pulse's, output 7's";
    EXPECT_LE(longest, 600000);
    const long long pulse = leftOf(first, 2);
    EXPECT_GT(pulse, 0);
    EXPECT_LE(pulse, 2500);
    EXPECT_EQ(itemOf(first, "triggers", 7), R"({"mode":"none","outputs":[8],"time_ms":1000,"on":true,"left_ms":null})")
        << "held without a timer";
    EXPECT_EQ(itemOf(first, "triggers", 1),
              R"({"mode":"outputs","outputs":[2],"time_ms":1000,"on":false,"left_ms":null})");

    // Trigger 3's time runs down, then its pulse ends.
    ASSERT_TRUE(waitUntil([&] { return leftOf(state(), 2) < pulse; }, 5s));
    EXPECT_TRUE(waitUntil(
        [&] { return itemOf(state(), "triggers", 2).find(R"("on":false,"left_ms":null)") != std::string::npos; },
        6s));
    // Released, triggers 6 and 8 hold nothing either.
    ASSERT_EQ(command(60), withNul("5"));
    ASSERT_EQ(command(80), withNul("7"));
    const std::string released = state();
    for (int t : {5, 7})
        EXPECT_NE(itemOf(released, "triggers", t).find(R"("on":false,"left_ms":null})"), std::string::npos)
            << released;
}

// Hits counts trigger requests (and unreadable ones); the page's polling with "state" and the
// bridge's "watch" do not count.
TEST_F(StateDocument, HitsCountTriggerRequestsOnly)
{
    // The fixture's probe that waited for the socket connected and left without a request: it
    // counts (as an unreadable request) once its worker has seen it go, which may be later.
    ASSERT_TRUE(waitUntil([&] { return valueOf(state(), "hits") == "1"; }, 5s)) << state();
    const int before = 1;
    for (int i = 0; i < 5; ++i)
        state();
    const int watcher = connectTo(pipe);
    ASSERT_GE(watcher, 0);
    ASSERT_EQ(::send(watcher, "watch", 6, MSG_NOSIGNAL), 6);
    ASSERT_TRUE(receiveMessage(watcher, 5s));
    ::close(watcher);
    EXPECT_EQ(std::stoi(valueOf(state(), "hits")), before);
    command(30);
    command(90);
    EXPECT_EQ(std::stoi(valueOf(state(), "hits")), before + 2);
}

// One document per change at the board, none while nothing changes (the input poll runs at
// 100 ms throughout).
// The document without its logbook: what a change of the board shows.
std::string withoutLogbook(const std::string& document)
{
    return document.substr(0, document.find(",\"logbook\":"));
}

// The next change a watcher is sent: its document, and the record of the command behind it if
// that comes as a document of its own; any other document before a quiet spell is a fault.
std::optional<std::string> nextChange(int watcher)
{
    auto document = receiveMessage(watcher, 5s);
    if (!document)
        return std::nullopt;
    while (const auto record = receiveMessage(watcher, kQuiet)) {
        EXPECT_EQ(withoutLogbook(*record), withoutLogbook(*document)) << "more than one document for one change";
        document = record;
    }
    return document;
}

TEST_F(StateDocument, WatchSendsADocumentAtEachChangeOnly)
{
    const int watcher = connectTo(pipe);
    ASSERT_GE(watcher, 0);
    ASSERT_EQ(::send(watcher, "watch", 6, MSG_NOSIGNAL), 6);
    const auto first = receiveMessage(watcher, 5s);
    ASSERT_TRUE(first && !first->empty());
    EXPECT_EQ(receiveMessage(watcher, kQuiet), std::nullopt) << "a document while nothing changed";

    ASSERT_EQ(command(3), withNul("2"));
    const auto switchedOn = nextChange(watcher);
    ASSERT_TRUE(switchedOn);
    EXPECT_NE(itemOf(*switchedOn, "outputs", 2).find("\"on\":true"), std::string::npos) << *switchedOn;
    EXPECT_NE(switchedOn->find("\"what\":\"trigger 3\",\"outcome\":\"done\""), std::string::npos) << *switchedOn;

    const auto pulseOver = nextChange(watcher);
    ASSERT_TRUE(pulseOver);
    EXPECT_NE(itemOf(*pulseOver, "outputs", 2).find("\"on\":false"), std::string::npos) << *pulseOver;
    EXPECT_NE(pulseOver->find("\"what\":\"end of the pulse of output 3 (trigger 3)\",\"outcome\":\"done\","
                              "\"who\":\"pulse timer\""),
              std::string::npos)
        << *pulseOver;

    ASSERT_TRUE(sim->writeLine("in 0 0x20 0 0 0 0"));
    const auto input = receiveMessage(watcher, 5s);
    ASSERT_TRUE(input);
    EXPECT_EQ(valueOf(*input, "inputs"), "[false,true,false,false,false]") << *input;
    EXPECT_EQ(receiveMessage(watcher, kQuiet), std::nullopt);
    ::close(watcher);
}

}  // namespace
}  // namespace quarn::testing
