// The request pipe's Linux side: a SOCK_SEQPACKET Unix socket, its file, and the connections'
// peer credentials.

#include "pipe/pipe_service.h"

#include "platform/threads.h"
#include "pipe/request_channel.h"
#include "pipe_protocol.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace quarn {

namespace {

// Paces the listener when accept keeps failing (e.g. no descriptors left), so it does not spin.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);
constexpr mode_t kSocketMode = 0660;

bool fillAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

sockaddr* asSockaddr(sockaddr_un& address)
{
    return reinterpret_cast<sockaddr*>(&address);
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

bool sameFile(const struct stat& info, const FileIdentity& identity)
{
    return info.st_dev == identity.device && info.st_ino == identity.inode;
}

// A socket file of ours that nobody listens on any more: a server that died left it behind.
bool isAbandonedSocketOfOurs(const std::string& path, const struct stat& info)
{
    if (!S_ISSOCK(info.st_mode) || info.st_uid != geteuid())
        return false;
    sockaddr_un address;
    if (!fillAddress(path, address))
        return false;
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    const int rc = connect(probe, asSockaddr(address), sizeof(address));
    const int error = errno;
    close(probe);
    return rc != 0 && error == ECONNREFUSED;
}

// Makes the path free for bind. Only an abandoned socket of ours is removed; anything else at
// the path (a file, a symlink, a folder, another user's socket, a live server) is left alone.
bool clearSocketPath(const std::string& path)
{
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0)
        return errno == ENOENT;
    if (!isAbandonedSocketOfOurs(path, info))
        return false;
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

void removeSocketFile(const std::string& path, const FileIdentity& identity)
{
    struct stat info{};
    if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && sameFile(info, identity))
        unlink(path.c_str());
}

// The listening socket and the file it is bound to; both go when it is destroyed.
class ListeningSocket {
public:
    ListeningSocket() = default;
    ~ListeningSocket() { release(); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    bool open(const std::string& path, int backlog);
    int fd() const { return fd_; }
    const FileIdentity& identity() const { return identity_; }

private:
    bool bindWithMode(sockaddr_un& address);
    void release();

    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    FileIdentity identity_;
};

bool ListeningSocket::open(const std::string& path, int backlog)
{
    path_ = path;
    sockaddr_un address;
    if (!fillAddress(path, address) || !clearSocketPath(path))
        return false;
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return false;
    if (!bindWithMode(address) || listen(fd_, backlog) != 0) {
        release();
        return false;
    }
    return true;
}

bool ListeningSocket::bindWithMode(sockaddr_un& address)
{
    if (bind(fd_, asSockaddr(address), sizeof(address)) != 0)
        return false;
    struct stat info{};
    if (lstat(path_.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    bound_ = true;
    identity_ = {info.st_dev, info.st_ino};
    // fchmod does not reach a Unix socket's file and umask is process-wide, so the mode is set
    // on the path. Until listen() every connect is refused, so nobody gets in under the old mode.
    if (chmod(path_.c_str(), kSocketMode) != 0)
        return false;
    return lstat(path_.c_str(), &info) == 0 && sameFile(info, identity_) &&
           (info.st_mode & 07777) == kSocketMode;
}

void ListeningSocket::release()
{
    if (bound_)
        removeSocketFile(path_, identity_);
    bound_ = false;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

using Clock = std::chrono::steady_clock;

// Waits until the request can be read; false when the client sends nothing in time.
bool waitForRequest(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (remaining <= 0)
            return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(remaining));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// Reads the one request message; -1 when it cannot be read or is longer than the buffer.
ssize_t receiveRequest(int fd, char* buffer, std::size_t size)
{
    iovec part{buffer, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t received;
    do {
        received = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received > 0 && (message.msg_flags & MSG_TRUNC))
        return -1;
    return received;
}

// True once the client has closed its connection (or it broke). The request it sent before is
// still there to read, so only the hang-up tells.
bool clientHungUp(int fd)
{
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    int ready;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
}

// True once the client has closed its end; anything it sends meanwhile is discarded.
bool peerClosed(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0)
        return false;
    if (entry.revents & (POLLHUP | POLLERR))
        return true;
    char scratch[pipe::kMessageSize];
    const ssize_t received = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
    return received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Whether a watcher's client takes what it is sent. The kernel charges every message sent to
// the sender's socket until the client has read it (SIOCOUTQ, in bytes of buffer memory, which
// is never less than the message's own size). So the amount left unread grows by at least the
// bytes sent unless the client reads; when it does not shrink below that for the limit, or
// nothing sent is ever taken, the client reads nothing.
class ReadingCheck {
public:
    explicit ReadingCheck(int fd) : fd_(fd), since_(Clock::now()) {}

    void sent(std::size_t bytes) { sentSinceCheck_ += bytes; }

    // False once the client has left something unread, without taking anything, for the limit.
    bool keepsReading()
    {
        int unread = 0;
        if (ioctl(fd_, SIOCOUTQ, &unread) != 0)
            return true;  // cannot tell: the send limit still applies
        const auto now = Clock::now();
        const auto bound = static_cast<uint64_t>(lastUnread_) + sentSinceCheck_;
        if (unread == 0 || static_cast<uint64_t>(unread) < bound)
            since_ = now;  // everything taken, or at least something
        lastUnread_ = unread;
        sentSinceCheck_ = 0;
        return unread == 0 || now - since_ < PipeService::kWatchSendLimit;
    }

    // What is left of the bound since the client last took something (at least a millisecond:
    // a zero send limit would mean none).
    std::chrono::milliseconds timeLeft() const
    {
        const auto left = PipeService::kWatchSendLimit -
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since_);
        return std::max(left, std::chrono::milliseconds(1));
    }

private:
    int fd_;
    Clock::time_point since_;
    int lastUnread_ = 0;
    uint64_t sentSinceCheck_ = 0;
};

// A connection from accept; the client's user comes from its peer credentials and was counted
// by the listener before the worker started.
class SocketLink : public ClientLink {
public:
    SocketLink(int fd, uid_t user) : fd_(fd), user_(user), reading_(fd) {}

    long readRequest(char* buffer, std::size_t size, std::chrono::milliseconds limit) override
    {
        return waitForRequest(fd_, limit) ? receiveRequest(fd_, buffer, size) : -1;
    }

    bool admit(PipeService::Shared&) override { return true; }
    const PipeService::ClientUser& user() const override { return user_; }
    std::string userText() const override { return localUserText(user_); }
    bool clientHungUp() override { return quarn::clientHungUp(fd_); }

    // The client may be gone; that is not an error here, and must not raise SIGPIPE. A message
    // the socket cannot take whole within `limit` is a failure.
    bool sendMessage(const std::string& message, std::chrono::milliseconds limit) override
    {
        if (limit != sendLimit_) {
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
            const timeval bound{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
            if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound)) != 0)
                return false;
            sendLimit_ = limit;
        }
        ssize_t sent;
        do {
            sent = send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(message.size());
    }

    bool watcherGone() override { return peerClosed(fd_) || !reading_.keepsReading(); }
    void documentSent(std::size_t bytes) override { reading_.sent(bytes); }
    std::chrono::milliseconds watchSendLimit() override { return reading_.timeLeft(); }

private:
    int fd_;
    uid_t user_;
    ReadingCheck reading_;
    std::chrono::milliseconds sendLimit_{0};
};

// After our write side is shut down the client reads the reply, then its end-of-file; waiting
// for the client to close lets it read the whole reply before the connection goes.
void waitForPeerClose(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (remaining <= 0)
            return;
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(remaining));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        char scratch[pipe::kMessageSize];
        const ssize_t received = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (received == 0)
            return;
        if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
        // Anything more the client sends is discarded.
    }
}

void serveSocket(PipeService::Shared& shared, int fd, uid_t user)
{
    {
        SocketLink link(fd, user);
        serveConnection(shared, link);
    }
    PipeService::PipeDrop(fd);
}

}  // namespace

void PipeService::openWakeUp()
{
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void PipeService::closeWakeUp()
{
    if (wakeFd_ >= 0)
        close(wakeFd_);
    wakeFd_ = -1;
}

void PipeService::runListener()
{
    if (state_.g_kill || stopping_)
        return;
    ListeningSocket listener;
    if (wakeFd_ < 0 || !listener.open(socketPath_, kBacklog)) {
        fatalError();
        return;
    }
    {
        std::lock_guard lock(listenerMutex_);
        socketFile_ = {listener.identity().device, listener.identity().inode};
        socketFileBound_ = true;
    }
    setListenerStage(ListenerStage::Listening);
    uint32_t serial = 0;
    while (!shouldEnd()) {
        if (!waitForClient(listener.fd()))
            return;
        const int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A client that left before it was taken costs nothing; a shortage of descriptors
            // or memory may pass, so the listener carries on after a short pause.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(kAcceptRetryPause);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (state_.g_kill) {
            close(fd);  // the server is closing: no reply
            return;
        }
        uid_t user = 0;
        if (!admit(fd, user)) {
            close(fd);  // hung up on at once: the client reads the end of the connection
            continue;
        }
        startWorker(fd, user, ++serial);
    }
}

// A connection is served when its client user and the process have room for it. Descriptors are
// handed out lowest first, so the new one's number tells how many are in use.
bool PipeService::admit(int fd, uid_t& user)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(fd) + kReservedDescriptors >= limit.rlim_cur)
        return false;
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    user = peer.uid;
    if (!shared_->connectionStarted())
        return false;
    if (shared_->userConnectionStarted(user))
        return true;
    shared_->connectionFinished();
    return false;
}

bool PipeService::waitForClient(int listenFd) const
{
    pollfd entries[2] = {{listenFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        const int ready = poll(entries, 2, -1);
        if (ready > 0)
            return (entries[1].revents & POLLIN) == 0;
        if (ready < 0 && errno != EINTR)
            std::this_thread::sleep_for(kAcceptRetryPause);
    }
}

void PipeService::startWorker(int fd, uid_t user, uint32_t serial)
{
    const auto finished = [shared = shared_, user] {
        shared->userConnectionFinished(user);
        shared->connectionFinished();
    };
    try {
        std::thread([shared = shared_, fd, user, serial, finished] {
            try {
                setCurrentThreadName("Peon " + std::to_string(serial));
            } catch (...) {
                // An unnamed worker serves just as well.
            }
            serveSocket(*shared, fd, user);
            finished();
        }).detach();
    } catch (...) {
        // No thread took the connection, so it is still the listener's to close.
        close(fd);
        finished();
    }
}

void PipeService::PeonThread(int fd)
{
    ucred peer{};
    socklen_t size = sizeof(peer);
    const uid_t user = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.uid : 0;
    serveSocket(*shared_, fd, user);
}

void PipeService::PipeDrop(int fd)
{
    if (fd < 0)
        return;
    shutdown(fd, SHUT_WR);
    waitForPeerClose(fd, kDropWait);
    close(fd);
}

void PipeService::stop()
{
    stopping_ = true;
    removeSocketFileNow();
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof(one));
    }
}

// The process may end right after stop() without the listener running again, so the file goes
// here; the listener's own removal then finds nothing of its own left.
void PipeService::removeSocketFileNow()
{
    std::lock_guard lock(listenerMutex_);
    if (!socketFileBound_)
        return;
    socketFileBound_ = false;
    removeSocketFile(socketPath_, {socketFile_.device, socketFile_.inode});
}

}  // namespace quarn
