// What one local client user can do to the others through the request socket: hold idle
// connections, flood it, use up the process's descriptors; and what a client that gives up
// before its request is served can rely on.

#include "pipe/pipe_service.h"

#include "core/server_state.h"

#include "as_user.h"
#include "held_connections.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testsupport::HeldConnections;

constexpr auto kPatience = 20s;

int connectTo(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

// The reply to one request on a fresh connection; "" when there was none.
std::string ask(const std::string& path, const std::string& request)
{
    const int fd = connectTo(path);
    if (fd < 0)
        return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[64];
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    ::close(fd);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

class ConnectionLimitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.valid());
        // Other users with the root group (the tests' stand-in for the socket's group) get in.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0750), 0);
        testsupport::letOthersPass(dir_.path().substr(0, dir_.path().rfind('/')));
        path_ = dir_.file("pipeTank");
    }

    void TearDown() override
    {
        if (!service_)
            return;
        releaseListener();
        service_->stop();
        listener_.join();
        service_->finishWatchers(kPatience);
        EXPECT_TRUE(service_->waitForWorkers(kPatience));
    }

    void start()
    {
        PipeHooks hooks;
        hooks.doCommand = [this](int32_t number) {
            std::lock_guard lock(mutex_);
            commands_.push_back(number);
            return number;
        };
        hooks.doBoardWord = [this](const pipe::BoardWord& word) {
            std::lock_guard lock(mutex_);
            words_.push_back(pipe::boardWordText(word));
            return 0;
        };
        // The listener asks this after each connection: a held gate keeps it from taking the
        // next one, as a server that is stopped (SIGSTOP) or busy would.
        hooks.cancellationPending = [this] {
            std::unique_lock lock(mutex_);
            gateChanged_.wait(lock, [this] { return !gateClosed_; });
            return false;
        };
        service_ = std::make_unique<PipeService>(state_, std::move(hooks), path_);
        listener_ = std::thread([this] { service_->BossThread(); });
        ASSERT_TRUE(service_->waitUntilListening(kPatience));
    }

    void holdListener()
    {
        std::lock_guard lock(mutex_);
        gateClosed_ = true;
    }
    void releaseListener()
    {
        std::lock_guard lock(mutex_);
        gateClosed_ = false;
        gateChanged_.notify_all();
    }
    std::vector<int32_t> commands()
    {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::vector<std::string> words()
    {
        std::lock_guard lock(mutex_);
        return words_;
    }

    testsupport::TempDir dir_;
    std::string path_;
    ServerState state_;
    std::unique_ptr<PipeService> service_;
    std::thread listener_;
    std::mutex mutex_;
    std::condition_variable gateChanged_;
    bool gateClosed_ = false;
    std::vector<int32_t> commands_;
    std::vector<std::string> words_;
};

// A client that gave up (closed its connection) while the server could not take it: the bridge
// sending 1, 10, an analog value, 1, a counter reset, 10 to a stopped server. None of them may
// switch or set anything later; a client that is still there is served.
TEST_F(ConnectionLimitsTest, ARequestWhoseClientHasGoneBeforeItIsServedSwitchesNothing)
{
    start();
    // The listener is held right after it takes the next client, so this one is taken...
    holdListener();
    const int first = connectTo(path_);
    ASSERT_GE(first, 0);
    // ...and these wait in the queue, send their request, and give up.
    for (const char* request : {"1", "10", "analog 1 200", "1", "reset 2", "10"}) {
        const int fd = connectTo(path_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request, std::strlen(request) + 1, MSG_NOSIGNAL),
                  static_cast<ssize_t>(std::strlen(request) + 1));
        ::close(fd);
    }
    ::close(first);  // the first one gives up too, while a worker waits for its request
    releaseListener();
    EXPECT_EQ(ask(path_, std::string("7\0", 2)), std::string("7\0", 2)) << "a waiting client is served";
    EXPECT_TRUE(service_->waitForWorkers(kPatience));
    EXPECT_EQ(ask(path_, std::string("reset 1\0", 8)), std::string("0\0", 2)) << "a client still there is served";
    EXPECT_TRUE(service_->waitForWorkers(kPatience));
    EXPECT_EQ(commands(), std::vector<int32_t>{7});
    EXPECT_EQ(words(), std::vector<std::string>{"reset 1"});
    EXPECT_EQ(state_.g_hits, 9) << "every trigger request and board word is counted, served or not";
}

TEST_F(ConnectionLimitsTest, AConnectionWithoutARequestIsDroppedAfterTheReadLimit)
{
    start();
    const int idle = connectTo(path_);
    ASSERT_GE(idle, 0);
    const auto before = std::chrono::steady_clock::now();
    char buffer[64];
    EXPECT_EQ(::recv(idle, buffer, sizeof(buffer), 0), 0) << "dropped without a reply";
    const auto held = std::chrono::steady_clock::now() - before;
    ::close(idle);
    EXPECT_GE(held, PipeService::kRequestReadLimit - 100ms);
    EXPECT_LT(held, PipeService::kRequestReadLimit + 5s);
}

// A hostile member of the socket's group holds idle connections and keeps opening more: the
// ones beyond its share are hung up on at once, while another user's requests are answered.
TEST_F(ConnectionLimitsTest, AUserHoldingIdleConnectionsDoesNotShutOutOthers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    start();
    constexpr int kExtra = 40;
    HeldConnections hostile(path_, testsupport::kNobody, 0, PipeService::kMaxConnectionsPerUser + kExtra, "", 1s);
    ASSERT_TRUE(hostile.reported());
    EXPECT_EQ(hostile.failed(), 0);
    EXPECT_EQ(hostile.served(), PipeService::kMaxConnectionsPerUser);
    EXPECT_EQ(hostile.hungUp(), kExtra);
    // Another user (root here) while the hostile one holds its share.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(ask(path_, std::to_string(i) + '\0'), std::to_string(i) + '\0');
    // And a third user, as the bridge would be.
    const int bridge = testsupport::runAsUser(testsupport::kNobody - 1, 0, [this] {
        return ask(path_, std::string("5\0", 2)) == std::string("5\0", 2) ? 0 : 1;
    });
    EXPECT_EQ(bridge, 0);
}

// Near the open-file limit the listener hangs up on new connections, so the board and the input
// file still find descriptors; once the flood has gone, requests are served again.
TEST_F(ConnectionLimitsTest, DescriptorsAreKeptInReserveBelowTheOpenFileLimit)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    start();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor: the next one the listener would get.
    const int next = ::dup(0);
    ::close(next);
    constexpr int kRoom = 5;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(next + PipeService::kReservedDescriptors + kRoom);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    int served = -1;
    int hungUp = -1;
    {
        HeldConnections flood(path_, testsupport::kNobody, 0, 20, "", 300ms);
        served = flood.served();
        hungUp = flood.hungUp();
        // The reserve is there: the process can still open files.
        int opened[8];
        int openedCount = 0;
        for (int& fd : opened) {
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            openedCount += fd >= 0;
        }
        for (const int fd : opened) {
            if (fd >= 0)
                ::close(fd);
        }
        EXPECT_EQ(openedCount, 8);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LE(served, kRoom);
    EXPECT_GE(hungUp, 20 - kRoom);
    EXPECT_TRUE(service_->waitForWorkers(kPatience));
    EXPECT_EQ(ask(path_, std::string("4\0", 2)), std::string("4\0", 2));
}

}  // namespace
}  // namespace quarn
