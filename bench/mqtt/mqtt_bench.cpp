// quarn-mqtt measured from outside, in one run with its own mosquitto, k8055sim and quarnd (input
// poll 100 ms, the lowest the settings take): an input change at the board to its message at a
// subscriber, and a command message to its result message, to the output report at the board and
// to the output's state message; then the same through trigger 1's switch (ON/OFF on its command
// topic), and the board's report to the switch's state message. Trigger 1 switches output 1 alone,
// timer mode None: "1" on, "10" off.
// Twice: with the broker's defaults, and with "set_tcp_nodelay true" (no Nagle delay on its sends).
// Usage: bench_mqtt BIN_DIR [COMMANDS [CHANGES]]   (default 1000 commands, 200 input changes)

#include "command_payload.h"
#include "core/server_state.h"
#include "settings/settings_file.h"
#include "topics.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kPollMs = 100;
constexpr auto kStartLimit = 20s;
constexpr auto kAnswerLimit = 5s;
const quarn::mqtt::Topics kTopics("quarn", "k8055-0");

double millis(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

bool waitUntil(const auto& condition, Clock::duration limit)
{
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A child with its standard error in a file and, when asked, a pipe to its standard input.
struct Child {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

Child spawn(const std::vector<std::string>& command, const std::string& folder,
            const std::vector<std::pair<const char*, std::string>>& environment, const std::string& errorFile,
            bool withPipes = false)
{
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    if (withPipes && (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0))
        return {};
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        const int errorFd = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (chdir(folder.c_str()) != 0 || errorFd < 0)
            _exit(127);
        dup2(errorFd, 2);
        if (withPipes) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
        }
        for (const auto& [name, value] : environment)
            setenv(name, value.c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (withPipes) {
        close(toChild[0]);
        close(fromChild[1]);
        child.input = toChild[1];
        child.output = fromChild[0];
    }
    return child;
}

void stop(Child& child)
{
    if (child.pid <= 0)
        return;
    kill(child.pid, SIGTERM);
    if (!waitUntil([&] { return waitpid(child.pid, nullptr, WNOHANG) == child.pid; }, 10s)) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
    }
    for (int fd : {child.input, child.output}) {
        if (fd >= 0)
            close(fd);
    }
    child.pid = -1;
}

bool writeLine(const Child& child, const std::string& line)
{
    const std::string text = line + "\n";
    return write(child.input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// k8055sim says "ready" on its standard output once its boards take connections.
bool waitForReadyLine(const Child& child)
{
    std::string line;
    for (char c; line != "ready";) {
        pollfd entry{child.output, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kStartLimit).count())) <= 0
            || read(child.output, &c, 1) != 1 || c == '\n')
            return line == "ready";
        line += c;
    }
    return true;
}

int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool connects(int family, const sockaddr* address, socklen_t length, int type)
{
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    const bool connected = connect(fd, address, length) == 0;
    close(fd);
    return connected;
}

bool brokerListens(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return connects(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address, SOCK_STREAM);
}

bool serverListens(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return connects(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address, SOCK_SEQPACKET);
}

struct Received {
    std::string topic;
    std::string payload;
    Clock::time_point at;
};

// The other side of the bridge: subscribes to everything under quarn/ and stamps each arrival.
class Subscriber {
public:
    explicit Subscriber(int port) : port_(port)
    {
        client_ = mosquitto_new("bench-mqtt", true, this);
        mosquitto_connect_callback_set(client_, [](mosquitto* client, void*, int code) {
            if (code == 0)
                mosquitto_subscribe(client, nullptr, "quarn/#", 1);
        });
        mosquitto_message_callback_set(client_, onMessage);
        // Nagle's algorithm would hold a publish back for the previous one's delayed ACK.
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    }
    ~Subscriber()
    {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }

    bool connect()
    {
        return mosquitto_connect(client_, "127.0.0.1", port_, 30) == MOSQ_ERR_SUCCESS
               && mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
    }
    void publish(const std::string& topic, const std::string& payload)
    {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    }
    std::size_t count(const std::string& topic)
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(received_.begin(), received_.end(), [&](const Received& r) { return r.topic == topic; }));
    }
    // The `index`th message on the topic (from 0), once it has come.
    std::optional<Received> waitForMessage(const std::string& topic, std::size_t index, Clock::duration limit)
    {
        std::unique_lock lock(mutex_);
        std::optional<Received> found;
        changed_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const Received& r : received_) {
                if (r.topic == topic && seen++ == index)
                    found = r;
            }
            return found.has_value();
        });
        return found;
    }

    // The first message on the topic with this payload that came at or after `after`.
    std::optional<Received> waitForPayload(const std::string& topic, const std::string& payload, Clock::time_point after,
                                           Clock::duration limit)
    {
        std::unique_lock lock(mutex_);
        std::optional<Received> found;
        changed_.wait_for(lock, limit, [&] {
            for (const Received& r : received_) {
                if (r.topic == topic && r.payload == payload && r.at >= after) {
                    found = r;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message)
    {
        const auto at = Clock::now();
        auto& me = *static_cast<Subscriber*>(self);
        std::lock_guard lock(me.mutex_);
        me.received_.push_back(
            {message->topic, std::string(static_cast<const char*>(message->payload), message->payloadlen), at});
        me.changed_.notify_all();
    }

    int port_;
    mosquitto* client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
};

// Reads k8055sim's trace as it grows ("MICROS ADDRESS B0 .. B8", B2 the digital outputs), woken by
// inotify so that waiting costs no CPU the programs under test could use.
class TraceReader {
public:
    explicit TraceReader(const std::string& path) : path_(path)
    {
        notify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(notify_, path.c_str(), IN_MODIFY);
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~TraceReader()
    {
        close(fd_);
        close(notify_);
    }

    struct Report {
        long long micros;  // k8055sim's steady clock since its start
        Clock::time_point seen;
    };

    // Skips the reports taken so far.
    void skipAll()
    {
        while (nextLine())
            ;
    }
    // The next report whose digital outputs are `outputs`.
    std::optional<Report> waitForOutputs(int outputs, Clock::duration limit)
    {
        const auto end = Clock::now() + limit;
        for (;;) {
            while (std::optional<std::string> line = nextLine()) {
                const auto seen = Clock::now();
                std::istringstream fields(*line);
                long long micros = 0;
                int address = 0, id = 0, command = 0, digital = -1;
                if (fields >> micros >> address >> id >> command >> digital && digital == outputs)
                    return Report{micros, seen};
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd entry{notify_, POLLIN, 0};
            poll(&entry, 1, static_cast<int>(left));
            char events[4096];
            while (read(notify_, events, sizeof events) > 0)
                ;
        }
    }

private:
    std::optional<std::string> nextLine()
    {
        for (;;) {
            if (const size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            char buffer[4096];
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                return std::nullopt;
            pending_.append(buffer, static_cast<size_t>(got));
        }
    }

    std::string path_;
    int notify_ = -1;
    int fd_ = -1;
    std::string pending_;
};

struct Figures {
    std::vector<double> ms;
    int failed = 0;
};

void printRow(const char* what, Figures figures)
{
    std::vector<double>& ms = figures.ms;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double share) {
        return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(share * static_cast<double>(ms.size())))];
    };
    std::printf("%-42s %6zu %9.2f %9.2f %9.2f %7d\n", what, ms.size(), at(0.5), at(0.99), ms.empty() ? 0 : ms.back(),
                figures.failed);
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void writeSettings(const std::string& folder)
{
    quarn::ServerState settings;
    quarn::applyFactorySettings(settings);
    settings.g_InputPollTime = kPollMs;
    settings.g_usetime[0] = 0;  // trigger 1 (output 1 alone): "1" on until "10"
    settings.g_LogfilePath.set(folder);
    quarn::iniWriter(settings, folder + "/quarn.ini");
}

// Input 1 (0x10 in the board's byte) on and off, each change at a random point of the poll period
// so that the figures cover the whole period rather than one phase of it.
Figures measureInputs(const Child& sim, Subscriber& subscriber, int changes)
{
    const std::string topic = kTopics.value("input", 1);
    std::mt19937 random(20260214);
    std::uniform_int_distribution<int> phase(0, kPollMs * 1000);
    Figures figures;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
        const bool on = i % 2 == 0;
        const std::size_t before = subscriber.count(topic);
        const auto written = Clock::now();
        if (!writeLine(sim, on ? "in 0 16 0 0 0 0" : "in 0 0 0 0 0 0"))
            return figures;
        const auto message = subscriber.waitForMessage(topic, before, kAnswerLimit);
        if (message && message->payload == (on ? "ON" : "OFF"))
            figures.ms.push_back(millis(message->at - written));
        else
            ++figures.failed;
    }
    return figures;
}

struct CommandFigures {
    Figures result, traceSeen, atBoard, outputMessage;
};

CommandFigures measureCommands(Subscriber& subscriber, TraceReader& trace, int commands)
{
    const std::string outputTopic = kTopics.value("output", 1);
    CommandFigures figures;
    std::vector<double> boardSincePublish;  // k8055sim's trace time minus the publish time, clocks not aligned
    for (int i = 0; i < commands; ++i) {
        const bool on = i % 2 == 0;
        const int request = on ? 1 : 10;
        trace.skipAll();
        const std::size_t results = subscriber.count(kTopics.result());
        const std::size_t outputs = subscriber.count(outputTopic);
        const auto published = Clock::now();
        subscriber.publish(kTopics.command(), std::to_string(request));
        const auto report = trace.waitForOutputs(on ? 1 : 0, kAnswerLimit);
        const auto result = subscriber.waitForMessage(kTopics.result(), results, kAnswerLimit);
        const auto output = subscriber.waitForMessage(outputTopic, outputs, kAnswerLimit);
        if (report) {
            figures.traceSeen.ms.push_back(millis(report->seen - published));
            boardSincePublish.push_back(static_cast<double>(report->micros) / 1000 - millis(published.time_since_epoch()));
        } else {
            ++figures.traceSeen.failed;
        }
        if (result && result->payload == quarn::mqtt::resultDocument(request, 0))
            figures.result.ms.push_back(millis(result->at - published));
        else
            ++figures.result.failed;
        if (output && output->payload == (on ? "ON" : "OFF"))
            figures.outputMessage.ms.push_back(millis(output->at - published));
        else
            ++figures.outputMessage.failed;
    }
    // Both clocks are CLOCK_MONOTONIC, k8055sim's counted from its start: the smallest gap between
    // a report's trace time and the moment its line was read gives that start, so the board times
    // are late by at most the smallest read lag.
    double offset = 1e300;
    for (size_t i = 0; i < boardSincePublish.size(); ++i)
        offset = std::min(offset, figures.traceSeen.ms[i] - boardSincePublish[i]);
    for (double ms : boardSincePublish)
        figures.atBoard.ms.push_back(ms + offset);
    figures.atBoard.failed = figures.traceSeen.failed;
    return figures;
}

struct SwitchFigures {
    Figures atBoard, boardToState, traceSeen;
};

// ON and OFF on trigger 1's switch: to the output report at the board, and from that report to the
// switch's state message (the board's change as the hub sees it).
SwitchFigures measureSwitch(Subscriber& subscriber, TraceReader& trace, int commands)
{
    const std::string control = kTopics.control("trigger", 1);
    const std::string stateTopic = kTopics.value("trigger", 1);
    SwitchFigures figures;
    std::vector<double> boardSincePublish, stateSincePublish;
    for (int i = 0; i < commands; ++i) {
        const bool on = i % 2 == 0;
        trace.skipAll();
        const auto published = Clock::now();
        subscriber.publish(control, on ? "ON" : "OFF");
        const auto report = trace.waitForOutputs(on ? 1 : 0, kAnswerLimit);
        // By payload: the previous phase's last state message may still be on its way.
        const auto state = subscriber.waitForPayload(stateTopic, on ? "ON" : "OFF", published, kAnswerLimit);
        if (!report || !state) {
            std::fprintf(stderr, "bench_mqtt: switch %s, command %d: no %s\n", on ? "ON" : "OFF", i,
                         !report ? "report at the board" : "state message");
            ++figures.traceSeen.failed;
            continue;
        }
        figures.traceSeen.ms.push_back(millis(report->seen - published));
        boardSincePublish.push_back(static_cast<double>(report->micros) / 1000 - millis(published.time_since_epoch()));
        stateSincePublish.push_back(millis(state->at - published));
    }
    // As in measureCommands: the trace clock's start from the smallest read lag.
    double offset = 1e300;
    for (size_t i = 0; i < boardSincePublish.size(); ++i)
        offset = std::min(offset, figures.traceSeen.ms[i] - boardSincePublish[i]);
    for (size_t i = 0; i < boardSincePublish.size(); ++i) {
        const double atBoard = boardSincePublish[i] + offset;
        figures.atBoard.ms.push_back(atBoard);
        figures.boardToState.ms.push_back(stateSincePublish[i] - atBoard);
    }
    figures.atBoard.failed = figures.boardToState.failed = figures.traceSeen.failed;
    return figures;
}

struct Stack {
    bool brokerNoDelay = false;
    std::string folder;
    int port = freePort();
    Child broker, sim, server, bridge;

    ~Stack()
    {
        for (Child* child : {&bridge, &server, &sim, &broker})
            stop(*child);
        if (!folder.empty())
            std::system(("rm -rf '" + folder + "'").c_str());
    }

    std::string file(const std::string& name) const { return folder + "/" + name; }

    bool start(const std::string& binDir)
    {
        char folderTemplate[] = "/tmp/quarn-mqtt-bench-XXXXXX";
        if (!mkdtemp(folderTemplate))
            return false;
        folder = folderTemplate;
        writeSettings(folder);
        // As root the broker would become the user "mosquitto", who cannot read this folder.
        std::ofstream(file("mosquitto.conf"))
            << "user root\npersistence false\nallow_anonymous true\nlistener " << port << " 127.0.0.1\n"
            << (brokerNoDelay ? "set_tcp_nodelay true\n" : "");
        broker = spawn({"/usr/sbin/mosquitto", "-c", file("mosquitto.conf")}, folder, {}, file("mosquitto.err"));
        sim = spawn({binDir + "/k8055sim", "--dir", file("sim"), "--addresses", "0", "--trace", file("trace.txt")},
                    folder, {}, file("k8055sim.err"), true);
        if (!waitUntil([&] { return brokerListens(port); }, kStartLimit) || !waitForReadyLine(sim))
            return false;
        const std::string pipe = file("pipe");
        server = spawn({binDir + "/quarnd"}, folder,
                       {{"QUARN_PIPE", pipe}, {"QUARN_BOARD_SIM", file("sim")}, {"QUARN_NONINTERACTIVE", "1"},
                        {"XDG_RUNTIME_DIR", folder}},
                       file("quarnd.err"));
        if (!waitUntil([&] { return serverListens(pipe); }, kStartLimit))
            return false;
        bridge = spawn({binDir + "/quarn-mqtt", "--broker", "127.0.0.1:" + std::to_string(port), "--id", "k8055-0"}, folder,
                       {{"QUARN_PIPE", pipe}}, file("quarn-mqtt.err"));
        return true;
    }
};

// One stack, both measurements; false when it did not come up (its logs are then kept).
bool measure(const std::string& binDir, bool brokerNoDelay, int commands, int changes, int& failed)
{
    Stack stack;
    stack.brokerNoDelay = brokerNoDelay;
    std::printf("broker %s; load average at start %s\n", brokerNoDelay ? "set_tcp_nodelay true" : "defaults",
                loadAverage().c_str());
    const bool started = stack.start(binDir);
    Subscriber subscriber(stack.port);
    if (!started || !subscriber.connect() || !subscriber.waitForMessage(kTopics.status(), 0, kStartLimit)
        || !subscriber.waitForMessage(kTopics.value("input", 1), 0, kStartLimit)) {
        std::fprintf(stderr, "bench_mqtt: the programs did not come up (logs in %s)\n", stack.folder.c_str());
        stack.folder.clear();
        return false;
    }
    TraceReader trace(stack.file("trace.txt"));
    const Figures inputs = measureInputs(stack.sim, subscriber, changes);
    const CommandFigures command = measureCommands(subscriber, trace, commands);
    const SwitchFigures switched = measureSwitch(subscriber, trace, commands);
    std::printf("%-42s %6s %9s %9s %9s %7s\n", "from -> to (ms)", "n", "median", "p99", "max", "failed");
    printRow("input change -> input/1 message", inputs);
    printRow("command -> result message", command.result);
    printRow("command -> trace line read", command.traceSeen);
    printRow("command -> report at board (trace clock)", command.atBoard);
    printRow("command -> output/1 message", command.outputMessage);
    printRow("switch ON/OFF -> report at board", switched.atBoard);
    printRow("report at board -> trigger/1 state", switched.boardToState);
    std::printf("load average at end %s\n\n", loadAverage().c_str());
    failed += inputs.failed + command.result.failed + command.traceSeen.failed + command.outputMessage.failed
              + switched.traceSeen.failed;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BIN_DIR [COMMANDS [CHANGES]]\n", argv[0]);
        return 2;
    }
    char* resolved = realpath(argv[1], nullptr);  // the programs start in a folder of their own
    if (!resolved) {
        std::perror(argv[1]);
        return 2;
    }
    const std::string binDir = resolved;
    std::free(resolved);
    const int commands = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int changes = argc > 3 ? std::atoi(argv[3]) : 200;
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    std::printf("quarnd input poll %d ms; %d commands, %d input changes\n\n", kPollMs, commands, changes);
    int failed = 0;
    for (bool brokerNoDelay : {false, true}) {
        if (!measure(binDir, brokerNoDelay, commands, changes, failed))
            return 1;
    }
    return failed == 0 ? 0 : 1;
}
