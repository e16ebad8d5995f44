// The request socket of a running quarn (offscreen, in-process virtual board): the round trip of
// one request from connect to reply, requests per second with 8 concurrent clients, and the
// server's threads and descriptors before and after 10,000 requests.

#include "core/server_state.h"
#include "settings/settings_file.h"

#include <dirent.h>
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
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Set once in main before the fork, so the server (through QUARN_PIPE) and the client threads use
// the same path; the threads only read it.
std::string socketPath;
// Stays false during the start-up probing, where failed requests are expected, and turns true
// before the first client thread starts.
bool verbose = false;

// One request, one reply; true when the reply is the expected text.
bool roundTrip(const char* request, const char* expected)
{
    // Each request opens its own connection. SOCK_SEQPACKET keeps message boundaries, so a single
    // recv takes a whole reply.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    char reply[64] = {};
    const char* failedStep = nullptr;
    // The chain stops at the first step that fails, and failedStep names it. The request goes out
    // with its terminating null; the zeroed buffer and the byte held back from recv keep the reply
    // terminated for strcmp.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        failedStep = "connect";
    else if (send(fd, request, std::strlen(request) + 1, MSG_NOSIGNAL) <= 0)
        failedStep = "send";
    else if (recv(fd, reply, sizeof reply - 1, 0) <= 0)
        failedStep = "recv";
    else if (std::strcmp(reply, expected) != 0)
        failedStep = "reply";
    // Saved first, because close and fprintf may change errno.
    const int error = errno;
    close(fd);
    if (failedStep && verbose)
        std::fprintf(stderr, "request %s: %s failed (%s), reply \"%s\", expected \"%s\"\n", request,
                     failedStep, std::strerror(error), reply, expected);
    return !failedStep;
}

// Counts the names that don't start with a dot, which leaves out "." and "..". Under /proc/PID,
// each entry of task is a thread and each entry of fd an open descriptor. A folder that can't be
// opened counts as 0.
int countEntries(const std::string& folder)
{
    int count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The values must not be empty. The
// index is cut down, not interpolated: with 5000 values, p 0.99 gives 4949.01 and picks index
// 4949.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH_TO_QUARN [requests]\n", argv[0]);
        return 2;
    }
    const int requests = argc > 2 ? std::atoi(argv[2]) : 10000;
    char* program = realpath(argv[1], nullptr);  // the server starts in a folder of its own
    if (!program) {
        std::perror(argv[1]);
        return 2;
    }
    char folderTemplate[] = "/tmp/quarn-pipe-bench-XXXXXX";
    const std::string folder = mkdtemp(folderTemplate);
    socketPath = folder + "/pipe";
    {
        quarn::ServerState settings;
        quarn::applyFactorySettings(settings);
        // Index 2 is trigger 3, the one the single-client measurement switches with "3" and "30".
        settings.g_usetime[2] = 0;
        settings.g_LogfilePath.set(folder);
        quarn::iniWriter(settings, folder + "/quarn.ini");
    }

    const pid_t server = fork();
    if (server == 0) {
        // The child leaves through _exit if chdir or execl fails, so it never runs on into the
        // benchmark or flushes stdio buffers copied from the parent.
        if (chdir(folder.c_str()) != 0)
            _exit(127);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("QUARN_NONINTERACTIVE", "1", 1);
        setenv("QUARN_PIPE", socketPath.c_str(), 1);
        execl(program, program, "--simulate", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto startLimit = Clock::now() + std::chrono::seconds(20);
    // Serves as the readiness probe: a refused connection and a wrong reply both mean "not up
    // yet", and it tries again every 20 ms for up to 20 s.
    while (!roundTrip("90", "-1")) {
        if (Clock::now() > startLimit) {
            std::fprintf(stderr, "quarn did not start\n");
            kill(server, SIGKILL);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string proc = "/proc/" + std::to_string(server);
    verbose = true;

    // 8 clients at once, each switching a trigger of its own on and off.
    constexpr int kClients = 8;
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    // Client c uses trigger c + 1 and expects c as the reply to both requests: client 0 sends "10"
    // and "1" and expects "0", client 7 sends "80" and "8" and expects "7". No two clients share a
    // trigger, so they can't disturb each other's replies.
    auto runClients = [&](int perClient) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                const std::string on = std::to_string(c + 1);
                const std::string off = std::to_string((c + 1) * 10);
                const std::string code = std::to_string(c);
                for (int i = 0; i < perClient / 2; ++i) {
                    // Off first: it frees the trigger, so the switch-on that follows succeeds.
                    failed += roundTrip(off.c_str(), code.c_str()) ? 0 : 1;
                    failed += roundTrip(on.c_str(), code.c_str()) ? 0 : 1;
                    done += 2;
                }
            });
        }
        for (auto& client : clients)
            client.join();
    };

    // Warm-up: the timer pool grows once to the concurrency it meets, and then stays.
    runClients(100);
    // Switches all eight triggers off again, so that the baseline counts below are taken with none
    // left on by the warm-up.
    for (int c = 1; c <= kClients; ++c)
        roundTrip(std::to_string(c * 10).c_str(), std::to_string(c - 1).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int threadsBefore = countEntries(proc + "/task");
    const int fdsBefore = countEntries(proc + "/fd");
    // Only the request count restarts for the throughput figure; failures from the warm-up stay in
    // the total.
    done = 0;

    // Round trip, one client at a time.
    std::vector<double> latencies;
    int failures = 0;
    // Only "3" is timed. The untimed "30" frees the trigger for the next round, so 10000 requests
    // give 5000 samples.
    for (int i = 0; i < requests / 2; ++i) {
        const auto start = Clock::now();
        failures += roundTrip("3", "2") ? 0 : 1;
        latencies.push_back(micros(Clock::now() - start));
        failures += roundTrip("30", "2") ? 0 : 1;
    }

    const auto start = Clock::now();
    // Both divisions round down: 10000 requests make 1250 per client, or 625 pairs, but 100 make
    // 12 per client and 96 in all. The rate is therefore worked out from done, not from requests.
    runClients(requests / kClients);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int c = 1; c <= 8; ++c)
        roundTrip(std::to_string(c * 10).c_str(), std::to_string(c - 1).c_str());

    std::this_thread::sleep_for(std::chrono::seconds(2));  // workers end after their client
    const int threadsAfter = countEntries(proc + "/task");
    const int fdsAfter = countEntries(proc + "/fd");

    std::printf("round trip, 1 client (%zu requests \"3\"): median %.0f us, p99 %.0f us\n",
                latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99));
    std::printf("8 concurrent clients: %d requests in %.2f s = %.0f requests/s\n", done.load(),
                seconds, done / seconds);
    std::printf("failed requests: %d\n", failures + failed.load());
    std::printf("server threads %d -> %d, descriptors %d -> %d after %d + %d requests\n",
                threadsBefore, threadsAfter, fdsBefore, fdsAfter, requests, done.load());

    kill(server, SIGTERM);
    int status = 0;
    // Waits for the server to end before its folder is removed.
    waitpid(server, &status, 0);
    std::string cleanup = "rm -rf '" + folder + "'";
    if (std::system(cleanup.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", folder.c_str());
    // Only growth over the counts taken after the warm-up matters; a drop passes. Exit code 0
    // needs no growth and no failed request, warm-up included.
    const bool leaked = threadsAfter > threadsBefore || fdsAfter > fdsBefore;
    return failures + failed.load() == 0 && !leaked ? 0 : 1;
}
