// The simulator transport against hand-made peers that misbehave in ways k8055sim does not.

#include "board/sim_transport.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace qnsrv {
namespace {

using namespace std::chrono_literals;

// A listening socket at DIR/board<address>; `serve` runs on its own thread with each accepted
// connection.
class FakePeer {
public:
    FakePeer(const std::string& dir, int address)
    {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        std::string path = SimSocketTransport::socketPath(dir, address);
        std::strncpy(local.sun_path, path.c_str(), sizeof local.sun_path - 1);
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0
                     && ::listen(fd_, 4) == 0;
    }
    ~FakePeer()
    {
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that still waits
        if (server_.joinable())
            server_.join();
        closeListener();
    }

    bool listening() const { return listening_; }
    void closeListener()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void serveOne(std::function<void(int)> serve)
    {
        server_ = std::thread([this, serve = std::move(serve)] {
            int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            serve(connection);
            ::close(connection);
        });
    }

private:
    int fd_ = -1;
    bool listening_ = false;
    std::thread server_;
};

bool receiveRequest(int connection)
{
    uint8_t request[16];
    return ::recv(connection, request, sizeof request, 0) == 1 && request[0] == 'R';
}

void answer(int connection, const Report& report)
{
    ::send(connection, report.data(), report.size(), MSG_NOSIGNAL);
}

TEST(SimSocketTransportTest, OpenFailsWithoutAnAnsweringBoard)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.valid());
    SimSocketTransport transport(dir.path(), 200ms);
    EXPECT_EQ(transport.open(0), nullptr) << "no socket file";

    // A listener that never takes the connection nor answers: the proof runs out of time.
    FakePeer silent(dir.path(), 1);
    ASSERT_TRUE(silent.listening());
    EXPECT_EQ(transport.open(1), nullptr);

    // A peer that answers with something that is not an input report.
    FakePeer odd(dir.path(), 2);
    ASSERT_TRUE(odd.listening());
    odd.serveOne([](int connection) {
        if (receiveRequest(connection))
            ::send(connection, "short", 5, MSG_NOSIGNAL);
    });
    EXPECT_EQ(transport.open(2), nullptr);

    // A socket file that nobody listens on any more.
    FakePeer gone(dir.path(), 3);
    gone.closeListener();
    EXPECT_EQ(transport.open(3), nullptr);
}

TEST(SimSocketTransportTest, LateAnswerIsNotTakenForTheNextOne)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.valid());
    const Report late{0, 1, 0, 1, 1, 1, 0, 1, 0};
    const Report current{0, 2, 0, 2, 2, 2, 0, 2, 0};
    std::atomic<bool> lateSent{false};
    FakePeer peer(dir.path(), 0);
    ASSERT_TRUE(peer.listening());
    peer.serveOne([&](int connection) {
        if (!receiveRequest(connection))
            return;
        answer(connection, Report{});  // the proof
        if (!receiveRequest(connection))
            return;
        std::this_thread::sleep_for(300ms);  // past the reader's patience
        answer(connection, late);
        lateSent = true;
        if (receiveRequest(connection))
            answer(connection, current);
        uint8_t rest[16];
        ::recv(connection, rest, sizeof rest, 0);  // until the client closes
    });

    SimSocketTransport transport(dir.path(), 2s, 100ms);
    auto board = transport.open(0);
    ASSERT_NE(board, nullptr);
    Report report{};
    EXPECT_FALSE(board->readReport(report));
    while (!lateSent)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(board->readReport(report));
    EXPECT_EQ(report, current);
}

TEST(SimSocketTransportTest, VanishedSimulatorFailsReadsAndWritesWithoutSignal)
{
    ::signal(SIGPIPE, SIG_DFL);  // a send without MSG_NOSIGNAL would end this process
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.valid());
    FakePeer peer(dir.path(), 0);
    ASSERT_TRUE(peer.listening());
    peer.serveOne([](int connection) {
        if (receiveRequest(connection))
            answer(connection, Report{});
    });
    SimSocketTransport transport(dir.path());
    auto board = transport.open(0);
    ASSERT_NE(board, nullptr);
    Report report{};
    // The peer closes right after the proof.
    EXPECT_FALSE(board->readReport(report));
    EXPECT_FALSE(board->writeReport(Report{0, 5, 1, 0, 0, 0, 0, 16, 16}));
    EXPECT_FALSE(board->readReport(report));
}

}  // namespace
}  // namespace qnsrv
