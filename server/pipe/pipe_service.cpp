#include "pipe/pipe_service.h"

#include "core/threads.h"
#include "pipe_protocol.h"
#include "request_words.h"
#include "state/state_document.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace quarn {

struct PipeService::Shared {
    Shared(PipeHooks h, ServerState& s) : hooks(std::move(h)), state(s) {}

    void workerStarted()
    {
        std::lock_guard lock(mutex);
        ++runningWorkers;
    }

    void workerFinished()
    {
        std::lock_guard lock(mutex);
        if (--runningWorkers == 0)
            idle.notify_all();
    }

    // False when kMaxWatchers already watch.
    bool watcherStarted()
    {
        std::lock_guard lock(mutex);
        if (watchers >= kMaxWatchers)
            return false;
        ++watchers;
        return true;
    }

    void watcherFinished()
    {
        std::lock_guard lock(mutex);
        if (--watchers == 0)
            idle.notify_all();
    }

    bool ending() const { return stopping || state.g_kill; }

    const PipeHooks hooks;
    ServerState& state;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable idle;
    int runningWorkers = 0;
    int watchers = 0;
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

// Reads the one request message; -1 when it cannot be read or is longer than the buffer.
ssize_t receiveRequest(int fd, char* buffer, std::size_t size)
{
    iovec part{buffer, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t received;
    do {
        received = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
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

// How often an idle watcher looks whether its client has gone or the server is ending.
constexpr auto kWatchCheckPeriod = std::chrono::milliseconds(200);

// Waits for the next change; false when the client has gone or the server is ending first.
bool waitForChange(const PipeService::Shared& shared, int fd, uint64_t& seen)
{
    const ChangeNotifier& changes = shared.state.changes;
    for (;;) {
        const uint64_t now = changes.waitBeyond(seen, kWatchCheckPeriod);
        if (now != seen) {
            seen = now;
            return true;
        }
        if (shared.ending() || peerClosed(fd))
            return false;
    }
}

// The document now and after each change, each only when it differs from the last one sent.
// The count is read before the document is built, so a change made meanwhile is never missed.
void watchState(PipeService::Shared& shared, int fd)
{
    const auto sendLimit = std::chrono::duration_cast<std::chrono::microseconds>(PipeService::kWatchSendLimit);
    const timeval limit{static_cast<time_t>(sendLimit.count() / 1'000'000),
                        static_cast<suseconds_t>(sendLimit.count() % 1'000'000)};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0)
        return;
    std::string last;
    uint64_t seen = shared.state.changes.count();
    for (;;) {
        std::string document = shared.hooks.stateDocument();
        if (document != last) {
            if (!sendDocument(fd, document))
                return;  // a client that stopped reading is dropped
            last = std::move(document);
        }
        if (shared.ending() || !waitForChange(shared, fd, seen))
            return;
    }
}

void serveWatcher(PipeService::Shared& shared, int fd)
{
    if (!shared.watcherStarted())
        return;  // over the bound: hung up on without a document
    try {
        watchState(shared, fd);
    } catch (...) {
    }
    shared.watcherFinished();
}

void answerRequest(PipeService::Shared& shared, int fd)
{
    const PipeHooks& hooks = shared.hooks;
    char request[pipe::kMessageSize];
    const ssize_t received = receiveRequest(fd, request, sizeof(request));
    if (received <= 0)
        return;
    const auto length = static_cast<std::size_t>(received);
    if (pipe::isRequestWord(request, length, pipe::kStateWord)) {
        const std::string document = hooks.stateDocument();
        sendReply(fd, document.data(), document.size());
        return;
    }
    if (pipe::isRequestWord(request, length, pipe::kWatchWord)) {
        serveWatcher(shared, fd);
        return;
    }
    const int32_t number = pipe::parseNumber(request, length);
    const int32_t code = hooks.doCommand ? hooks.doCommand(number) : -1;
    char reply[pipe::kMessageSize];
    sendReply(fd, reply, pipe::formatReply(code, reply, sizeof(reply)));
}

void serveConnection(PipeService::Shared& shared, int fd)
{
    try {
        answerRequest(shared, fd);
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
    : PipeService(state, std::move(hooks), pipe::pipePath())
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
    // Watchers use the server's state; each ends within one check period of stop().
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
    setListenerStage(ListenerStage::Listening);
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
        const int32_t hits = state_.g_hits.fetch_add(1) + 1;
        reportProgress(hits);
        if (state_.g_kill) {
            close(fd);  // the server is closing: counted, but no reply
            return;
        }
        startWorker(fd, hits);
    }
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

void PipeService::startWorker(int fd, int32_t hits)
{
    shared_->workerStarted();
    try {
        std::thread([shared = shared_, fd, hits] {
            try {
                setCurrentThreadName("Peon " + std::to_string(hits));
            } catch (...) {
                // An unnamed worker serves just as well.
            }
            serveConnection(*shared, fd);
            shared->workerFinished();
        }).detach();
    } catch (...) {
        // No thread took the connection, so it is still the listener's to close.
        close(fd);
        shared_->workerFinished();
    }
}

void PipeService::PeonThread(int fd)
{
    serveConnection(*shared_, fd);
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
    shared_->stopping = true;
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof(one));
    }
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

void PipeService::reportProgress(int32_t hits) const
{
    try {
        if (shared_->hooks.reportProgress)
            shared_->hooks.reportProgress(hits);
    } catch (...) {
        // A report that cannot be queued is lost, as one for a window that is gone.
    }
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
