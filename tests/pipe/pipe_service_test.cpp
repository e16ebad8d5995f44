/*
 * Runs a PipeService on a private Unix socket and checks it from the client's side and through
 * hooks that record calls: replies, request parsing, counting, shutdown, and start-up on a path
 * that is already taken. The main fixture gives a test its own folder, runs BossThread on a
 * separate thread and waits until it listens before a client connects. The hooks write their
 * records under mutex_. A client may have its answer before the records are complete, so tests
 * wait for hits or workers before comparing. The last fixture drives PipeDrop and PeonThread over
 * a socket pair, with no listener.
 */
#include "pipe/pipe_service.h"

#include "core/server_state.h"
#include "pipe_protocol.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarn::PipeHooks;
using quarn::PipeService;
using quarn::ServerState;

// Long enough never to be reached by a working server; it only keeps a broken one from
// hanging the test run.
constexpr auto kPatience = 20s;

// Keeps embedded NULs by using the literal's own length: "3\0"_bytes is two bytes, where building
// a string from the plain pointer would stop after the 3. The compiler's closing NUL is not
// included.
std::string operator""_bytes(const char* text, std::size_t size)
{
    return std::string(text, size);
}

std::string currentThreadName()
{
    // Linux thread names take at most 16 bytes with their NUL, and a smaller buffer makes the call
    // fail. Zeroing it gives an empty name on failure.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

std::string makeTempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the XXXXXX in place, so the pattern has
    // to be a writable string, and afterwards it holds the real name.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-pipe-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying stops one byte short of the array, so the last byte stays zero from the initialiser
    // and terminates the path.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// A listening (or, once closed, abandoned) socket file made by the test itself.
int bindSocketAt(const std::string& path, bool listening)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return -1;
    // Without listen() the file exists but a connect to it is refused. The caller owns the
    // descriptor; closing it leaves the socket file in place, which is how the tests make an
    // abandoned one.
    if (listening && listen(fd, 8) != 0)
        return -1;
    return fd;
}

// What a client saw after its request: a reply message, the server's end-of-file, or an error.
struct Received {
    // Stays -1 when no receive took place, so a failed connect looks neither like a reply nor like
    // an end-of-file.
    ssize_t size = -1;
    std::string bytes;
    int error = 0;

    bool isReply() const { return size > 0; }
    // A Unix socket closed with unread data in it gives its peer ECONNRESET instead of an
    // end-of-file, so both count as a drop. A receive timeout has another errno and does not, so a
    // server that merely stays silent fails the test.
    bool isDropWithoutReply() const { return size == 0 || (size < 0 && error == ECONNRESET); }
};

// Owns one connection. When the connect fails, the descriptor is closed at once, connected() is
// false and connectError() holds the reason.
class Client {
public:
    explicit Client(const std::string& path)
    {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        timeval timeout{static_cast<time_t>(kPatience.count()), 0};
        // Turns a reply that never comes into a failed receive after kPatience, rather than a test
        // that hangs.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_un address = addressOf(path);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            // Saved before closeNow(), because close() may overwrite errno.
            connectError_ = errno;
            closeNow();
        }
    }
    ~Client() { closeNow(); }
    // A copy would close the same descriptor a second time, perhaps after the number had gone to
    // another socket.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int connectError() const { return connectError_; }

    bool send(const std::string& bytes)
    {
        // MSG_NOSIGNAL makes a write to a connection the server has closed fail with EPIPE;
        // otherwise SIGPIPE would end the whole test program. On a SOCK_SEQPACKET socket one send
        // is one message, so the server sees these bytes as a unit.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    Received receive()
    {
        char buffer[256];
        Received got;
        // One recv takes one whole message, so a reply needs no reassembly. A second call then
        // shows whether end-of-file follows.
        got.size = recv(fd_, buffer, sizeof(buffer), 0);
        if (got.size > 0)
            got.bytes.assign(buffer, static_cast<std::size_t>(got.size));
        else if (got.size < 0)
            got.error = errno;
        return got;
    }

    void closeNow()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int connectError_ = 0;
};

// One request over a fresh connection.
Received sendRequest(const std::string& path, const std::string& request)
{
    Client client(path);
    if (!client.connected()) {
        // The connect's errno is passed on in the result, so a test can tell a missing socket file
        // (ENOENT) from one that nobody listens on (ECONNREFUSED).
        Received failed;
        failed.error = client.connectError();
        return failed;
    }
    // The result is not checked: if the server has already hung up, the receive that follows
    // reports it.
    client.send(request);
    return client.receive();
}

// A running service on a socket path of its own, with hooks that record what they see.
class PipeServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = makeTempDir();
        ASSERT_FALSE(dir_.empty()) << "mkdtemp failed: " << std::strerror(errno);
        path_ = dir_ + "/pipeTank";
    }

    void TearDown() override
    {
        stopService();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    PipeHooks recordingHooks()
    {
        PipeHooks hooks;
        hooks.doCommand = [this](int32_t number) {
            {
                // The lock covers the recording only and is released before command_ runs. A
                // command may block until other workers arrive, and those need mutex_ to record
                // their own numbers first.
                std::lock_guard lock(mutex_);
                numbers_.push_back(number);
                workerNames_.push_back(currentThreadName());
            }
            return command_(number);
        };
        hooks.doBoardWord = [this](const quarn::pipe::BoardWord& word) {
            std::lock_guard lock(mutex_);
            words_.push_back(quarn::pipe::boardWordText(word));
            return wordCode_.load();
        };
        hooks.reportProgress = [this](int32_t hits) {
            std::lock_guard lock(mutex_);
            progress_.push_back(hits);
            listenerNames_.push_back(currentThreadName());
            // Runs with mutex_ held, so a side effect must not call numbers(), words() or
            // progress(), which would lock it again on the same thread. While a side effect
            // blocks, those calls block in other threads too.
            if (progressSideEffect_)
                progressSideEffect_();
        };
        hooks.cancellationPending = [this] { return cancel_.load(); };
        hooks.fatalError = [this] { ++fatalErrors_; };
        return hooks;
    }

    void createService() { service_ = std::make_unique<PipeService>(state_, recordingHooks(), path_); }

    void startService()
    {
        createService();
        listener_ = std::thread([this] { service_->BossThread(); });
        // Clients may connect only after this wait; before it the socket file may not exist yet.
        ASSERT_TRUE(service_->waitUntilListening(kPatience));
    }

    // For a start that must not get as far as listening: true once the listener has ended
    // without listening. A listener that does listen is stopped, so the test fails, not hangs.
    bool startEndsWithoutListening()
    {
        createService();
        listener_ = std::thread([this] { service_->BossThread(); });
        const bool listened = service_->waitUntilListening(kPatience);
        if (listened)
            service_->stop();
        listener_.join();
        return !listened;
    }

    // Stops the listener and waits for every worker, so nothing outlives the test.
    void stopService()
    {
        // Makes a second call harmless: a test may stop the service itself, or give it up
        // altogether, and TearDown still calls this.
        if (!service_)
            return;
        service_->stop();
        // Some tests join the listener themselves to see that it ends, and joining a thread twice
        // is an error.
        if (listener_.joinable())
            listener_.join();
        // The hooks hold a pointer to this fixture, so a worker still running after the test would
        // write into destroyed members.
        EXPECT_TRUE(service_->waitForWorkers(kPatience));
        service_.reset();
    }

    void waitForWorkers() { ASSERT_TRUE(service_->waitForWorkers(kPatience)); }

    std::vector<int32_t> numbers()
    {
        std::lock_guard lock(mutex_);
        return numbers_;
    }
    std::vector<std::string> words()
    {
        std::lock_guard lock(mutex_);
        return words_;
    }
    std::vector<int32_t> progress()
    {
        std::lock_guard lock(mutex_);
        return progress_;
    }

    // Progress is reported by the listener after the accept; a client may finish before that.
    bool waitForHits(int32_t hits)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            // Needs both signs: the counter may already have moved while the matching progress
            // entry is not yet recorded. Exact equality also means that a count which overshoots
            // ends in a failure after kPatience.
            if (state_.g_hits == hits && progress().size() == static_cast<std::size_t>(hits))
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    static std::vector<int32_t> oneTo(int32_t n)
    {
        // oneTo(3) is 1, 2, 3: the progress expected when each report carries the new total and
        // none is skipped or repeated.
        std::vector<int32_t> values(static_cast<std::size_t>(n));
        std::iota(values.begin(), values.end(), 1);
        return values;
    }

    ServerState state_;
    std::string dir_;
    std::string path_;
    // Echoes the number by default, so a reply shows how the request was parsed. It has no lock of
    // its own: a test that replaces it does so before startService(), when no worker can be
    // reading it.
    std::function<int32_t(int32_t)> command_ = [](int32_t number) { return number; };
    std::atomic<bool> cancel_{false};
    std::atomic<int> fatalErrors_{0};

    // Guards the vectors below and progressSideEffect_, which service threads use while the test's
    // thread reads or changes them.
    std::mutex mutex_;
    std::vector<int32_t> numbers_;
    std::vector<std::string> words_;  // each board word as its text
    std::atomic<int32_t> wordCode_{0};
    std::vector<std::string> workerNames_;
    std::vector<int32_t> progress_;
    std::vector<std::string> listenerNames_;
    std::function<void()> progressSideEffect_;  // runs on the listener's thread, under mutex_

    std::unique_ptr<PipeService> service_;
    std::thread listener_;
};

TEST_F(PipeServiceTest, RepliesWithTheCommandsCodeAsDecimalTextAndNul)
{
    struct Case {
        int32_t code;
        std::string reply;
    };
    // The smallest int32_t is written as a subtraction because 2147483648 does not fit an int
    // before the minus applies. It also gives the longest possible reply, 11 characters and the
    // NUL.
    const std::vector<Case> cases = {
        {2, "2\0"_bytes},
        {0, "0\0"_bytes},
        {-2, "-2\0"_bytes},
        {-3, "-3\0"_bytes},
        {-2147483647 - 1, "-2147483648\0"_bytes},
    };
    std::atomic<int32_t> code{0};
    // The number is ignored, so the reply depends on the code alone. The code is atomic because
    // the test's thread sets it and workers read it.
    command_ = [&code](int32_t) { return code.load(); };
    startService();
    for (const auto& c : cases) {
        code = c.code;
        const Received got = sendRequest(path_, "3\0"_bytes);
        ASSERT_TRUE(got.isReply()) << "code " << c.code << ": " << std::strerror(got.error);
        EXPECT_EQ(got.bytes, c.reply) << "code " << c.code;
    }
    waitForWorkers();
    EXPECT_EQ(numbers(), std::vector<int32_t>(cases.size(), 3));
    EXPECT_EQ(state_.g_hits, static_cast<int32_t>(cases.size()));
}

TEST_F(PipeServiceTest, ReadsTheNumberLikeAtoiOverTheReceivedBytes)
{
    struct Case {
        std::string request;
        int32_t number;
    };
    // The two 64-byte cases fill the request limit exactly. A reader that put its terminator over
    // the last byte would get 12345678 instead of 123456789, and 4 instead of 42. In "12 NUL 99
    // NUL" the first NUL ends the number, so the 99 is never seen.
    const std::vector<Case> cases = {
        {" 12\0"_bytes, 12},
        {"7abc\0"_bytes, 7},
        {"abc\0"_bytes, 0},
        {"-5\0"_bytes, -5},
        {"12\0" "99\0"_bytes, 12},
        {"80"_bytes, 80},  // no NUL at all
        // 64 bytes, no NUL: the last digits sit in the buffer's last bytes.
        {std::string(55, '0') + "123456789", 123456789},
        {std::string(62, ' ') + "42", 42},
    };
    startService();
    for (const auto& c : cases) {
        const Received got = sendRequest(path_, c.request);
        ASSERT_TRUE(got.isReply()) << "request \"" << c.request << "\"";
        EXPECT_EQ(got.bytes, std::to_string(c.number) + '\0') << "request \"" << c.request << "\"";
    }
    waitForWorkers();
    std::vector<int32_t> expected;
    for (const auto& c : cases)
        expected.push_back(c.number);
    EXPECT_EQ(numbers(), expected);
}

// A well-formed board word reaches its own hook, whose code is the reply; a request that names
// one but is malformed is answered -1 and reaches neither hook; numbers are read as before.
TEST_F(PipeServiceTest, BoardWordsGoToTheirHookAndMalformedOnesAreRefused)
{
    struct Case {
        std::string request;
        int32_t wordCode;       // what the word hook answers
        std::string reply;
        std::string word;       // what the word hook saw ("" for none)
        std::optional<int32_t> number;  // what the number hook saw
    };
    // The reply alone does not show which path was taken: "reset 2" gets 0 from the word hook,
    // while " reset 1" gets 0 because its leading space makes it a number and the default command
    // echoes atoi's 0. The last two columns tell them apart. Malformed words have a hook code of
    // 0, so their -1 cannot have come from the hook.
    const std::vector<Case> cases = {
        {"analog 1 128\0"_bytes, 0, "0\0"_bytes, "analog 1 128", std::nullopt},
        {"reset 2\0"_bytes, 0, "0\0"_bytes, "reset 2", std::nullopt},
        {"analog 2 255\0"_bytes, -4, "-4\0"_bytes, "analog 2 255", std::nullopt},
        {"reset 1\0"_bytes, -5, "-5\0"_bytes, "reset 1", std::nullopt},
        {"reset 1"_bytes, 0, "0\0"_bytes, "reset 1", std::nullopt},  // no NUL at all
        {"analog 1 256\0"_bytes, 0, "-1\0"_bytes, "", std::nullopt},
        {"analog 3 1\0"_bytes, 0, "-1\0"_bytes, "", std::nullopt},
        {"reset 0\0"_bytes, 0, "-1\0"_bytes, "", std::nullopt},
        {"reset  1\0"_bytes, 0, "-1\0"_bytes, "", std::nullopt},
        {"analogue\0"_bytes, 0, "-1\0"_bytes, "", std::nullopt},
        {"5\0"_bytes, 0, "5\0"_bytes, "", 5},
        {" reset 1\0"_bytes, 0, "0\0"_bytes, "", 0},  // not a word: atoi reads 0
    };
    startService();
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex_);
            words_.clear();
            numbers_.clear();
        }
        wordCode_ = c.wordCode;
        const Received got = sendRequest(path_, c.request);
        ASSERT_TRUE(got.isReply()) << c.request;
        EXPECT_EQ(got.bytes, c.reply) << c.request;
        // Waiting inside the loop completes this case's records before they are compared, and
        // keeps a late worker from writing after the next case has cleared them.
        waitForWorkers();
        EXPECT_EQ(words(), c.word.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.word})
            << c.request;
        EXPECT_EQ(numbers(), c.number ? std::vector<int32_t>{*c.number} : std::vector<int32_t>{}) << c.request;
    }
    // Malformed words are in this total too: twelve cases, twelve hits.
    EXPECT_EQ(state_.g_hits, static_cast<int32_t>(cases.size())) << "board words count as requests";
}

// The worker counts its request once it has read it (a "state" or "watch" would not count).
TEST_F(PipeServiceTest, EachConnectionIsCountedReportedAndServedByItsOwnNamedWorker)
{
    startService();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(sendRequest(path_, std::to_string(i) + '\0').isReply());
    // The reply to the third request does not prove that all the reports are recorded, so the
    // count is awaited before the names are compared.
    ASSERT_TRUE(waitForHits(3));
    waitForWorkers();
    // With the lock held here the members are read directly; progress() would try to take the same
    // mutex again.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(progress_, oneTo(3));
    // The progress reports are expected under the workers' names, so a request is counted on the
    // thread that serves it. The order is fixed because each request is answered before the next
    // one is sent.
    EXPECT_EQ(listenerNames_, (std::vector<std::string>{"Peon 1", "Peon 2", "Peon 3"}));
    EXPECT_EQ(workerNames_, (std::vector<std::string>{"Peon 1", "Peon 2", "Peon 3"}));
}

TEST_F(PipeServiceTest, UnreadableRequestsAreDroppedWithoutReplyButCounted)
{
    struct Case {
        const char* what;
        std::optional<std::string> request;  // nullopt: close without writing
    };
    // The limit is 64 bytes, and a NUL early in the message does not help: 2 bytes plus 63 spaces
    // is 65, so the 5 in front is not carried out. An empty message reads as zero bytes, just like
    // a client that closes without writing.
    const std::vector<Case> cases = {
        {"65 bytes", std::string(65, '1')},
        {"65 bytes with a NUL", "5\0"_bytes + std::string(63, ' ')},
        {"an empty message", std::string()},
        {"nothing at all", std::nullopt},
    };
    startService();
    int32_t hits = 0;
    for (const auto& c : cases) {
        Client client(path_);
        ASSERT_TRUE(client.connected()) << c.what;
        if (c.request) {
            ASSERT_TRUE(client.send(*c.request)) << c.what;
            const Received got = client.receive();
            EXPECT_TRUE(got.isDropWithoutReply())
                << c.what << ": size " << got.size << " " << std::strerror(got.error);
        }
        // For the case without a request this close is all the server gets to see, so it has to
        // come before the wait for the count.
        client.closeNow();
        ++hits;
        ASSERT_TRUE(waitForHits(hits)) << c.what;
    }
    waitForWorkers();
    EXPECT_TRUE(numbers().empty());
    EXPECT_EQ(progress(), oneTo(hits));

    // The service carries on as before.
    const Received got = sendRequest(path_, "4\0"_bytes);
    ASSERT_TRUE(got.isReply());
    EXPECT_EQ(got.bytes, "4\0"_bytes);
}

TEST_F(PipeServiceTest, ManyClientsAtOnceEachHaveTheirOwnWorker)
{
    constexpr int kClients = 32;
    std::mutex arrivalMutex;
    std::condition_variable allArrived;
    int arrived = 0;
    bool gaveUp = false;
    // Every command waits for all the others: only workers that run side by side get through.
    command_ = [&](int32_t number) -> int32_t {
        std::unique_lock lock(arrivalMutex);
        ++arrived;
        allArrived.notify_all();
        // The wait releases arrivalMutex, which lets the other workers in. With fewer than 32
        // workers at once, arrived would stay short of 32, the first wait would run out, and the
        // replies of -99 would fail the test.
        allArrived.wait_for(lock, kPatience, [&] { return arrived == kClients || gaveUp; });
        if (arrived != kClients) {
            gaveUp = true;  // the rest need not wait as long again
            allArrived.notify_all();
            return -99;
        }
        return number;
    };
    startService();

    // Sized in advance so that each client thread writes only its own element; no lock is needed,
    // and the joins make the results visible here.
    std::vector<Received> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { replies[i] = sendRequest(path_, std::to_string(100 + i) + '\0'); });
    for (auto& client : clients)
        client.join();

    for (int i = 0; i < kClients; ++i) {
        // The numbers 100 to 131 are all different, so a reply that went to the wrong client shows
        // up.
        ASSERT_TRUE(replies[i].isReply()) << "client " << i;
        EXPECT_EQ(replies[i].bytes, std::to_string(100 + i) + '\0') << "client " << i;
    }
    ASSERT_TRUE(waitForHits(kClients));
    waitForWorkers();
    // Although the requests overlap, the reports must arrive in counting order, 1 to 32.
    EXPECT_EQ(progress(), oneTo(kClients));
    std::lock_guard lock(mutex_);
    // Workers record their names in no fixed order, and std::unique finds only neighbouring
    // duplicates, so a sorted copy is checked.
    std::vector<std::string> names = workerNames_;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "a worker name repeats";
}

TEST_F(PipeServiceTest, StopFlagSetWhileARequestIsTakenCountsItAndDropsItWithoutReply)
{
    startService();
    // The window closes just as this request is taken: between counting and carrying it out.
    {
        std::lock_guard lock(mutex_);
        // The report comes after the count and before the command, so the flag is set in exactly
        // that gap: the hit stands, but the command hook is never reached.
        progressSideEffect_ = [this] { state_.g_kill = true; };
    }
    Client client(path_);
    ASSERT_TRUE(client.connected());
    client.send("3\0"_bytes);
    const Received got = client.receive();
    EXPECT_TRUE(got.isDropWithoutReply()) << "size " << got.size << " " << std::strerror(got.error);
    // The listener ends at the next client it takes, which gets no answer either.
    EXPECT_FALSE(sendRequest(path_, "3\0"_bytes).isReply());
    listener_.join();
    // Still 1 after two clients: the one that merely woke the listener is not counted.
    EXPECT_EQ(state_.g_hits, 1);
    EXPECT_EQ(progress(), oneTo(1));
    EXPECT_TRUE(numbers().empty());
    EXPECT_EQ(fatalErrors_, 0);
}

TEST_F(PipeServiceTest, AfterTheStopFlagNoClientGetsAReplyAndTheListenerEnds)
{
    startService();
    state_.g_kill = true;
    // The listener may be waiting for a client: only a client wakes it. Whether this one is
    // still taken (and counted) or finds the socket gone, it never gets an answer.
    const Received got = sendRequest(path_, "3\0"_bytes);
    EXPECT_FALSE(got.isReply()) << got.bytes;
    listener_.join();
    EXPECT_LE(state_.g_hits, 1);
    EXPECT_TRUE(numbers().empty());
    // symlink_status does not follow links, so even a dangling link left under this name would
    // count as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_)));
}

TEST_F(PipeServiceTest, StopFlagSetBeforeTheStartCreatesNothing)
{
    state_.g_kill = true;
    EXPECT_TRUE(startEndsWithoutListening());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_)));
    // Stopping before the start is an orderly end and reports no fatal error, unlike a path that
    // cannot be used.
    EXPECT_EQ(fatalErrors_, 0);
}

TEST_F(PipeServiceTest, CancellationEndsTheListenerAfterTheConnectionInHand)
{
    startService();
    {
        std::lock_guard lock(mutex_);
        progressSideEffect_ = [this] { cancel_ = true; };
    }
    // The window asks to cancel while a request is served; that request is still answered. The
    // listener ends at its next look at the cancellation: at once when it has not gone back to
    // waiting yet, else after the client it takes next, which is then still served.
    const Received got = sendRequest(path_, "6\0"_bytes);
    ASSERT_TRUE(got.isReply());
    EXPECT_EQ(got.bytes, "6\0"_bytes);
    const Received next = sendRequest(path_, "7\0"_bytes);
    if (next.isReply()) {
        EXPECT_EQ(next.bytes, "7\0"_bytes);
    }
    listener_.join();
    waitForWorkers();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_)))
        << "the ended listener left its socket file behind";
    // ENOENT shows that the name itself is gone; a stale socket file would give ECONNREFUSED.
    EXPECT_EQ(sendRequest(path_, "6\0"_bytes).error, ENOENT);
}

// The process may end right after the closing sequence's stop(), with the listener still busy:
// the socket file must be gone when stop() returns, but only while it is still the listener's.
TEST_F(PipeServiceTest, StopRemovesTheListenersOwnSocketFileBeforeItReturns)
{
    for (const bool replacedMeanwhile : {false, true}) {
        SCOPED_TRACE(replacedMeanwhile ? "another socket took the name" : "the listener's own file");
        startService();
        std::promise<void> entered;
        std::promise<void> release;
        // A shared_future because the lambda is stored in a std::function, which must be copyable,
        // and a plain future can only be moved.
        std::shared_future<void> released = release.get_future().share();
        {
            std::lock_guard lock(mutex_);
            progressSideEffect_ = [&entered, released] {
                entered.set_value();
                released.wait();
            };
        }
        // The listener takes this client and then stays busy in its progress report.
        const int client = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf(path_);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // From here on the progress report is known to be blocked, with mutex_ held, until release
        // is set. The stop() below therefore has to do its work while the service is busy.
        entered.get_future().wait();
        int other = -1;
        if (replacedMeanwhile) {
            // The name is freed and taken by a socket of the test's own, so the path still exists
            // but no longer leads to the service's file.
            ASSERT_EQ(unlink(path_.c_str()), 0);
            other = bindSocketAt(path_, true);
            ASSERT_GE(other, 0);
        }

        service_->stop();

        struct stat info{};
        // The first round expects the file to be gone, the second expects the other socket to be
        // still there.
        EXPECT_EQ(lstat(path_.c_str(), &info) == 0, replacedMeanwhile);
        // Has to come before stopService(), whose waits could not end while the report is blocked.
        release.set_value();
        close(client);
        stopService();
        // Checked again because the ending listener may clean up as well, and that must not take
        // the other socket either.
        EXPECT_EQ(lstat(path_.c_str(), &info) == 0, replacedMeanwhile) << "after the listener ended";
        if (other >= 0) {
            close(other);
            unlink(path_.c_str());
        }
        std::lock_guard lock(mutex_);
        // The lambda refers to this round's promise, which is about to be destroyed, so it must
        // not be left for a later report.
        progressSideEffect_ = nullptr;
    }
}

TEST_F(PipeServiceTest, SocketFileIsMode0660WhateverTheUmask)
{
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        // The umask belongs to the whole process, so it is changed only for the start and put back
        // once the socket exists.
        const mode_t previous = umask(mask);
        startService();
        umask(previous);
        struct stat info{};
        ASSERT_EQ(lstat(path_.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        // bind() alone would give 0755 under umask 022 and no permissions at all under 0777, so
        // 0660 in every round means the mode is set explicitly. The mask 07777 also catches stray
        // setuid, setgid and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, 0660u) << "umask " << std::oct << mask;
        stopService();
    }
}

TEST_F(PipeServiceTest, AbandonedSocketOfOursIsReplaced)
{
    const int old = bindSocketAt(path_, true);
    ASSERT_GE(old, 0);
    close(old);  // the file stays: a server that died
    // Confirms the starting point: the file is there but nobody listens, so the start below really
    // has something to replace.
    ASSERT_EQ(sendRequest(path_, "1\0"_bytes).error, ECONNREFUSED);

    startService();
    const Received got = sendRequest(path_, "1\0"_bytes);
    ASSERT_TRUE(got.isReply());
    EXPECT_EQ(got.bytes, "1\0"_bytes);
    EXPECT_EQ(fatalErrors_, 0);
}

TEST_F(PipeServiceTest, WorksThroughTheEnvironmentVariableAndTheDefaultConstructor)
{
    const char* previous = std::getenv("QUARN_PIPE");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("QUARN_PIPE", path_.c_str(), 1);
    // The variable is put back right after this, before the listener starts, so the path must be
    // read during construction.
    service_ = std::make_unique<PipeService>(state_, recordingHooks());
    if (saved)
        setenv("QUARN_PIPE", saved->c_str(), 1);
    else
        unsetenv("QUARN_PIPE");
    EXPECT_EQ(service_->socketPath(), path_);
    listener_ = std::thread([this] { service_->BossThread(); });
    ASSERT_TRUE(service_->waitUntilListening(kPatience));
    EXPECT_EQ(sendRequest(path_, "9\0"_bytes).bytes, "9\0"_bytes);
}

TEST_F(PipeServiceTest, WorkerThatOutlivesTheServiceStillAnswers)
{
    startService();
    Client client(path_);
    ASSERT_TRUE(client.connected());
    // A worker has taken the connection.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // waitForWorkers(0ms) returns true while no worker is running, so the loop goes on until one
    // has taken the connection. Stopping earlier could end the listener with the client still in
    // the queue.
    while (service_->waitForWorkers(0ms) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // The worker waits for the request while the service goes away.
    service_->stop();
    listener_.join();
    // The request is sent only after this, so the worker has to answer without the service object.
    // TearDown then finds no service to wait for; the reply and end-of-file below are the test's
    // signs that the worker has done its part.
    service_.reset();
    ASSERT_TRUE(client.send("5\0"_bytes));
    const Received got = client.receive();
    ASSERT_TRUE(got.isReply());
    EXPECT_EQ(got.bytes, "5\0"_bytes);
    EXPECT_EQ(client.receive().size, 0);  // then the server's end-of-file
}

// Something other than an abandoned socket of ours holds the path: it is left as it is.
class OccupiedPathTest : public PipeServiceTest {
protected:
    struct Identity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        mode_t mode = 0;
        uid_t owner = 0;
    };

    Identity identityOf(const std::string& path)
    {
        // lstat describes the link itself and not its target, so replacing a link is noticed.
        // Device and inode together identify the file; mode and owner show whether it was altered
        // in place.
        struct stat info{};
        if (lstat(path.c_str(), &info) != 0)
            return {};
        return {true, info.st_dev, info.st_ino, info.st_mode, info.st_uid};
    }

    void expectRefusedAndUntouched(const char* what)
    {
        const Identity before = identityOf(path_);
        ASSERT_TRUE(before.exists) << what;
        EXPECT_TRUE(startEndsWithoutListening()) << what;
        // The counter is not reset between calls, so this helper can be used once per test.
        EXPECT_EQ(fatalErrors_, 1) << what;
        EXPECT_EQ(state_.g_hits, 0) << what;
        const Identity after = identityOf(path_);
        EXPECT_TRUE(after.exists) << what;
        EXPECT_EQ(after.device, before.device) << what;
        EXPECT_EQ(after.inode, before.inode) << what;
        EXPECT_EQ(after.mode, before.mode) << what;
        EXPECT_EQ(after.owner, before.owner) << what;
    }

    std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(OccupiedPathTest, RegularFile)
{
    std::ofstream(path_) << "precious";
    expectRefusedAndUntouched("regular file");
    EXPECT_EQ(readFile(path_), "precious");
}

TEST_F(OccupiedPathTest, SymlinkToAFile)
{
    const std::string target = dir_ + "/target";
    std::ofstream(target) << "precious";
    std::filesystem::create_symlink(target, path_);
    // The mode is compared as well because a chmod on path_ would follow the link and change the
    // target.
    const Identity targetBefore = identityOf(target);
    expectRefusedAndUntouched("symlink to a file");
    EXPECT_EQ(readFile(target), "precious");
    EXPECT_EQ(identityOf(target).mode, targetBefore.mode);
}

TEST_F(OccupiedPathTest, SymlinkToAnAbandonedSocket)
{
    const std::string target = dir_ + "/oldTank";
    const int old = bindSocketAt(target, false);
    ASSERT_GE(old, 0);
    close(old);
    // The same socket directly at path_ would be replaced; reached through a link it must be
    // refused, and neither link nor target removed.
    std::filesystem::create_symlink(target, path_);
    expectRefusedAndUntouched("symlink to an abandoned socket");
    EXPECT_TRUE(identityOf(target).exists);
}

TEST_F(OccupiedPathTest, DanglingSymlink)
{
    std::filesystem::create_symlink(dir_ + "/nowhere", path_);
    expectRefusedAndUntouched("dangling symlink");
    EXPECT_FALSE(identityOf(dir_ + "/nowhere").exists);
}

TEST_F(OccupiedPathTest, Folder)
{
    std::filesystem::create_directory(path_);
    expectRefusedAndUntouched("folder");
}

TEST_F(OccupiedPathTest, LiveServer)
{
    const int live = bindSocketAt(path_, true);
    ASSERT_GE(live, 0);
    expectRefusedAndUntouched("live server");
    // Nobody accepts on this socket: the connect succeeds by joining the backlog, which is enough
    // to show that the name still leads to the live listener.
    Client client(path_);
    EXPECT_TRUE(client.connected()) << "the live server lost its socket";
    close(live);
}

TEST_F(OccupiedPathTest, AbandonedSocketOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a socket file to another user";
    const int old = bindSocketAt(path_, false);
    ASSERT_GE(old, 0);
    close(old);
    // Root could remove this file whatever its permissions, so only a check of the owner can
    // account for the refusal.
    ASSERT_EQ(lchown(path_.c_str(), 65534, 65534), 0) << std::strerror(errno);
    expectRefusedAndUntouched("another user's socket");
}

TEST_F(OccupiedPathTest, MissingFolder)
{
    path_ = dir_ + "/no/such/folder/pipeTank";
    EXPECT_TRUE(startEndsWithoutListening());
    EXPECT_EQ(fatalErrors_, 1);
    // Looks at the topmost missing folder, so creating even part of the path would be noticed.
    EXPECT_FALSE(identityOf(dir_ + "/no").exists);
}

// PipeDrop on one end of a socket pair, the test playing the client on the other.
class PipeDropTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_), 0);
        timeval timeout{static_cast<time_t>(kPatience.count()), 0};
        setsockopt(client(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    // Closes only the client's end. The server's end goes to PipeDrop or PeonThread, which closes
    // it; closing it here again could hit a descriptor reused elsewhere.
    void TearDown() override
    {
        if (ends_[1] >= 0)
            close(ends_[1]);
    }

    int server() const { return ends_[0]; }
    int client() const { return ends_[1]; }

    int ends_[2] = {-1, -1};
};

TEST_F(PipeDropTest, ShutsTheWriteSideAndClosesOnlyAfterTheClientHasClosed)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point dropped;
    std::thread drop([&] {
        PipeService::PipeDrop(server());
        // The time is written on this thread and read only after the join, so it needs no lock.
        dropped = Clock::now();
    });
    char buffer[8];
    EXPECT_EQ(recv(client(), buffer, sizeof(buffer), 0), 0) << "no end-of-file after the drop";
    // Gives a PipeDrop that does not wait for the client time to return too early, while staying
    // well inside the one second or so it is willing to wait.
    std::this_thread::sleep_for(100ms);
    const Clock::time_point clientClosed = Clock::now();
    close(ends_[1]);
    // Marks the end as closed so that TearDown does not close the number again.
    ends_[1] = -1;
    drop.join();
    EXPECT_GE(dropped, clientClosed) << "closed before the client had closed";
}

TEST_F(PipeDropTest, GivesUpWaitingForAClientThatStaysAfterAboutOneSecond)
{
    const auto start = std::chrono::steady_clock::now();
    PipeService::PipeDrop(server());
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound allows for timer rounding; the wide upper one keeps a busy machine from
    // failing the test.
    EXPECT_GE(waited, PipeService::kDropWait - 50ms);
    EXPECT_LT(waited, PipeService::kDropWait + 5s);
    // The server's end is closed: the client's write now fails.
    EXPECT_EQ(send(client(), "x", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(PipeDropTest, PeonThreadAnswersOneRequestOnAGivenConnection)
{
    ServerState state;
    PipeHooks hooks;
    // Doubling shows that the reply is the hook's result and not the request sent back: 21 must
    // come back as 42.
    hooks.doCommand = [](int32_t number) { return number * 2; };
    // BossThread is never started here, so nothing is bound at this path.
    PipeService service(state, hooks, "unused");
    // The socket pair holds the message until the worker reads it, so the request can be sent
    // before the thread exists.
    ASSERT_EQ(send(client(), "21\0", 3, 0), 3);
    std::thread peon([&] { service.PeonThread(server()); });
    char buffer[64];
    const ssize_t size = recv(client(), buffer, sizeof(buffer), 0);
    EXPECT_EQ(std::string(buffer, size > 0 ? static_cast<std::size_t>(size) : 0), "42\0"_bytes);
    EXPECT_EQ(recv(client(), buffer, sizeof(buffer), 0), 0);
    close(ends_[1]);
    ends_[1] = -1;
    peon.join();
}

}  // namespace
