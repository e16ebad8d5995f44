// The read-only requests of the pipe service: "state" and "watch", on a service whose document
// the test sets and whose changes it announces.

#include "pipe/pipe_service.h"

#include "core/server_state.h"

#include "as_user.h"
#include "held_connections.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarn::PipeHooks;
using quarn::PipeService;
using quarn::ServerState;

constexpr auto kPatience = 10s;
// Long enough for a watcher to have sent a document it wrongly thinks is due.
constexpr auto kQuietWindow = 600ms;

std::string withNul(const std::string& text)
{
    return text + std::string(1, '\0');
}

// A connected client that reads whole messages of any size.
class Client {
public:
    explicit Client(const std::string& path)
    {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() { closeNow(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool send(const std::string& bytes)
    {
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next message; nullopt when none came within `limit`; "" for the server's end-of-file.
    std::optional<std::string> receive(std::chrono::milliseconds limit)
    {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0)
            return std::nullopt;
        std::string buffer(1 << 16, '\0');
        const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
        if (got < 0)
            return std::string();
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }
    void closeNow()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

class StateWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-watch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Other users of the tests (with the root group) may pass the folder and use the socket.
        ASSERT_EQ(chmod(dir_.c_str(), 0750), 0);
        path_ = dir_ + "/pipeTank";
        PipeHooks hooks;
        hooks.doCommand = [this](int32_t number) {
            commands_.push_back(number);
            return 7;
        };
        hooks.stateDocument = [this] {
            ++documentsBuilt_;
            std::lock_guard lock(mutex_);
            return document_;
        };
        service_ = std::make_unique<PipeService>(state_, std::move(hooks), path_);
        listener_ = std::thread([this] { service_->BossThread(); });
        ASSERT_TRUE(service_->waitUntilListening(kPatience));
    }

    void TearDown() override
    {
        service_->stop();
        if (listener_.joinable())
            listener_.join();
        EXPECT_TRUE(service_->finishWatchers(kPatience));
        EXPECT_TRUE(service_->waitForWorkers(kPatience));
        service_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The document changes and the change is announced, as the engine does after a board write.
    void change(const std::string& document)
    {
        {
            std::lock_guard lock(mutex_);
            document_ = document;
        }
        state_.changes.notify();
    }

    std::unique_ptr<Client> watch()
    {
        auto client = std::make_unique<Client>(path_);
        EXPECT_TRUE(client->send(withNul("watch")));
        return client;
    }

    ServerState state_;
    std::string dir_;
    std::string path_;
    std::unique_ptr<PipeService> service_;
    std::thread listener_;
    std::vector<int32_t> commands_;  // written by one worker at a time in these tests
    std::atomic<int> documentsBuilt_{0};
    std::mutex mutex_;
    std::string document_ = "{\"first\":1}";
};

TEST_F(StateWatchTest, StateIsOneMessageOfAnySizeAndOtherWordsStayNumbers)
{
    const std::string large = "{\"x\":\"" + std::string(5000, 'a') + "\"}";
    change(large);
    Client client(path_);
    ASSERT_TRUE(client.send(withNul("state")));
    EXPECT_EQ(client.receive(kPatience), large);
    EXPECT_EQ(client.receive(kPatience), "") << "the connection ends after the document";

    // Only the exact word is a state request; anything else is read as a number, as before.
    for (const char* text : {"State", "statex", " state", "watch1"}) {
        Client other(path_);
        ASSERT_TRUE(other.send(withNul(text)));
        EXPECT_EQ(other.receive(kPatience), withNul("7")) << text;
    }
    EXPECT_EQ(commands_, (std::vector<int32_t>{0, 0, 0, 0}));
    // Hits counts those four requests; neither "state" nor "watch" counts.
    auto watcher = watch();
    ASSERT_EQ(watcher->receive(kPatience), large);
    Client again(path_);
    ASSERT_TRUE(again.send(withNul("state")));
    ASSERT_EQ(again.receive(kPatience), large);
    EXPECT_EQ(state_.g_hits, 4);
}

TEST_F(StateWatchTest, OneDocumentPerChangeAndNoneWhileNothingChanges)
{
    auto watcher = watch();
    EXPECT_EQ(watcher->receive(kPatience), "{\"first\":1}");
    EXPECT_EQ(watcher->receive(kQuietWindow), std::nullopt);

    change("{\"second\":2}");
    EXPECT_EQ(watcher->receive(kPatience), "{\"second\":2}");
    EXPECT_EQ(watcher->receive(kQuietWindow), std::nullopt);

    // Announced, but the document is the one already sent: nothing goes out.
    state_.changes.notify();
    EXPECT_EQ(watcher->receive(kQuietWindow), std::nullopt);

    change("{\"third\":3}");
    EXPECT_EQ(watcher->receive(kPatience), "{\"third\":3}");
    EXPECT_EQ(watcher->receive(kQuietWindow), std::nullopt);
}

// Changes that come faster than the watcher sends are merged; the last state always arrives.
TEST_F(StateWatchTest, TheLastOfQuickChangesAlwaysArrives)
{
    auto watcher = watch();
    ASSERT_EQ(watcher->receive(kPatience), "{\"first\":1}");
    for (int i = 0; i < 200; ++i)
        change("{\"n\":" + std::to_string(i) + "}");
    std::optional<std::string> last;
    while (auto next = watcher->receive(kQuietWindow))
        last = next;
    EXPECT_EQ(last, "{\"n\":199}");
}

TEST_F(StateWatchTest, WatchersBeyondTheBoundAreHungUpOnAndTheirPlaceIsFreedOnClose)
{
    std::vector<std::unique_ptr<Client>> watchers;
    for (int i = 0; i < PipeService::kMaxWatchersPerUser; ++i) {
        watchers.push_back(watch());
        ASSERT_EQ(watchers.back()->receive(kPatience), "{\"first\":1}") << "watcher " << i;
    }
    auto refused = watch();
    EXPECT_EQ(refused->receive(kPatience), "") << "over the user's bound: end-of-file, no document";

    // State requests are not watchers and are still answered.
    Client state(path_);
    ASSERT_TRUE(state.send(withNul("state")));
    EXPECT_EQ(state.receive(kPatience), "{\"first\":1}");

    watchers.front()->closeNow();
    const auto deadline = Clock::now() + kPatience;
    std::optional<std::string> first;
    while (Clock::now() < deadline) {
        auto again = watch();
        first = again->receive(kPatience);
        if (first != "")
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(first, "{\"first\":1}");
}

// Hostile local users, each holding as many watchers as it can: each gets its own share, and
// once the overall bound is reached nobody else gets one, until a place is freed.
TEST_F(StateWatchTest, EachUserHasItsShareOfWatchersAndCannotTakeOthersPlaces)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    const std::string request = withNul("watch");
    constexpr int kUsers = PipeService::kMaxWatchers / PipeService::kMaxWatchersPerUser;
    std::vector<std::unique_ptr<testsupport::HeldConnections>> users;
    for (int u = 0; u < kUsers; ++u) {
        // uids 65534, 65533, ... with the root group, which may use the socket
        users.push_back(std::make_unique<testsupport::HeldConnections>(
            path_, testsupport::kNobody - u, 0, PipeService::kMaxWatchersPerUser + 4, request, 2s));
        ASSERT_TRUE(users.back()->reported()) << "user " << u;
        EXPECT_EQ(users.back()->served(), PipeService::kMaxWatchersPerUser) << "user " << u;
        EXPECT_EQ(users.back()->hungUp(), 4) << "user " << u;
    }
    // Every place is taken now: root, with none of its own, is hung up on too.
    auto late = watch();
    EXPECT_EQ(late->receive(kPatience), "");
    // Requests still get through, and a freed share is there for the next watcher.
    Client state(path_);
    ASSERT_TRUE(state.send(withNul("state")));
    EXPECT_EQ(state.receive(kPatience), "{\"first\":1}");
    users.back()->release();
    const auto deadline = Clock::now() + kPatience;
    std::optional<std::string> first;
    while (Clock::now() < deadline) {
        auto again = watch();
        first = again->receive(kPatience);
        if (first != "")
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(first, "{\"first\":1}");
}

// A client that watches but never reads fills its socket; the watcher then gives up on it and
// whoever announces changes is never held up.
TEST_F(StateWatchTest, AWatcherWhoseClientStopsReadingIsDroppedWithoutHoldingUpChanges)
{
    auto stalled = watch();
    const std::string bulky(4000, 'b');
    auto slowest = std::chrono::nanoseconds::zero();
    for (int i = 0; i < 400; ++i) {
        const auto before = Clock::now();
        change("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + bulky + "\"}");
        slowest = std::max(slowest, Clock::now() - before);
        std::this_thread::sleep_for(2ms);  // lets the watcher send most of them
    }
    EXPECT_LT(slowest, 100ms) << "announcing a change waited for a watcher";
    // Still not reading, for longer than the watcher waits to hand a document over.
    std::this_thread::sleep_for(PipeService::kWatchSendLimit * 2 + 500ms);
    // The watcher has ended: the client reads what its socket holds, then the end-of-file.
    int documents = 0;
    std::optional<std::string> message;
    while ((message = stalled->receive(kPatience)) && !message->empty())
        ++documents;
    EXPECT_EQ(message, "") << "the stalled watcher was not dropped";
    EXPECT_GT(documents, 0);
    EXPECT_LT(documents, 400);
}

// A watcher whose client never takes even the first document is dropped although nothing
// changes; one whose client reads stays however long nothing changes.
TEST_F(StateWatchTest, AWatcherWhoseClientReadsNothingIsDroppedWhileNothingChanges)
{
    auto reading = watch();
    ASSERT_EQ(reading->receive(kPatience), "{\"first\":1}");
    auto silent = watch();
    std::this_thread::sleep_for(PipeService::kWatchSendLimit + 1s);
    EXPECT_EQ(silent->receive(kPatience), "{\"first\":1}") << "the document stays readable";
    EXPECT_EQ(silent->receive(kPatience), "") << "the silent watcher was kept";

    change("{\"second\":2}");
    EXPECT_EQ(reading->receive(kPatience), "{\"second\":2}") << "the reading watcher was dropped";
}

// Changes that keep coming keep the watcher busy sending, but a client that reads none of it is
// dropped within the same bound as when nothing changes: with small documents that its socket
// takes for a long time, and with large ones that fill it at once.
TEST_F(StateWatchTest, AWatcherWhoseClientReadsNothingIsDroppedWhileChangesKeepComing)
{
    for (const std::size_t pad : {std::size_t{0}, std::size_t{20000}}) {
        SCOPED_TRACE(::testing::Message() << "documents padded by " << pad << " bytes");
        auto silent = watch();
        const auto start = Clock::now();
        std::atomic<bool> done{false};
        std::thread changer([&] {
            for (int i = 0; !done; ++i) {
                change("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(pad, 'p') + "\"}");
                std::this_thread::sleep_for(100ms);
            }
        });
        // The server's hang-up shows without reading anything: its side of the connection is shut.
        pollfd entry{silent->fd(), POLLRDHUP, 0};
        const auto deadline = start + 5 * PipeService::kWatchSendLimit;
        bool dropped = false;
        while (!dropped && Clock::now() < deadline) {
            if (poll(&entry, 1, 50) > 0 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0)
                dropped = true;
        }
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        done = true;
        changer.join();
        ASSERT_TRUE(dropped) << "still watched after " << after.count() << " ms of changes";
        EXPECT_LT(after, PipeService::kWatchSendLimit + 3s) << "dropped later than promised";
    }
}

TEST_F(StateWatchTest, AWatcherEndsWhenItsClientClosesOrTheCloseFinishes)
{
    auto leaving = watch();
    ASSERT_EQ(leaving->receive(kPatience), "{\"first\":1}");
    leaving->closeNow();
    EXPECT_TRUE(service_->waitForWorkers(5s)) << "the watcher kept running after its client left";

    auto staying = watch();
    ASSERT_EQ(staying->receive(kPatience), "{\"first\":1}");
    // The listener stops first; the watcher goes on showing changes until the close's last step.
    service_->stop();
    listener_.join();
    change("{\"second\":2}");
    EXPECT_EQ(staying->receive(kPatience), "{\"second\":2}");
    const auto before = Clock::now();
    EXPECT_TRUE(service_->finishWatchers(kPatience));
    EXPECT_EQ(staying->receive(kPatience), "") << "the watcher did not end with the close";
    EXPECT_LT(Clock::now() - before, 5s);
}

// The close as the server makes it: listener stopped, stop flag, every output off with its
// change announced, then the watchers' last step. Whether or not a watcher has looked at the
// stopped listener or the flag before the outputs went off, its last document shows them off.
TEST_F(StateWatchTest, TheServerClosingSendsTheLastStateThenEnds)
{
    for (const auto pause : {0ms, 300ms}) {
        SCOPED_TRACE(::testing::Message() << "pause " << pause.count() << " ms");
        auto watcher = watch();
        auto second = watch();
        ASSERT_EQ(watcher->receive(kPatience), "{\"first\":1}");
        ASSERT_EQ(second->receive(kPatience), "{\"first\":1}");
        service_->stop();
        std::this_thread::sleep_for(pause);  // longer than a watcher's check period
        state_.g_kill = true;
        std::this_thread::sleep_for(pause);
        change("{\"all\":\"off\"}");
        EXPECT_TRUE(service_->finishWatchers(kPatience));
        for (Client* client : {watcher.get(), second.get()}) {
            std::optional<std::string> last;
            std::optional<std::string> message;
            while ((message = client->receive(kPatience)) && !message->empty())
                last = message;
            EXPECT_EQ(last, "{\"all\":\"off\"}");
            EXPECT_EQ(message, "") << "the watcher did not end";
        }
        // A fresh service for the next round.
        TearDown();
        state_.g_kill = false;
        document_ = "{\"first\":1}";
        SetUp();
    }
}

}  // namespace
