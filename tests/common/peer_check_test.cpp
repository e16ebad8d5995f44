// The clients' check of the process behind the request socket, as an attacker meets it: a user
// who could put a socket of her own at the server's path while the server was away. quarnweb
// and the MQTT bridge must send her nothing and take nothing from her.

#include "peer_check.h"
#include "server_link.h"
#include "web_query.h"

#include "as_user.h"
#include "temp_dir.h"

#include <chrono>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using testsupport::TempDir;

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// A server that answers every request "0" with a forged document for "watch", running as `uid`
// in a child; reports through a pipe how many requests reached it.
class FakeServer {
public:
    FakeServer(const std::string& path, uid_t uid)
    {
        int ready[2];
        if (::pipe(counts_) != 0 || ::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(counts_[0]);
            ::close(ready[0]);
            const gid_t group = testsupport::kNogroup;
            if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(uid) != 0)
                ::_exit(126);
            const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un address = addressOf(path);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                ::chmod(path.c_str(), 0666) != 0 || ::listen(listener, 8) != 0)
                ::_exit(1);
            [[maybe_unused]] const ssize_t said = ::write(ready[1], "r", 1);
            for (;;) {
                const int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0)
                    continue;
                pollfd entry{fd, POLLIN, 0};
                char request[64];
                if (::poll(&entry, 1, 2000) > 0 && ::recv(fd, request, sizeof(request), 0) > 0) {
                    [[maybe_unused]] const ssize_t counted = ::write(counts_[1], "q", 1);
                    const char* answer = std::strcmp(request, "watch") == 0 ? "{\"forged\":1}" : "0";
                    ::send(fd, answer, std::strlen(answer) + 1, MSG_NOSIGNAL);
                }
                ::close(fd);
            }
        }
        ::close(counts_[1]);
        ::close(ready[1]);
        char byte = 0;
        started_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~FakeServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(counts_[0]);
    }
    bool started() const { return started_; }
    // Requests that reached the fake so far (after the clients have finished).
    int requests()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        int count = 0;
        char byte;
        while (::read(counts_[0], &byte, 1) == 1)
            ++count;
        return count;
    }

private:
    pid_t pid_ = -1;
    int counts_[2] = {-1, -1};
    bool started_ = false;
};

class PeerCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to act as other users";
        ASSERT_TRUE(dir_.valid());
        testsupport::letOthersPass(dir_.path());
    }

    // A folder owned by `owner` in which everyone may create names (the case the server now
    // refuses, and the one an attacker would look for).
    std::string folderOwnedBy(uid_t owner, const std::string& name)
    {
        const std::string folder = dir_.file(name);
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        EXPECT_EQ(::chown(folder.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
        return folder;
    }

    // Whether each client went through with the server at `path`: the web client's request, the
    // web client's state request, the bridge's command and the bridge's watch.
    struct Outcome {
        bool peer = false;
        bool request = false;
        bool state = false;
        bool command = false;
        bool watch = false;
    };
    static Outcome tryClients(const std::string& path)
    {
        Outcome outcome;
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf(path);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            outcome.peer = quarn::pipe::peerIsServer(fd, path);
        ::close(fd);
        quarn::web::MessageBuffer request{};
        std::memcpy(request.data(), "3", 2);
        quarn::web::MessageBuffer reply{};
        std::size_t received = 0;
        outcome.request = quarn::web::callServer(path, request, reply, received) == 0;
        std::string document;
        outcome.state = quarn::web::fetchState(path, document);
        outcome.command =
            quarn::mqtt::sendCommand(path, "3", std::chrono::steady_clock::now() + std::chrono::seconds(10)).has_value();
        quarn::mqtt::StateWatch watch(path);
        if (watch.open()) {
            pollfd entry{watch.fd(), POLLIN, 0};
            outcome.watch = ::poll(&entry, 1, 10000) > 0 &&
                            watch.receive(document) == quarn::mqtt::StateWatch::Received::Document;
        }
        return outcome;
    }

    TempDir dir_;
};

TEST_F(PeerCheckTest, ASocketThatAnotherUserPutAtThePathGetsNothing)
{
    // The folder is root's; the socket at the path is nobody's, as a group member could bind it
    // in a folder where the group may create names.
    const std::string path = folderOwnedBy(0, "run") + "/pipeTank";
    FakeServer fake(path, testsupport::kNobody);
    ASSERT_TRUE(fake.started());
    const Outcome outcome = tryClients(path);
    EXPECT_FALSE(outcome.peer);
    EXPECT_FALSE(outcome.request) << "quarnweb took the fake's reply";
    EXPECT_FALSE(outcome.state) << "quarnweb took the fake's document";
    EXPECT_FALSE(outcome.command) << "the bridge took the fake's reply";
    EXPECT_FALSE(outcome.watch) << "the bridge watched the fake";
    EXPECT_EQ(fake.requests(), 0) << "a request reached the fake";
}

// The same programs reach a server that runs as the folder's owner, or as root.
TEST_F(PeerCheckTest, TheFoldersOwnerOrRootIsTheServer)
{
    for (const uid_t server : {testsupport::kNobody, uid_t{0}}) {
        SCOPED_TRACE(::testing::Message() << "server user " << server);
        const std::string path = folderOwnedBy(testsupport::kNobody, "run" + std::to_string(server)) + "/pipeTank";
        FakeServer real(path, server);
        ASSERT_TRUE(real.started());
        const Outcome outcome = tryClients(path);
        EXPECT_TRUE(outcome.peer);
        EXPECT_TRUE(outcome.request);
        EXPECT_TRUE(outcome.state);
        EXPECT_TRUE(outcome.command);
        EXPECT_TRUE(outcome.watch);
        EXPECT_EQ(real.requests(), 4);
    }
}

}  // namespace
