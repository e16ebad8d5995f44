// The analog output and counter reset requests of the real programs (quarn offscreen and quarnd,
// each on k8055sim), driven through the socket: what the board is sent, what the state document
// shows, what the settings keep, and the refusals while the board is away or under the
// operator's --no-client-controls.

#include "quarn_process.h"

#include <sys/socket.h>

#include <sstream>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

// Runs the same scenarios against two server binaries, whose differing exit codes after SIGTERM
// come from the parameter table at the end. A test first calls start(), which brings up the
// simulator and then the server, and from there works both ends: requests go in at the socket,
// board events are typed into the simulator. Results are read back from the state document and
// from the simulator's trace of output reports. That trace keeps growing, so a test that awaits a
// request's effect notes its length beforehand, lest an older report pass for the new one.
struct Program {
    const char* name;
    const char* (*binary)();
    int closedCode;
};

// The value of "key" in the document, up to the next comma at its own level.
std::string valueOf(const std::string& document, const std::string& key)
{
    // The quotes and the colon keep a key from matching inside a longer name; the first occurrence
    // counts.
    const std::string marker = "\"" + key + "\":";
    const std::size_t start = document.find(marker);
    if (start == std::string::npos)
        return "<missing " + key + ">";
    std::size_t i = start + marker.size();
    const std::size_t from = i;
    int depth = 0;
    for (; i < document.size(); ++i) {
        const char c = document[i];
        // For "[10,20],..." the '[' makes depth 1, so the inner comma is passed over; the ']' is
        // tested at depth 1, does not stop the loop but brings depth to 0, and the next comma ends
        // the value. A closing bracket met at depth 0 belongs to the enclosing object and ends it
        // too.
        if (c == '[' || c == '{')
            ++depth;
        else if ((c == ']' || c == '}') && depth-- == 0)
            break;
        else if (c == ',' && depth == 0)
            break;
    }
    return document.substr(from, i - from);
}

class BoardWords : public QuarnProcess, public ::testing::WithParamInterface<Program> {
protected:
    // A failed ASSERT in here leaves this function and not the test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void start(const std::vector<std::string>& args = {})
    {
        ServerState& s = settings();
        // Two different non-zero values, so that a swapped or zeroed output shows.
        s.g_anaOuts[0] = 10;
        s.g_anaOuts[1] = 20;
        s.g_InputPollTime = 100;
        writeSettings(settingsText(s));
        // The simulator comes first, so that its board can be there when the server looks for it.
        sim = startSimulator(dir.file("sim"), "0");
        server = std::make_unique<Process>(GetParam().binary(), args, dir.path(), environment(pipe, dir.file("sim")),
                                           dir.file("server.err"));
        ASSERT_TRUE(waitListening(pipe));
    }

    void TearDown() override
    {
        // Null when the test has already stopped the server itself and checked its exit code.
        if (server) {
            server->signal(SIGTERM);
            EXPECT_EQ(server->waitExit(kExitLimit), GetParam().closedCode);
        }
    }

    std::string ask(const std::string& text) const { return request(pipe, text); }
    // The whole state document ("" when there is none).
    std::string state() const
    {
        const int fd = connectTo(pipe);
        if (fd < 0)
            return "";
        ::send(fd, "state", 6, MSG_NOSIGNAL);
        pollfd entry{fd, POLLIN, 0};
        std::string document(1 << 16, '\0');
        // A single recv must hold the whole document, so 65536 bytes is the limit here. A timeout,
        // an error and an end-of-file all end as "".
        const ssize_t got = ::poll(&entry, 1, 10000) > 0 ? ::recv(fd, document.data(), document.size(), 0) : -1;
        ::close(fd);
        document.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return document;
    }
    bool stateShows(const std::string& key, const std::string& value, std::chrono::milliseconds limit = 5s) const
    {
        // Each try opens a new connection and asks for a fresh document.
        return waitUntil([&] { return valueOf(state(), key) == value; }, limit);
    }

    // Every output report the simulator took: address, then the nine bytes.
    std::vector<std::vector<int>> reports() const
    {
        std::vector<std::vector<int>> all;
        std::istringstream trace(readFile(dir.file("trace.txt")));
        for (std::string line; std::getline(trace, line);) {
            std::istringstream fields(line);
            long long micros = 0;
            // The leading time stamp is read apart, so that values[0] is the address.
            fields >> micros;
            std::vector<int> values;
            for (int v; fields >> v;)
                values.push_back(v);
            // Lines without exactly ten numbers are skipped, for instance one that is still being
            // written.
            if (values.size() == 10)
                all.push_back(values);
        }
        return all;
    }
    // Waits until the board has taken a report with `command` and these analog outputs after the
    // first `since` reports.
    bool waitForReport(std::size_t since, int command, int analog1, int analog2) const
    {
        return waitUntil(
            [&] {
                const auto all = reports();
                for (std::size_t k = since; k < all.size(); ++k) {
                    // Index 0 is the address, so the command is byte 1 of the report and the
                    // analog outputs are bytes 3 and 4.
                    if (all[k][2] == command && all[k][4] == analog1 && all[k][5] == analog2)
                        return true;
                }
                return false;
            },
            5s);
    }

    const std::string pipe = dir.file("pipe");
    std::unique_ptr<Process> sim;
    std::unique_ptr<Process> server;
};

TEST_P(BoardWords, SetTheAnalogOutputsAndResetTheCountersAtTheBoard)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(sim->writeLine("counters 0 7 9"));
    ASSERT_TRUE(stateShows("counters", "[7,9]"));
    EXPECT_EQ(valueOf(state(), "analog_out"), "[10,20]");
    EXPECT_EQ(valueOf(state(), "client_controls"), "true");

    std::size_t before = reports().size();
    EXPECT_EQ(ask("analog 1 128"), "0");
    // The 20 matters as much as the 128: a report carries both outputs, so setting one must resend
    // the other unchanged.
    EXPECT_TRUE(waitForReport(before, 5, 128, 20));
    EXPECT_EQ(valueOf(state(), "analog_out"), "[128,20]");
    before = reports().size();
    EXPECT_EQ(ask("analog 2 0"), "0");
    EXPECT_TRUE(waitForReport(before, 5, 128, 0));
    EXPECT_EQ(valueOf(state(), "analog_out"), "[128,0]");

    before = reports().size();
    EXPECT_EQ(ask("reset 2"), "0");
    // Counter 2 is reset by command 4, and the report still carries 128 and 0, so a reset does not
    // disturb the analog outputs.
    EXPECT_TRUE(waitForReport(before, 4, 128, 0));
    EXPECT_TRUE(stateShows("counters", "[7,0]")) << state();
    EXPECT_EQ(ask("reset 1"), "0");
    EXPECT_TRUE(stateShows("counters", "[0,0]")) << state();

    // Nothing malformed reaches the board, and nothing it names changes.
    std::this_thread::sleep_for(300ms);
    // Counted after the pause, so that a late report of the resets above is not blamed on the
    // malformed requests.
    before = reports().size();
    // Both counters stand at 0 by now; without new values a stray reset would go unseen.
    ASSERT_TRUE(sim->writeLine("counters 0 3 4"));
    ASSERT_TRUE(stateShows("counters", "[3,4]"));
    // Covers values just out of range, outputs and counters that do not exist, signs, doubled and
    // trailing blanks, a capital letter, and missing or surplus words.
    for (const char* malformed : {"analog 1 256", "analog 3 5", "analog 1  5", "analog 1 -5", "analog 1 +5",
                                  "analog 1", "reset 0", "reset 3", "reset 1 ", "Reset 1", "analog 1 5 5"}) {
        EXPECT_EQ(ask(malformed), "-1") << malformed;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports().size(), before) << "a malformed request reached the board";
    const std::string after = state();
    EXPECT_EQ(valueOf(after, "analog_out"), "[128,0]");
    EXPECT_EQ(valueOf(after, "counters"), "[3,4]");

    // The window program's close saves the settings: the values set by a client are kept.
    if (std::string(GetParam().name) == "quarn") {
        // Stopped here and not in TearDown, because the file is read once the program has exited.
        server->signal(SIGTERM);
        EXPECT_EQ(server->waitExit(kExitLimit), GetParam().closedCode);
        server.reset();
        std::istringstream saved(readFile(dir.file("quarn.ini")));
        std::vector<std::string> lines;
        for (std::string line; std::getline(saved, line);)
            lines.push_back(line.substr(0, line.find('\r')));
        // Must stop the test on failure, as the last two lines are indexed next.
        ASSERT_EQ(lines.size(), 108u);
        EXPECT_EQ(lines[106], "128");
        EXPECT_EQ(lines[107], "0");
    }
}

TEST_P(BoardWords, WhileTheBoardIsAwayNothingIsDone)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(sim->writeLine("unplug 0"));
    // Until the server has noticed the loss, a request could still be accepted.
    ASSERT_TRUE(waitUntil([&] { return state().find("\"connected\":false") != std::string::npos; }, 5s));
    const std::size_t before = reports().size();
    EXPECT_EQ(ask("analog 1 99"), "-4");
    EXPECT_EQ(ask("reset 1"), "-4");
    EXPECT_EQ(valueOf(state(), "analog_out"), "[10,20]");

    ASSERT_TRUE(sim->writeLine("plug 0"));
    ASSERT_TRUE(waitUntil([&] { return state().find("\"connected\":true") != std::string::npos; }, 5s));
    // The board comes back with the values it had: the refused ones were never kept.
    EXPECT_TRUE(waitForReport(before, 5, 10, 20));
    // Scans the whole trace, so it has to run before the accepted "analog 1 99" below puts a real
    // 99 there. Command 3 is what "reset 1" would have sent.
    for (const auto& report : reports())
        EXPECT_TRUE(report[4] != 99 && report[2] != 3) << "a refused request reached the board";
    EXPECT_EQ(valueOf(state(), "analog_out"), "[10,20]");
    EXPECT_EQ(ask("analog 1 99"), "0") << "the board is back";
}

TEST_P(BoardWords, TheOperatorCanRefuseThemAndTriggersStillWork)
{
    ASSERT_NO_FATAL_FAILURE(start({"--no-client-controls"}));
    ASSERT_TRUE(sim->writeLine("counters 0 7 9"));
    ASSERT_TRUE(stateShows("counters", "[7,9]"));
    EXPECT_EQ(valueOf(state(), "client_controls"), "false");
    EXPECT_EQ(ask("analog 1 99"), "-5");
    EXPECT_EQ(ask("reset 1"), "-5");
    // The form is checked before the permission: 300 is out of range, so the answer is -1 and not
    // -5.
    EXPECT_EQ(ask("analog 1 300"), "-1") << "a malformed request is still malformed";
    EXPECT_EQ(ask("1"), "0");
    // Waiting for the trigger's report also gives a wrongly forwarded request time to appear in
    // the trace.
    ASSERT_TRUE(waitForLastOutputs(0x01));
    const std::string document = state();
    EXPECT_EQ(valueOf(document, "analog_out"), "[10,20]");
    EXPECT_EQ(valueOf(document, "counters"), "[7,9]");
    for (const auto& report : reports())
        EXPECT_TRUE(report[4] != 99 && report[2] != 3) << "a refused request reached the board";
}

// The last argument names the runs after the program instead of by index.
INSTANTIATE_TEST_SUITE_P(Programs, BoardWords,
                         ::testing::Values(Program{"quarnd", quarndBinary, 0}, Program{"quarn", quarnBinary, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::testing
