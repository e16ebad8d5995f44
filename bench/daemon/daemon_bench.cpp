// quarnd and quarn side by side on the same kind of virtual board (in-process, --simulate), in one
// run: idle resident memory, idle CPU with the input poll at 100 ms, start to ready, the round
// trip of a request that switches nothing ("9") against one that switches one output and one that
// switches eight, and requests per second with 8 clients against a bare listener that only
// accepts, pauses 1 ms and replies, measured right before and after each server's own rate.
// Usage: bench_daemon BIN_DIR [ROUNDS]   (BIN_DIR holds quarnd and quarn; default 1000 rounds)

#include "core/server_state.h"
#include "settings/settings_file.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// One request, one reply; the reply text, or "" when it failed.
std::string roundTrip(const std::string& socketPath, const char* request)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(socketPath);
    char reply[64] = {};
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
              && send(fd, request, std::strlen(request) + 1, MSG_NOSIGNAL) > 0 && recv(fd, reply, sizeof reply - 1, 0) > 0;
    close(fd);
    return ok ? std::string(reply) : std::string();
}

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long residentKilobytes(pid_t pid)
{
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// CPU time of every thread of `pid`, in nanoseconds (the scheduler's own count).
double cpuNanoseconds(pid_t pid)
{
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::istringstream stat(readText(tasks + "/" + entry->d_name + "/schedstat"));
            double onCpu = 0;
            stat >> onCpu;
            total += onCpu;
        }
        closedir(dir);
    }
    return total;
}

// A datagram socket that stands for the service manager.
int openNotifySocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(path);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

bool waitForReady(int notifyFd, Clock::time_point limit)
{
    while (Clock::now() < limit) {
        pollfd ready{notifyFd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[512] = {};
        if (recv(notifyFd, buffer, sizeof buffer - 1, 0) > 0 && std::strstr(buffer, "READY=1"))
            return true;
    }
    return false;
}

struct Server {
    std::string name;
    std::string program;
    std::string folder;
    std::string socketPath;
    pid_t pid = -1;
    double startMs = 0;
};

void writeSettings(const std::string& folder)
{
    quarn::ServerState settings;
    quarn::applyFactorySettings(settings);
    settings.g_InputPollTime = 100;
    settings.g_usetime[0] = 0;  // "1" switches output 1 on until "10"
    settings.g_usetime[7] = 0;  // "8" switches all eight on until "80"
    for (int o = 0; o < 8; ++o)
        settings.g_xbar[7][o] = 1;
    settings.g_LogfilePath.set(folder);
    quarn::iniWriter(settings, folder + "/quarn.ini");
}

bool start(Server& server)
{
    char folderTemplate[] = "/tmp/quarn-daemon-bench-XXXXXX";
    server.folder = mkdtemp(folderTemplate);
    server.socketPath = server.folder + "/pipe";
    writeSettings(server.folder);
    const std::string notifyPath = server.folder + "/notify";
    const int notifyFd = openNotifySocket(notifyPath);
    const auto started = Clock::now();
    server.pid = fork();
    if (server.pid == 0) {
        if (chdir(server.folder.c_str()) != 0)
            _exit(127);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("QUARN_NONINTERACTIVE", "1", 1);
        setenv("QUARN_PIPE", server.socketPath.c_str(), 1);
        setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
        freopen("/dev/null", "w", stderr);
        execl(server.program.c_str(), server.program.c_str(), "--simulate", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto limit = Clock::now() + 20s;
    bool ready = false;
    if (server.name == "quarnd") {
        ready = waitForReady(notifyFd, limit);
    } else {
        // The window program has no notification: ready once its listener answers.
        while (!ready && Clock::now() < limit)
            ready = roundTrip(server.socketPath, "90") == "-1";
    }
    server.startMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    close(notifyFd);
    return ready;
}

void stop(Server& server)
{
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
    std::system(("rm -rf '" + server.folder + "'").c_str());
}

struct RoundTrips {
    double nothing = 0, one = 0, eight = 0;
    int failed = 0;
};

// Interleaved, so that both kinds of request see the same machine.
RoundTrips measureRoundTrips(const Server& server, int rounds)
{
    std::vector<double> nothing, one, eight;
    int failed = 0;
    auto timed = [&](const char* request, const char* expected, std::vector<double>& into) {
        const auto begin = Clock::now();
        const std::string reply = roundTrip(server.socketPath, request);
        into.push_back(micros(Clock::now() - begin));
        failed += reply != expected;
    };
    for (int round = 0; round < rounds; ++round) {
        timed("9", "-1", nothing);
        timed("1", "0", one);
        failed += roundTrip(server.socketPath, "10") != "0";
        timed("8", "7", eight);
        failed += roundTrip(server.socketPath, "80") != "7";
    }
    return {median(nothing), median(one), median(eight), failed};
}

// Requests per second that 8 clients making "9" requests reach.
double requestsPerSecond(const std::string& socketPath, int perClient, int& failed)
{
    std::atomic<int> failures{0};
    const auto begin = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < perClient; ++i)
                failures += roundTrip(socketPath, "9") != "-1";
        });
    }
    for (auto& client : clients)
        client.join();
    failed = failures;
    return 8.0 * perClient / std::chrono::duration<double>(Clock::now() - begin).count();
}

// The yardstick: accepts, pauses 1 ms and replies, all on one thread.
class BareListener {
public:
    explicit BareListener(std::string path) : path_(std::move(path))
    {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf(path_);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 128);
        thread_ = std::thread([this] { serve(); });
    }
    ~BareListener()
    {
        stopping_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }

private:
    void serve()
    {
        while (!stopping_) {
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::this_thread::sleep_for(1ms);
            char request[64];
            recv(client, request, sizeof request, 0);
            send(client, "-1", 3, MSG_NOSIGNAL);
            close(client);
        }
    }
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The yardstick's rate, measured where it is compared: the machine's load drifts between runs.
double bareRequestsPerSecond(int perClient)
{
    char folderTemplate[] = "/tmp/quarn-bare-bench-XXXXXX";
    const std::string folder = mkdtemp(folderTemplate);
    double rate = 0;
    {
        BareListener bare(folder + "/pipe");
        int failed = 0;
        rate = requestsPerSecond(folder + "/pipe", perClient, failed);
    }
    rmdir(folder.c_str());
    return rate;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BIN_DIR [ROUNDS]\n", argv[0]);
        return 2;
    }
    char* resolved = realpath(argv[1], nullptr);  // each server starts in a folder of its own
    if (!resolved) {
        std::perror(argv[1]);
        return 2;
    }
    const std::string binDir = resolved;
    std::free(resolved);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
    std::vector<Server> servers(2);
    servers[0].name = "quarnd";
    servers[0].program = binDir + "/quarnd";
    servers[1].name = "quarn";
    servers[1].program = binDir + "/quarn";

    std::printf("%-8s %9s %9s %10s %9s %9s %9s %9s %9s %7s %8s\n", "server", "rss kB", "cpu %", "ready ms", "'9' us",
                "1 out us", "8 out us", "req/s", "bare/s", "% bare", "failed");
    for (Server& server : servers) {
        if (!start(server)) {
            std::fprintf(stderr, "%s did not start\n", server.name.c_str());
            return 1;
        }
        std::this_thread::sleep_for(3s);
        const long rss = residentKilobytes(server.pid);
        const double cpuBefore = cpuNanoseconds(server.pid);
        const auto idleStart = Clock::now();
        std::this_thread::sleep_for(10s);
        const double cpuPercent = (cpuNanoseconds(server.pid) - cpuBefore) /
                                  std::chrono::duration<double, std::nano>(Clock::now() - idleStart).count() * 100.0;
        const RoundTrips trips = measureRoundTrips(server, rounds);
        int failed = 0;
        // The bare listener just before and just after, so that both see the same machine.
        const double bareBefore = bareRequestsPerSecond(rounds / 4 + 1);
        const double rate = requestsPerSecond(server.socketPath, rounds / 4 + 1, failed);
        const double bare = (bareBefore + bareRequestsPerSecond(rounds / 4 + 1)) / 2;
        std::printf("%-8s %9ld %9.3f %10.1f %9.0f %9.0f %9.0f %9.0f %9.0f %7.1f %8d\n", server.name.c_str(), rss,
                    cpuPercent, server.startMs, trips.nothing, trips.one, trips.eight, rate, bare, rate / bare * 100,
                    trips.failed + failed);
        std::printf("%-8s one output +%.0f us, eight outputs +%.0f us over '9'\n", "", trips.one - trips.nothing,
                    trips.eight - trips.nothing);
        stop(server);
    }
    return 0;
}
