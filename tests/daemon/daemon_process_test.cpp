// The built quarnd run as a process on k8055sim: start-up and its log, a request, the close on a
// signal (exit 0, last report all zero, settings untouched), no board, one server per board and
// per socket, the service manager's notifications, and a board unplugged and plugged back.

#include "quarn_process.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kNoBoard = 3;
constexpr int kHeldElsewhere = 4;
constexpr int kBoardBusy = 7;

class QuarndProcess : public QuarnProcess {
protected:
    std::unique_ptr<Process> startQuarnd(const std::vector<std::string>& args, const std::string& pipe,
                                         const std::string& simDir = "", const std::string& name = "quarnd",
                                         std::vector<std::string> extraEnvironment = {})
    {
        std::vector<std::string> env = environment(pipe, simDir);
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        return std::make_unique<Process>(quarndBinary(), args, dir.path(), env, dir.file(name + ".err"));
    }

    std::string log(const std::string& name = "quarnd") const { return readFile(dir.file(name + ".err")); }
    static bool contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    // Every output report the simulator has taken since line `from` of its trace.
    std::vector<std::vector<int>> reportsSince(size_t from) const
    {
        std::istringstream trace(readFile(dir.file("trace.txt")));
        std::vector<std::vector<int>> reports;
        size_t index = 0;
        for (std::string line; std::getline(trace, line); ++index) {
            if (index < from || line.empty())
                continue;
            std::istringstream fields(line);
            std::vector<int> values;
            for (long long v; fields >> v;)
                values.push_back(static_cast<int>(v));
            values.erase(values.begin());  // the time
            reports.push_back(values);
        }
        return reports;
    }
    size_t traceLines() const { return reportsSince(0).size(); }
};

// SIGTERM and SIGINT close as the window's EXIT does, without saving: the file stays as the
// operator wrote it, even in a form the server never writes.
class QuarndSignal : public QuarndProcess, public ::testing::WithParamInterface<int> {};

TEST_P(QuarndSignal, ClosesWithEveryOutputOffLeavesTheSettingsAloneAndExitsZero)
{
    for (int o = 0; o < 8; ++o)
        settings().g_outTimes[o] = 600000;
    settings().g_inverts[6] = 1;
    settings().g_anaOuts[0] = 99;
    writeLooseSettings();
    const std::string written = readFile(dir.file("quarn.ini"));
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    auto quarnd = startQuarnd({}, pipe, dir.file("sim"));
    ASSERT_TRUE(waitListening(pipe));
    // The socket takes connections a moment before the line is written.
    EXPECT_TRUE(waitUntil(
        [&] { return contains(log(), "<6>started: board at address 0, socket " + pipe + ", settings quarn.ini"); },
        kStartLimit))
        << log();

    EXPECT_EQ(request(pipe, "1"), "0");
    EXPECT_EQ(request(pipe, "3"), "2");
    ASSERT_TRUE(waitForLastOutputs(0x01 | 0x04 | 0x40));  // two pulses, the inverted output at rest
    EXPECT_EQ(lastBoardReport()[4], 99);
    EXPECT_TRUE(std::filesystem::exists(dir.file("CARD0-INS.txt")));

    quarnd->signal(GetParam());
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
    const std::vector<int> last = settledLastReport();
    ASSERT_EQ(last.size(), 10u);
    EXPECT_EQ(last, (std::vector<int>{0, 0, 5, 0, 0, 0, 0, 0, 16, 16}));
    EXPECT_EQ(readFile(dir.file("quarn.ini")), written);
    EXPECT_FALSE(std::filesystem::exists(pipe + ".lock"));
    EXPECT_TRUE(contains(log(), "<6>closed")) << log();
    // No line per request.
    EXPECT_FALSE(contains(log(), "request")) << log();
}

INSTANTIATE_TEST_SUITE_P(Signals, QuarndSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(QuarndProcess, NoBoardSaysWhereItLookedAndExitsNonZero)
{
    writeSettings(settingsText(settings()));
    std::filesystem::create_directory(dir.file("empty"));
    auto sim = startSimulator(dir.file("sim"), "1,3");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string simDir;
        std::string message;
    };
    const Case cases[] = {
        {"k8055sim folder without boards", {}, dir.file("empty"), "<3>no K8055 board found at addresses 0 to 3"},
        {"no simulated address", {"--simulate="}, "", "<3>no K8055 board found at addresses 0 to 3"},
        {"no board at the address asked for", {"--address", "2"}, dir.file("sim"),
         "<3>no K8055 board found at address 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto quarnd = startQuarnd(c.args, dir.file("pipe"), c.simDir);
        EXPECT_EQ(quarnd->waitExit(kExitLimit), kNoBoard);
        EXPECT_TRUE(contains(log(), c.message)) << log();
        EXPECT_FALSE(std::filesystem::exists(dir.file("pipe")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("pipe.lock")));  // a refused start leaves no lock file
    }
}

TEST_F(QuarndProcess, OneServerPerBoardEachWithItsSocketAndSettings)
{
    auto sim = startSimulator(dir.file("sim"), "1,3");
    struct Instance {
        int address;
        std::unique_ptr<Process> process;
    };
    std::vector<Instance> instances;
    for (int address : {1, 3}) {
        const std::string folder = dir.file("board" + std::to_string(address));
        std::filesystem::create_directory(folder);
        ServerState own;
        applyFactorySettings(own);
        own.g_LogfilePath.set(folder);
        own.g_inverts[address] = 1;  // each board shows whose settings it got
        std::ofstream(folder + "/own.ini", std::ios::binary) << settingsText(own);
        instances.push_back({address,
                             startQuarnd({"--address", std::to_string(address), "--settings", folder + "/own.ini"},
                                         folder + "/pipe", dir.file("sim"), "quarnd" + std::to_string(address))});
    }
    for (const Instance& instance : instances) {
        const std::string folder = dir.file("board" + std::to_string(instance.address));
        ASSERT_TRUE(waitListening(folder + "/pipe"));
        EXPECT_EQ(request(folder + "/pipe", "1"), "0");
        EXPECT_TRUE(std::filesystem::exists(folder + "/CARD" + std::to_string(instance.address) + "-INS.txt"));
    }
    // Each board: output 1 pulsing and its own inverted output at rest.
    for (const Instance& instance : instances) {
        const int expected = 0x01 | (1 << instance.address);
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const auto& report : reportsSince(0)) {
                    if (report[0] == instance.address && report[3] == expected)
                        return true;
                }
                return false;
            },
            5s))
            << "board " << instance.address;
    }
    for (Instance& instance : instances) {
        instance.process->signal(SIGTERM);
        EXPECT_EQ(instance.process->waitExit(kExitLimit), 0);
    }
}

// A board that another server holds is there, not absent: the start ends with the code the
// service retries (no plug event comes for it), and a start after the holder let go takes it.
TEST_F(QuarndProcess, BoardHeldByAnotherServerEndsWithTheRetriedCodeAndIsTakenOnceLetGo)
{
    writeSettings(settingsText(settings()));
    auto sim = startSimulator(dir.file("sim"), "0");
    auto holder = startQuarnd({}, dir.file("holder-pipe"), dir.file("sim"), "holder");
    ASSERT_TRUE(waitListening(dir.file("holder-pipe")));
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--address", "0"}}) {
        SCOPED_TRACE(args.empty() ? "lowest present" : "--address 0");
        auto second = startQuarnd(args, dir.file("pipe"), dir.file("sim"), "second");
        EXPECT_EQ(second->waitExit(kExitLimit), kBoardBusy);
        EXPECT_TRUE(contains(log("second"), "<3>K8055 board at address 0 present but cannot be opened: in use by"))
            << log("second");
        EXPECT_FALSE(std::filesystem::exists(dir.file("pipe")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("pipe.lock")));
    }
    holder->signal(SIGTERM);
    ASSERT_EQ(holder->waitExit(kExitLimit), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("holder-pipe.lock")));  // nor does a close
    auto retried = startQuarnd({}, dir.file("pipe"), dir.file("sim"), "retried");
    ASSERT_TRUE(waitListening(dir.file("pipe"))) << log("retried");
    EXPECT_EQ(request(dir.file("pipe"), "1"), "0");
    retried->signal(SIGTERM);
    EXPECT_EQ(retried->waitExit(kExitLimit), 0);
}

TEST_F(QuarndProcess, SecondServerOnTheSameSocketIsRefusedAndTheFirstServesOn)
{
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    auto first = startQuarnd({"--simulate"}, pipe);
    ASSERT_TRUE(waitListening(pipe));
    auto second = startQuarnd({"--simulate"}, pipe, "", "second");
    EXPECT_EQ(second->waitExit(kExitLimit), kHeldElsewhere);
    EXPECT_TRUE(contains(log("second"), "<3>another server uses the request socket " + pipe)) << log("second");
    EXPECT_EQ(request(pipe, "2"), "1");
    first->signal(SIGTERM);
    EXPECT_EQ(first->waitExit(kExitLimit), 0);
}

TEST_F(QuarndProcess, SettingsThatCannotBeUsedAreNamedWithTheLineAndTheFactorySettingsServe)
{
    std::string text = settingsText(settings());
    // Line 40 is a matrix cell.
    size_t start = 0;
    for (int line = 1; line < 40; ++line)
        start = text.find("\r\n", start) + 2;
    text.replace(start, text.find("\r\n", start) - start, "x1");
    writeSettings(text);
    struct Case {
        const char* what;
        std::string file;
        std::string message;
    };
    const Case cases[] = {
        {"malformed", "quarn.ini", "<4>settings: quarn.ini, line 40: \"x1\" is not a whole number"},
        {"missing", dir.file("none.ini"), "<4>settings: " + dir.file("none.ini") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pipe = dir.file("pipe");
        auto quarnd = startQuarnd({"--simulate", "--settings", c.file}, pipe);
        ASSERT_TRUE(waitListening(pipe));
        EXPECT_EQ(request(pipe, "4"), "3");  // the factory matrix: trigger 4 drives output 4
        quarnd->signal(SIGTERM);
        EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
        EXPECT_TRUE(contains(log(), c.message)) << log();
    }
    EXPECT_EQ(readFile(dir.file("quarn.ini")), text);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.ini")));
}

TEST_F(QuarndProcess, ARestartAppliesTheEditedSettings)
{
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    for (int inverted : {2, 5}) {
        SCOPED_TRACE(inverted);
        settings().g_inverts[inverted] = 1;
        settings().g_inverts[2] = inverted == 2 ? 1 : 0;
        writeSettings(settingsText(settings()));
        auto quarnd = startQuarnd({}, pipe, dir.file("sim"));
        ASSERT_TRUE(waitListening(pipe));
        EXPECT_TRUE(waitForLastOutputs(1 << inverted));
        quarnd->signal(SIGTERM);
        EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
    }
}

// A datagram socket in the test's folder that stands for the service manager.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }

    // The next notification, or "" when none came within `limit`.
    std::string next(std::chrono::milliseconds limit)
    {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
            return "";
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    }
    // Notifications until one holds `part`; all of them, that one last ("" when it never came).
    std::vector<std::string> until(const std::string& part, std::chrono::milliseconds limit)
    {
        std::vector<std::string> seen;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const std::string message =
                next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (message.empty())
                break;
            seen.push_back(message);
            if (message.find(part) != std::string::npos)
                return seen;
        }
        seen.push_back("");
        return seen;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(QuarndProcess, TellsTheServiceManagerReadyAliveAndStopping)
{
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    auto sim = startSimulator(dir.file("sim"), "2");
    auto quarnd = startQuarnd({}, pipe, dir.file("sim"), "quarnd",
                              {"NOTIFY_SOCKET=" + dir.file("notify"), "WATCHDOG_USEC=400000"});

    const auto untilReady = manager.until("READY=1", kStartLimit);
    ASSERT_FALSE(untilReady.back().empty());
    // Ready means served: a request made the moment the notification arrives gets its answer.
    EXPECT_EQ(request(pipe, "1"), "0");
    EXPECT_TRUE(contains(untilReady.back(), "STATUS=board 2, 0 requests served")) << untilReady.back();
    for (const auto& message : untilReady)
        EXPECT_FALSE(contains(message, "WATCHDOG=1")) << "before ready: " << message;

    const auto untilStatus = manager.until("STATUS=board 2, 1 requests served", 5s);
    EXPECT_FALSE(untilStatus.back().empty());
    // Kept alive well within the period it was given (400 ms).
    int keptAlive = 0;
    const auto watchStart = Clock::now();
    while (keptAlive < 5 && Clock::now() - watchStart < 10s)
        keptAlive += contains(manager.next(1s), "WATCHDOG=1") ? 1 : 0;
    EXPECT_EQ(keptAlive, 5);

    quarnd->signal(SIGTERM);
    const auto untilStopping = manager.until("STOPPING=1", kExitLimit);
    EXPECT_FALSE(untilStopping.back().empty());
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
    EXPECT_EQ(settledLastReport()[3], 0);
}

// Without a watchdog nothing asks for keep-alives, yet the manager still learns the count.
TEST_F(QuarndProcess, WithoutAWatchdogTheStatusStillFollowsTheRequestsAndNoKeepAliveIsSent)
{
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    auto quarnd = startQuarnd({"--simulate"}, pipe, "", "quarnd", {"NOTIFY_SOCKET=" + dir.file("notify")});

    auto seen = manager.until("READY=1", kStartLimit);
    ASSERT_FALSE(seen.back().empty());
    EXPECT_EQ(request(pipe, "9"), "-1");
    EXPECT_EQ(request(pipe, "9"), "-1");
    const auto untilStatus = manager.until("STATUS=board 0, 2 requests served", 5s);
    EXPECT_FALSE(untilStatus.back().empty());
    seen.insert(seen.end(), untilStatus.begin(), untilStatus.end());
    const auto later = manager.until("WATCHDOG=1", 1500ms);
    seen.insert(seen.end(), later.begin(), later.end());
    for (const auto& message : seen)
        EXPECT_FALSE(contains(message, "WATCHDOG=1")) << message;

    quarnd->signal(SIGTERM);
    EXPECT_FALSE(manager.until("STOPPING=1", kExitLimit).back().empty());
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
}

TEST_F(QuarndProcess, RunsTheSameWithoutAServiceManager)
{
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    auto quarnd = startQuarnd({"--simulate"}, pipe, "", "quarnd",
                              {"NOTIFY_SOCKET=" + dir.file("nobody-listens"), "WATCHDOG_USEC=100000"});
    ASSERT_TRUE(waitListening(pipe));
    EXPECT_EQ(request(pipe, "1"), "0");
    quarnd->signal(SIGTERM);
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
}

// Both programs find a board that drops off and comes back.
struct Program {
    const char* name;
    const char* (*binary)();
    int closedCode;
};

class BoardComesBack : public QuarndProcess, public ::testing::WithParamInterface<Program> {};

TEST_P(BoardComesBack, WithTheOutputImageWithinOneSecondAndNothingOnThatShouldBeOff)
{
    settings().g_outTimes[0] = 600000;  // still on when the board comes back
    settings().g_outTimes[1] = 800;     // ends while the board is away
    settings().g_inverts[3] = 1;        // on at rest
    settings().g_anaOuts[0] = 77;
    settings().g_anaOuts[1] = 5;
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    auto server = std::make_unique<Process>(GetParam().binary(), std::vector<std::string>{}, dir.path(),
                                            environment(pipe, dir.file("sim")), dir.file("server.err"));
    ASSERT_TRUE(waitListening(pipe));
    ASSERT_TRUE(waitForLastOutputs(0x08));
    EXPECT_EQ(request(pipe, "1"), "0");
    EXPECT_EQ(request(pipe, "2"), "1");
    ASSERT_TRUE(waitForLastOutputs(0x01 | 0x02 | 0x08));

    ASSERT_TRUE(sim->writeLine("unplug 0"));
    std::this_thread::sleep_for(200ms);
    // A command while the board is away is refused and never carried out later.
    EXPECT_TRUE(waitUntil([&] { return request(pipe, "5") == "-4"; }, 5s));
    std::this_thread::sleep_for(2000ms);  // output 2's pulse ends meanwhile (0.8 s)
    const size_t before = traceLines();
    ASSERT_TRUE(sim->writeLine("plug 0"));
    const auto plugged = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return traceLines() > before; }, 5s));
    EXPECT_LT(Clock::now() - plugged, 1s);
    ASSERT_TRUE(waitUntil([&] { return traceLines() >= before + 3; }, 5s));
    // What start-up sends, in its order: both counters' debounce settings, then the image.
    const auto back = reportsSince(before);
    std::vector<int> commands;
    for (size_t i = 0; i < 3; ++i)
        commands.push_back(back[i][2]);
    EXPECT_EQ(commands, (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(back[2], (std::vector<int>{0, 0, 5, 0x01 | 0x08, 77, 5, 0, 0, 16, 16}));

    // Settled: nothing on but output 1 (pulsing) and output 4 (inverted at rest).
    std::this_thread::sleep_for(1s);
    for (const auto& report : reportsSince(before))
        EXPECT_EQ(report[3] & ~(0x01 | 0x08), 0) << "outputs " << report[3];
    EXPECT_EQ(request(pipe, "3"), "2");
    EXPECT_TRUE(waitForLastOutputs(0x01 | 0x04 | 0x08));

    server->signal(SIGTERM);
    EXPECT_EQ(server->waitExit(kExitLimit), GetParam().closedCode);
    EXPECT_EQ(settledLastReport()[3], 0);

    // One line each way, however often the server tried while the board was away.
    if (std::string(GetParam().name) == "quarnd") {
        const std::string log = readFile(dir.file("server.err"));
        const auto count = [&log](const std::string& text) {
            size_t n = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count("<6>K8055 board found at address 0"), 1u) << log;
        EXPECT_EQ(count("<4>K8055 board at address 0 unplugged"), 1u) << log;
        EXPECT_EQ(count("<6>K8055 board at address 0 back"), 1u) << log;
        EXPECT_EQ(count("K8055 board"), 3u) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, BoardComesBack,
                         ::testing::Values(Program{"quarnd", quarndBinary, 0}, Program{"quarn", quarnBinary, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::testing

namespace quarn::testing {
namespace {

// The whole state document, read to the server's end of the reply.
std::string stateOf(const std::string& pipe)
{
    const int fd = connectTo(pipe);
    if (fd < 0)
        return "";
    ::send(fd, "state", 6, MSG_NOSIGNAL);
    std::string document;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        document.append(buffer, static_cast<size_t>(got));
        if (document.back() == '\0' || document.back() == '}')
            break;
    }
    ::close(fd);
    return document;
}

// The names file beside the settings reaches the state document; a bad line is logged with the
// file and its line and left out, and the server serves on with the others.
TEST_F(QuarndProcess, NamesBesideTheSettingsReachTheStateDocumentAndABadLineIsNamed)
{
    writeSettings(settingsText(settings()));
    std::ofstream(dir.file("names.ini"), std::ios::binary) << "output.3 = Pump \"P1\"\n"
                                                            << "output.4 = <b>bold</b>\n"
                                                            << "trigger.8 = Garden & yard\n";
    const std::string pipe = dir.file("pipe");
    auto quarnd = startQuarnd({"--simulate", "--settings", dir.file("quarn.ini")}, pipe);
    ASSERT_TRUE(waitListening(pipe));
    const std::string document = stateOf(pipe);
    EXPECT_TRUE(contains(document, R"("names":{"outputs":[null,null,"Pump \"P1\"",null,null,null,null,null],)"))
        << document;
    EXPECT_TRUE(contains(document, R"("triggers":[null,null,null,null,null,null,null,"Garden \u0026 yard"]})"))
        << document;
    EXPECT_EQ(request(pipe, "4"), "3");
    quarnd->signal(SIGTERM);
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
    EXPECT_TRUE(contains(log(), "<4>names: " + dir.file("names.ini") +
                                    ", line 2: the name holds markup (< or >); the line is left out"))
        << log();
}

}  // namespace
}  // namespace quarn::testing

namespace quarn::testing {
namespace {

// The local rules on k8055sim, the trace as the judge: each kind of event and action carried out
// through the engine as for a client, each firing logged and in the state document.
class QuarndRules : public QuarndProcess {
protected:
    // The bits of the digital outputs in each report after line `from`, as a list of bytes.
    std::vector<int> outputsSince(size_t from) const
    {
        std::vector<int> outputs;
        for (const std::vector<int>& report : reportsSince(from))
            if (report.size() >= 5)
                outputs.push_back(report[3]);
        return outputs;
    }
    bool waitForReport(size_t from, const std::function<bool(const std::vector<int>&)>& match) const
    {
        return waitUntil(
            [&] {
                for (const std::vector<int>& report : reportsSince(from))
                    if (report.size() >= 6 && match(report))
                        return true;
                return false;
            },
            std::chrono::seconds(5));
    }
    void writeRules(const std::string& text) const { std::ofstream(dir.file("rules.conf"), std::ios::binary) << text; }
};

TEST_F(QuarndRules, EachEventAndActionKindActsOnTheBoardAndIsLoggedAndShown)
{
    settings().g_InputPollTime = 100;
    settings().g_usetime[1] = 0;     // trigger 2 stays on until released
    settings().g_outTimes[4] = 100;  // trigger 5's output pulses briefly
    writeSettings(settingsText(settings()));
    writeRules("door: when input 1 rises do pulse trigger 3\n"
               "dark: when input 2 falls do release trigger 2\n"
               "held: when input 3 on for 300ms do pulse trigger 2\n"
               "hot: when analog 1 above 200 hysteresis 10 do set analog 1 to 99\n"
               "full: when counter 1 reaches 5 do reset counter 1\n"
               "beat: when every 700ms do pulse trigger 5\n");
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    ASSERT_TRUE(sim->writeLine("in 0 0x20 0 0 0 0"));  // input 2 on from the start
    auto quarnd = startQuarnd({"--rules", "rules.conf"}, pipe, dir.file("sim"));
    ASSERT_TRUE(waitListening(pipe));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the poll's ground

    size_t from = traceLines();
    ASSERT_TRUE(sim->writeLine("in 0 0x30 0 0 0 0"));  // input 1 rises
    EXPECT_TRUE(waitForReport(from, [](const std::vector<int>& r) { return r[3] & 0x04; })) << "trigger 3 pulsed";

    EXPECT_EQ(request(pipe, "2"), "1");
    EXPECT_TRUE(waitForReport(from, [](const std::vector<int>& r) { return r[3] & 0x02; }));
    from = traceLines();
    ASSERT_TRUE(sim->writeLine("in 0 0x10 0 0 0 0"));  // input 2 falls
    EXPECT_TRUE(waitForReport(from, [](const std::vector<int>& r) { return !(r[3] & 0x02); })) << "trigger 2 released";

    from = traceLines();
    const auto onSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim->writeLine("in 0 0x11 0 0 0 0"));  // input 3 on, and stays on
    EXPECT_TRUE(waitForReport(from, [](const std::vector<int>& r) { return r[3] & 0x02; })) << "trigger 2 pulsed";
    EXPECT_GE(std::chrono::steady_clock::now() - onSince, std::chrono::milliseconds(300));

    from = traceLines();
    ASSERT_TRUE(sim->writeLine("in 0 0x11 210 0 0 0"));  // analog 1 above 200
    EXPECT_TRUE(waitForReport(from, [](const std::vector<int>& r) { return r[4] == 99; })) << "analog 1 set";

    ASSERT_TRUE(sim->writeLine("in 0 0x11 210 0 5 0"));  // counter 1 reaches 5
    EXPECT_TRUE(waitUntil([&] { return contains(log(), "rule full (line 5): reset counter 1: done"); }, 5s)) << log();

    // Every 700 ms: output 5 pulses again and again.
    EXPECT_TRUE(waitUntil(
        [&] {
            int rises = 0;
            int before = 0;
            for (int outputs : outputsSince(0)) {
                rises += (outputs & 0x10) && !(before & 0x10);
                before = outputs;
            }
            return rises >= 2;
        },
        5s));

    const std::string document = stateOf(pipe);
    for (const char* rule : {"door", "dark", "held", "hot", "full", "beat"}) {
        SCOPED_TRACE(rule);
        EXPECT_TRUE(contains(document, std::string("{\"name\":\"") + rule + "\",")) << document;
    }
    EXPECT_TRUE(contains(document, R"({"name":"door","line":1,"do":"pulse trigger 3","fired":1,)")) << document;
    EXPECT_TRUE(contains(document, R"("outcome":"done"})")) << document;
    quarnd->signal(SIGTERM);
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
    const std::string text = log();
    for (const char* line : {"<6>rules: 6 from rules.conf", "<6>rule door (line 1): pulse trigger 3: done",
                             "<6>rule dark (line 2): release trigger 2: done", "<6>rule held (line 3): pulse trigger 2: done",
                             "<6>rule hot (line 4): set analog 1 to 99: done"})
        EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
}

// The operator's refusal of client controls holds for the rules: the refused action is logged and
// shown, and never carried out later.
TEST_F(QuarndRules, ARefusedActionIsLoggedAndShownAndNeverDoneLater)
{
    settings().g_InputPollTime = 100;
    writeSettings(settingsText(settings()));
    writeRules("hot: when analog 1 above 200 do set analog 1 to 99\n");
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    auto quarnd = startQuarnd({"--rules", "rules.conf", "--no-client-controls"}, pipe, dir.file("sim"));
    ASSERT_TRUE(waitListening(pipe));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const size_t from = traceLines();
    ASSERT_TRUE(sim->writeLine("in 0 0 210 0 0 0"));
    EXPECT_TRUE(waitUntil(
        [&] { return contains(log(), "rule hot (line 1): set analog 1 to 99: refused: the operator refuses client controls"); },
        5s))
        << log();
    EXPECT_TRUE(contains(stateOf(pipe), R"("fired":1,)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (const std::vector<int>& report : reportsSince(from))
        EXPECT_NE(report.size() >= 5 ? report[4] : 0, 99);
    quarnd->signal(SIGTERM);
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
}

// A bad rules file stops the start with the file, the line and the reason, before the board is
// touched; --no-rules starts without them.
TEST_F(QuarndRules, ABadRulesFileStopsTheStartAndNoRulesStartsWithout)
{
    writeSettings(settingsText(settings()));
    writeRules("door: when input 1 rises do pulse trigger 3\nbad: when input 9 rises do pulse trigger 1\n");
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    auto refused = startQuarnd({"--rules", "rules.conf"}, pipe, dir.file("sim"));
    EXPECT_EQ(refused->waitExit(kExitLimit), 8);
    EXPECT_TRUE(contains(log(), "<3>rules: rules.conf, line 2: the input must be 1 to 5, not \"9\"; not started "
                                "(fix the file, or start with --no-rules)"))
        << log();
    EXPECT_EQ(traceLines(), 0u) << "the board was touched";

    auto quarnd = startQuarnd({"--rules", "rules.conf", "--no-rules"}, pipe, dir.file("sim"), "without");
    ASSERT_TRUE(waitListening(pipe));
    EXPECT_FALSE(contains(stateOf(pipe), "\"rules\":"));
    quarnd->signal(SIGTERM);
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
    EXPECT_TRUE(contains(log("without"), "<6>rules: none (--no-rules)")) << log("without");
}

// SIGHUP rereads the file: the new rule fires and the old one no longer does, an output a rule
// switched on stays on through the reread, and a bad file keeps the rules in use with the file,
// the line and the reason in the log.
TEST_F(QuarndRules, HangUpRereadsTheFileAndABadOneKeepsTheRulesInUse)
{
    settings().g_InputPollTime = 100;
    settings().g_usetime[2] = 0;  // triggers 3 and 4 stay on until released
    settings().g_usetime[3] = 0;
    writeSettings(settingsText(settings()));
    writeRules("door: when input 1 rises do pulse trigger 3\n");
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    auto quarnd = startQuarnd({"--rules", "rules.conf"}, pipe, dir.file("sim"));
    ASSERT_TRUE(waitListening(pipe));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the poll's ground
    ASSERT_TRUE(sim->writeLine("in 0 0x10 0 0 0 0"));  // input 1 rises
    ASSERT_TRUE(waitForReport(0, [](const std::vector<int>& r) { return r[3] & 0x04; })) << "trigger 3 on";

    writeRules("# the door now rings\nbell: when input 2 rises do pulse trigger 4 holdoff 10ms\n");
    size_t from = traceLines();
    quarnd->signal(SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return contains(log(), "<6>rules: 1 from rules.conf (reread)"); }, 5s)) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the new rules' ground
    EXPECT_EQ(traceLines(), from) << "the reread wrote to the board";
    ASSERT_TRUE(sim->writeLine("in 0 0 0 0 0 0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(sim->writeLine("in 0 0x10 0 0 0 0"));  // input 1 rises: the old rule is gone
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(sim->writeLine("in 0 0x30 0 0 0 0"));  // input 2 rises
    EXPECT_TRUE(waitForReport(from, [](const std::vector<int>& r) { return r[3] & 0x08; })) << "trigger 4 on";
    for (int outputs : outputsSince(from))
        EXPECT_EQ(outputs & 0x04, 0x04) << "output 3 left its state";
    std::string document = stateOf(pipe);
    EXPECT_TRUE(contains(document, R"("rules":[{"name":"bell","line":2,"do":"pulse trigger 4","fired":1,)")) << document;
    EXPECT_FALSE(contains(document, "door")) << document;

    // A bad file: the log says why, and the bell rings on.
    writeRules("bell: when input 2 rises do pulse trigger 4 holdoff 10ms\nbad: when input 9 rises do pulse trigger 1\n");
    quarnd->signal(SIGHUP);
    ASSERT_TRUE(waitUntil(
        [&] {
            return contains(log(), "<3>rules: rules.conf, line 2: the input must be 1 to 5, not \"9\"; the rules in use "
                                   "are kept");
        },
        5s))
        << log();
    EXPECT_EQ(request(pipe, "40"), "3");  // release trigger 4
    ASSERT_TRUE(sim->writeLine("in 0 0x10 0 0 0 0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    from = traceLines();
    ASSERT_TRUE(sim->writeLine("in 0 0x30 0 0 0 0"));
    EXPECT_TRUE(waitForReport(from, [](const std::vector<int>& r) { return r[3] & 0x08; })) << "trigger 4 on again";
    EXPECT_TRUE(waitUntil([&] { return contains(stateOf(pipe), R"("name":"bell","line":2,"do":"pulse trigger 4","fired":2,)"); },
                          5s));

    quarnd->signal(SIGTERM);
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
    const std::string text = log();
    EXPECT_TRUE(contains(text, "<6>rule door (line 1): pulse trigger 3: done")) << text;
    EXPECT_TRUE(contains(text, "<6>rule bell (line 2): pulse trigger 4: done")) << text;
    size_t doors = 0;
    for (size_t at = text.find("rule door"); at != std::string::npos; at = text.find("rule door", at + 1))
        ++doors;
    EXPECT_EQ(doors, 1u) << text;
}

// The window program runs the same rules on k8055sim, the trace as the judge; a bad rules file
// stops its start before the board is touched (exit 5), with the file, the line and the reason.
TEST_F(QuarndRules, TheWindowRunsTheSameRulesAndABadFileStopsItsStart)
{
    settings().g_InputPollTime = 100;
    writeSettings(settingsText(settings()));
    writeRules("door: when input 1 rises do pulse trigger 3\nbad: when input 9 rises do pulse trigger 1\n");
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    auto refused = startQuarn({"--rules", "rules.conf"}, pipe, dir.file("sim"), "refused");
    EXPECT_EQ(refused->waitExit(kExitLimit), 5);
    EXPECT_TRUE(contains(log("refused"), "rules: rules.conf, line 2: the input must be 1 to 5, not \"9\""))
        << log("refused");
    EXPECT_EQ(traceLines(), 0u) << "the board was touched";

    writeRules("door: when input 1 rises do pulse trigger 3\n");
    auto window = startQuarn({"--rules", "rules.conf"}, pipe, dir.file("sim"));
    ASSERT_TRUE(waitListening(pipe));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the poll's ground
    const size_t from = traceLines();
    ASSERT_TRUE(sim->writeLine("in 0 0x10 0 0 0 0"));  // input 1 rises
    EXPECT_TRUE(waitForReport(from, [](const std::vector<int>& r) { return r[3] & 0x04; })) << "trigger 3 pulsed";
    EXPECT_TRUE(waitUntil([&] { return contains(log("quarn"), "quarn: rule door (line 1): pulse trigger 3: done"); }, 5s))
        << log("quarn");
    const std::string document = stateOf(pipe);
    EXPECT_TRUE(contains(document, R"("rules":[{"name":"door","line":1,"do":"pulse trigger 3","fired":1,)")) << document;
    window->signal(SIGTERM);
    EXPECT_EQ(window->waitExit(kExitLimit), 1);
    EXPECT_TRUE(contains(log("quarn"), "quarn: rules: 1 from rules.conf")) << log("quarn");
}

}  // namespace
}  // namespace quarn::testing

namespace quarn::testing {
namespace {

// CPU time of the process so far, user and system, in seconds.
double cpuSeconds(pid_t pid)
{
    std::istringstream stat(readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // The 14th and 15th fields, after a name in parentheses that holds no blanks here.
    for (int i = 1; i <= 13 && stat >> field; ++i) {
    }
    long long user = 0, system = 0;
    stat >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// An input that changes at 1 kHz for ten seconds: the rule's hold-off keeps the firings, the log
// and the server's work bounded (wide margins: a loaded machine only lowers the counts).
TEST_F(QuarndRules, AChatteringInputCostsOneLogLinePerHoldOffAndLittleCpu)
{
    settings().g_InputPollTime = 100;
    writeSettings(settingsText(settings()));
    writeRules("door: when input 1 rises do pulse trigger 3 holdoff 1s\n");
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    auto quarnd = startQuarnd({"--rules", "rules.conf"}, pipe, dir.file("sim"));
    ASSERT_TRUE(waitListening(pipe));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpuBefore = cpuSeconds(quarnd->pid());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        ASSERT_TRUE(sim->writeLine(i % 2 ? "in 0 16 0 0 0 0" : "in 0 0 0 0 0 0"));
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    const double cpu = cpuSeconds(quarnd->pid()) - cpuBefore;
    quarnd->signal(SIGTERM);
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
    std::istringstream lines(log());
    int ruleLines = 0;
    for (std::string line; std::getline(lines, line);)
        ruleLines += line.find("rule door (line 1)") != std::string::npos;
    // The poll sees at most 100 readings and 50 rises in ten seconds; the hold-off lets 11 fire.
    EXPECT_GE(ruleLines, 1);
    EXPECT_LE(ruleLines, 12) << log();
    EXPECT_LT(cpu, 2.0) << "quarnd's CPU time over the ten seconds";
}

}  // namespace
}  // namespace quarn::testing
