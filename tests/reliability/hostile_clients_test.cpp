// Hostile clients against the real quarn program: ten thousand connections with random bytes,
// clients that connect and leave, and five hundred of another user that connect and say nothing
// while others send valid requests. Every valid request is answered correctly, the server stays up, and once
// the idle clients have gone its threads and descriptors are back where they started.

#include "server_on_simulator.h"

#include "as_user.h"
#include "held_connections.h"

#include <sys/stat.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <thread>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRandomConnections = 10000;
constexpr int kClosingClients = 2000;
constexpr int kIdleClients = 500;
constexpr int kClientThreads = 8;
// The connections the server serves at once for one client user (docs/behaviour.md).
constexpr int kUserShare = 32;

// The request number as the server must read it: optional white space, an optional sign, then
// digits, over the bytes before the first NUL. Nothing when the digits leave int32 (the server
// may read any number there).
std::optional<long long> requestNumber(const std::string& bytes)
{
    size_t i = 0;
    const size_t end = std::min(bytes.find('\0'), bytes.size());
    const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < end && isSpace(bytes[i]))
        ++i;
    bool negative = false;
    if (i < end && (bytes[i] == '+' || bytes[i] == '-'))
        negative = bytes[i++] == '-';
    long long value = 0;
    for (; i < end && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
        value = value * 10 + (bytes[i] - '0');
        if (value > 2147483648LL)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > 2147483647LL)
        return std::nullopt;
    return value;
}

// The replies the server may give to request number n: triggers 1 to 7 switch one output each,
// so they are done or busy, never a clash; trigger 8 switches nothing and is always done. A
// number beyond int32 may be read as anything, so any well-formed code will do.
bool acceptableReply(std::optional<long long> n, int code)
{
    if (!n)
        return code >= -3 && code <= 7;
    if (*n >= 1 && *n <= 8)
        return code == *n - 1 || (*n != 8 && code == -2);
    if (*n >= 10 && *n <= 89)
        return code == *n / 10 - 1;
    return code == -1;
}

// A reply is decimal text and one NUL, nothing else.
std::optional<int> replyCode(const std::string& reply)
{
    if (reply.size() < 2 || reply.size() > 12 || reply.back() != '\0')
        return std::nullopt;
    const std::string text = reply.substr(0, reply.size() - 1);
    size_t used = 0;
    try {
        const int code = std::stoi(text, &used);
        if (used == text.size() && std::to_string(code) == text)
            return code;
    } catch (...) {
    }
    return std::nullopt;
}

std::map<std::string, int> threadNames(pid_t pid)
{
    std::map<std::string, int> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name = readFile(task.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        ++names[name];
    }
    return names;
}

std::string describeThreads(pid_t pid)
{
    std::string text;
    for (const auto& [name, count] : threadNames(pid))
        text += " " + name + "x" + std::to_string(count);
    return text;
}

class HostileClients : public ServerOnSimulator {
protected:
    void SetUp() override
    {
        ServerOnSimulator::SetUp();
        raiseDescriptorLimit();
        ServerState& s = settings();
        for (int t = 0; t < 8; ++t) {
            s.g_usetime[t] = 1;
            s.g_outTimes[t] = 40;
            s.g_xbar[7][t] = 0;  // trigger 8 switches nothing: "8" always answers 7
        }
        s.g_InputPollTime = 100;
        startServer();
        serverLimit = processFileLimit(quarn->pid());
    }

    // 500 idle clients plus the test's own sockets need more than a default soft limit of 1024
    // would allow once everything else is open; the server inherits the raised limit.
    static void raiseDescriptorLimit()
    {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < 4096) {
            limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    // The soft limit on open files from /proc/PID/limits.
    static std::string processFileLimit(pid_t pid)
    {
        std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
        for (std::string line; std::getline(limits, line);) {
            if (line.rfind("Max open files", 0) == 0) {
                std::istringstream fields(line.substr(14));
                std::string soft;
                fields >> soft;
                return soft;
            }
        }
        return "unknown";
    }

    // Sends a valid request whose reply is fixed whatever else runs: off commands, the empty
    // trigger 8, and numbers that are no command.
    bool fixedRequestAnsweredRightly(std::mt19937& random)
    {
        static const std::pair<const char*, const char*> kFixed[] = {
            {"10", "0"}, {"27", "1"}, {"39", "2"}, {"40", "3"}, {"55", "4"},
            {"61", "5"}, {"78", "6"}, {"89", "7"}, {"8", "7"}, {"90", "-1"}, {"0", "-1"}};
        const auto& [text, reply] = kFixed[random() % std::size(kFixed)];
        return request(pipe, text) == reply;
    }

    // Pulses on every output at once, several times: the timer pool grows to what the pulses and
    // the poll need together, so that growth does not count against the baseline later.
    void warmUp()
    {
        for (int round = 0; round < 5; ++round) {
            std::vector<std::thread> clients;
            for (int t = 1; t <= 7; ++t)
                clients.emplace_back([this, t] { request(pipe, std::to_string(t)); });
            for (auto& client : clients)
                client.join();
            std::this_thread::sleep_for(150ms);
        }
    }

    // Thread and descriptor counts once they have stopped changing for a while.
    std::pair<int, int> settledCounts()
    {
        std::pair<int, int> last{-1, -1};
        waitUntil(
            [&] {
                const std::pair<int, int> now{threadCount(quarn->pid()), descriptorCount(quarn->pid())};
                const bool steady = now == last;
                last = now;
                if (!steady)
                    std::this_thread::sleep_for(500ms);
                return steady;
            },
            20s);
        return last;
    }

    std::string serverLimit;
};

TEST_F(HostileClients, RandomBytesClosingAndIdleClientsLeaveTheServerAsItWas)
{
    warmUp();
    const auto [baseThreads, baseDescriptors] = settledCounts();
    ASSERT_GT(baseThreads, 0);

    // Ten thousand connections, each with 0 to 200 random bytes (or none at all, closed at once).
    std::atomic<int> wrongReplies{0}, repliesToOverlong{0}, answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClientThreads; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(6000 + c);
            for (int i = c; i < kRandomConnections; i += kClientThreads) {
                const size_t length = random() % 201;
                std::string payload(length, '\0');
                for (char& byte : payload)
                    byte = static_cast<char>(random() % 256);
                const int fd = connectTo(pipe);
                if (fd < 0) {
                    ++wrongReplies;  // the server must always take the connection
                    continue;
                }
                if (length == 0 && random() % 2 == 0) {
                    ::close(fd);  // connect and leave
                    continue;
                }
                const std::optional<std::string> reply = replyBytes(fd, payload);
                ::close(fd);
                if (length == 0 || length > 64) {
                    repliesToOverlong += reply ? 1 : 0;
                    continue;
                }
                const std::optional<int> code = reply ? replyCode(*reply) : std::nullopt;
                if (!code || !acceptableReply(requestNumber(payload), *code))
                    ++wrongReplies;
                else
                    ++answered;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    clients.clear();
    EXPECT_EQ(wrongReplies, 0);
    EXPECT_EQ(repliesToOverlong, 0) << "an empty or over-long message got a reply";
    EXPECT_GT(answered, 2000);
    ASSERT_TRUE(quarn->running());

    // Clients that connect and close before the server has even taken them.
    for (int c = 0; c < kClosingClients; ++c) {
        const int fd = connectTo(pipe);
        if (fd >= 0)
            ::close(fd);
    }

    // Five hundred idle clients of another user (a hostile member of the socket's group) while
    // this user sends valid requests: the idle ones get their user's share of workers and no
    // more, the rest are hung up on at once, and every valid request is answered.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);  // the root group passes, as the socket's group would
    std::unique_ptr<testsupport::HeldConnections> idle;
    std::thread hostile([&] {
        idle = std::make_unique<testsupport::HeldConnections>(pipe, testsupport::kNobody, 0, kIdleClients, "", 1s);
    });
    std::atomic<int> valid{0}, validWrong{0};
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(7000 + c);
            for (int i = 0; i < 100; ++i) {
                if (fixedRequestAnsweredRightly(random))
                    ++valid;
                else
                    ++validWrong;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    hostile.join();
    EXPECT_EQ(validWrong, 0);
    EXPECT_EQ(valid, 400);
    ASSERT_TRUE(idle->reported());
    EXPECT_EQ(idle->failed(), 0);
    EXPECT_LE(idle->served(), kUserShare);
    EXPECT_GE(idle->hungUp(), kIdleClients - kUserShare);
    const int busyThreads = threadCount(quarn->pid());
    EXPECT_LE(busyThreads, baseThreads + kUserShare + 8) << "the idle clients took more than their share";

    idle->release();
    const auto [threads, descriptors] = settledCounts();
    std::printf("[   info   ] %d random payloads answered; threads %d, with idle clients %d, after %d; "
                "descriptors %d, after %d; server's open-file limit %s\n",
                answered.load(), baseThreads, busyThreads, threads, baseDescriptors, descriptors, serverLimit.c_str());
    // The timer pool may have shrunk meanwhile (idle workers end); nothing may be left over.
    EXPECT_LE(threads, baseThreads) << "threads now:" << describeThreads(quarn->pid());
    EXPECT_EQ(descriptors, baseDescriptors);
    std::mt19937 random(1);
    EXPECT_TRUE(fixedRequestAnsweredRightly(random));
    EXPECT_TRUE(quarn->running());
}

}  // namespace
}  // namespace quarn::testing
