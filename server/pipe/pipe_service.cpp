#include "pipe/pipe_service.h"

#include "core/threads.h"
#include "pipe_protocol.h"
#include "request_words.h"
#include "state/state_document.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

namespace quarn {

struct PipeService::Shared {
    Shared(PipeHooks h, ServerState& s) : hooks(std::move(h)), state(s) {}

    // False when the overall bound or the user's is reached; the connection is then not served.
    bool connectionStarted(uid_t user)
    {
        std::lock_guard lock(mutex);
        int& mine = connectionsByUser[user];
        if (runningWorkers >= kMaxConnections || mine >= kMaxConnectionsPerUser) {
            if (mine == 0)
                connectionsByUser.erase(user);
            return false;
        }
        ++mine;
        ++runningWorkers;
        return true;
    }

    void connectionFinished(uid_t user)
    {
        std::lock_guard lock(mutex);
        if (--connectionsByUser[user] == 0)
            connectionsByUser.erase(user);
        if (--runningWorkers == 0)
            idle.notify_all();
    }

    // False when kMaxWatchers already watch, or kMaxWatchersPerUser of this user.
    bool watcherStarted(uid_t user)
    {
        std::lock_guard lock(mutex);
        int& mine = watchersByUser[user];
        if (watchers >= kMaxWatchers || mine >= kMaxWatchersPerUser) {
            if (mine == 0)
                watchersByUser.erase(user);
            return false;
        }
        ++mine;
        ++watchers;
        return true;
    }

    void watcherFinished(uid_t user)
    {
        std::lock_guard lock(mutex);
        if (--watchersByUser[user] == 0)
            watchersByUser.erase(user);
        if (--watchers == 0)
            idle.notify_all();
    }

    // Counts one request in g_hits and reports the count; the reports come in counting order.
    void countRequest()
    {
        std::lock_guard lock(hitsMutex);
        const int32_t hits = state.g_hits.fetch_add(1) + 1;
        try {
            if (hooks.reportProgress)
                hooks.reportProgress(hits);
        } catch (...) {
            // A report that cannot be queued is lost, as one for a window that is gone.
        }
    }

    const PipeHooks hooks;
    ServerState& state;
    // Set by finishWatchers once the last change has been announced.
    std::atomic<bool> finishing{false};
    std::mutex mutex;
    std::condition_variable idle;
    int runningWorkers = 0;
    int watchers = 0;
    std::map<uid_t, int> connectionsByUser;
    std::map<uid_t, int> watchersByUser;
    std::mutex hitsMutex;
};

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

void sendReply(int fd, const char* reply, std::size_t length)
{
    // The client may be gone; that is not an error here, and must not raise SIGPIPE.
    while (send(fd, reply, length, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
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

// False when the document could not be handed over whole within the watcher's send limit.
bool sendDocument(int fd, const std::string& document)
{
    ssize_t sent;
    do {
        sent = send(fd, document.data(), document.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(document.size());
}

// How often an idle watcher looks whether its client has gone, reads, or the server is ending.
constexpr auto kWatchCheckPeriod = std::chrono::milliseconds(200);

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

private:
    int fd_;
    Clock::time_point since_;
    int lastUnread_ = 0;
    uint64_t sentSinceCheck_ = 0;
};

enum class Wait { Changed, Finishing, End };

// Waits for the next change or the close's last step; End when the client has gone or reads
// nothing.
Wait waitForChange(const PipeService::Shared& shared, int fd, uint64_t& seen, ReadingCheck& reading)
{
    const ChangeNotifier& changes = shared.state.changes;
    for (;;) {
        if (shared.finishing)
            return Wait::Finishing;
        const uint64_t now = changes.waitBeyond(seen, kWatchCheckPeriod);
        if (now != seen) {
            seen = now;
            return Wait::Changed;
        }
        if (shared.finishing)
            return Wait::Finishing;
        if (peerClosed(fd) || !reading.keepsReading())
            return Wait::End;
    }
}

// The document now and after each change, each only when it differs from the last one sent.
// The count is read before the document is built, so a change made meanwhile is never missed.
// The close stops the listener, switches every output off and only then lets the watchers end:
// a watcher builds its last document after it has seen `finishing`, so the last document it
// sends shows everything off.
void watchState(PipeService::Shared& shared, int fd)
{
    const auto sendLimit = std::chrono::duration_cast<std::chrono::microseconds>(PipeService::kWatchSendLimit);
    const timeval limit{static_cast<time_t>(sendLimit.count() / 1'000'000),
                        static_cast<suseconds_t>(sendLimit.count() % 1'000'000)};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0)
        return;
    ReadingCheck reading(fd);
    std::string last;
    uint64_t seen = shared.state.changes.count();
    for (;;) {
        const bool lastRound = shared.finishing;
        std::string document = shared.hooks.stateDocument();
        if (document != last) {
            if (!sendDocument(fd, document))
                return;  // a client that stopped reading is dropped
            reading.sent(document.size());
            last = std::move(document);
        }
        if (lastRound || waitForChange(shared, fd, seen, reading) == Wait::End)
            return;
    }
}

void serveWatcher(PipeService::Shared& shared, int fd, uid_t user)
{
    if (!shared.watcherStarted(user))
        return;  // over the bound: hung up on without a document
    try {
        watchState(shared, fd);
    } catch (...) {
    }
    shared.watcherFinished(user);
}

void answerRequest(PipeService::Shared& shared, int fd, uid_t user)
{
    const PipeHooks& hooks = shared.hooks;
    char request[pipe::kMessageSize];
    const ssize_t received =
        waitForRequest(fd, PipeService::kRequestReadLimit) ? receiveRequest(fd, request, sizeof(request)) : -1;
    const auto length = static_cast<std::size_t>(std::max<ssize_t>(received, 0));
    if (received > 0 && pipe::isRequestWord(request, length, pipe::kStateWord)) {
        const std::string document = hooks.stateDocument();
        sendReply(fd, document.data(), document.size());
        return;
    }
    if (received > 0 && pipe::isRequestWord(request, length, pipe::kWatchWord)) {
        serveWatcher(shared, fd, user);
        return;
    }
    shared.countRequest();
    // Nothing is carried out for a client that has hung up (it gave up waiting, for instance
    // while the server was stopped), nor once the server is closing.
    if (received <= 0 || shared.state.g_kill || clientHungUp(fd))
        return;
    int32_t code = -1;
    if (const auto word = pipe::parseBoardWord(request, length))
        code = hooks.doBoardWord ? hooks.doBoardWord(*word) : -1;
    else if (hooks.doCommand && !pipe::namesBoardWord(request, length))
        code = hooks.doCommand(pipe::parseNumber(request, length));
    char reply[pipe::kMessageSize];
    sendReply(fd, reply, pipe::formatReply(code, reply, sizeof(reply)));
}

void serveConnection(PipeService::Shared& shared, int fd, uid_t user)
{
    try {
        answerRequest(shared, fd, user);
    } catch (...) {
        // A failing command gets no reply; the connection is still ended below.
    }
    PipeService::PipeDrop(fd);
}

// After our write side is shut down the client reads the reply, then its end-of-file; waiting
// for the client to close lets it read the whole reply before the connection goes.
void waitForPeerClose(int fd, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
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

}  // namespace

namespace {

PipeHooks withStateDocument(PipeHooks hooks, ServerState& state)
{
    if (!hooks.stateDocument)
        hooks.stateDocument = [&state] { return stateDocument(state); };
    return hooks;
}

}  // namespace

PipeService::PipeService(ServerState& state, PipeHooks hooks)
    : PipeService(state, std::move(hooks), pipe::serverPipePath())
{
}

PipeService::PipeService(ServerState& state, PipeHooks hooks, std::string socketPath)
    : state_(state),
      socketPath_(std::move(socketPath)),
      shared_(std::make_shared<Shared>(withStateDocument(std::move(hooks), state), state)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

PipeService::~PipeService()
{
    stop();
    {
        std::unique_lock lock(listenerMutex_);
        listenerChanged_.wait(lock, [this] { return !listenerRunning_; });
    }
    // Watchers use the server's state; each ends within one check period of finishing, or its
    // send limit for a client that reads nothing.
    shared_->finishing = true;
    state_.changes.notify();
    {
        std::unique_lock lock(shared_->mutex);
        shared_->idle.wait(lock, [this] { return shared_->watchers == 0; });
    }
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

void PipeService::BossThread()
{
    raiseCurrentThreadPriority();
    setCurrentThreadName("Boss");
    {
        std::lock_guard lock(listenerMutex_);
        if (listenerRunning_ || stage_ != ListenerStage::NotStarted)
            return;
        listenerRunning_ = true;
    }
    try {
        runListener();
    } catch (...) {
        // The listener's thread belongs to the window's worker; nothing may escape onto it.
    }
    std::lock_guard lock(listenerMutex_);
    stage_ = ListenerStage::Ended;
    listenerRunning_ = false;
    listenerChanged_.notify_all();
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
    return shared_->connectionStarted(user);
}

bool PipeService::shouldEnd()
{
    if (state_.g_kill || stopping_)
        return true;
    try {
        return shared_->hooks.cancellationPending && shared_->hooks.cancellationPending();
    } catch (...) {
        return false;
    }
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
    try {
        std::thread([shared = shared_, fd, user, serial] {
            try {
                setCurrentThreadName("Peon " + std::to_string(serial));
            } catch (...) {
                // An unnamed worker serves just as well.
            }
            serveConnection(*shared, fd, user);
            shared->connectionFinished(user);
        }).detach();
    } catch (...) {
        // No thread took the connection, so it is still the listener's to close.
        close(fd);
        shared_->connectionFinished(user);
    }
}

void PipeService::PeonThread(int fd)
{
    ucred peer{};
    socklen_t size = sizeof(peer);
    const uid_t user = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.uid : 0;
    serveConnection(*shared_, fd, user);
}

void PipeService::PipeDrop(int fd)
{
    if (fd < 0)
        return;
    shutdown(fd, SHUT_WR);
    waitForPeerClose(fd, kDropWait);
    close(fd);
}

bool PipeService::finishWatchers(std::chrono::milliseconds limit)
{
    shared_->finishing = true;
    state_.changes.notify();  // wakes the watchers at once
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, limit, [this] { return shared_->watchers == 0; });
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

bool PipeService::waitUntilListening(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(listenerMutex_);
    listenerChanged_.wait_for(lock, timeout, [this] { return stage_ != ListenerStage::NotStarted; });
    return listened_;
}

bool PipeService::waitForWorkers(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, timeout, [this] { return shared_->runningWorkers == 0; });
}

void PipeService::setListenerStage(ListenerStage stage)
{
    std::lock_guard lock(listenerMutex_);
    stage_ = stage;
    if (stage == ListenerStage::Listening)
        listened_ = true;
    listenerChanged_.notify_all();
}

void PipeService::fatalError() const
{
    try {
        if (shared_->hooks.fatalError)
            shared_->hooks.fatalError();
    } catch (...) {
    }
}

}  // namespace quarn
