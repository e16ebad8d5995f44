#include "pipe/pipe_service.h"

#include "core/threads.h"
#include "pipe_protocol.h"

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
    explicit Shared(PipeHooks h) : hooks(std::move(h)) {}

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

    const PipeHooks hooks;
    std::mutex mutex;
    std::condition_variable idle;
    int runningWorkers = 0;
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

void answerRequest(const PipeHooks& hooks, int fd)
{
    char request[pipe::kMessageSize];
    const ssize_t received = receiveRequest(fd, request, sizeof(request));
    if (received <= 0)
        return;
    const int32_t number = pipe::parseNumber(request, static_cast<std::size_t>(received));
    const int32_t code = hooks.doCommand ? hooks.doCommand(number) : -1;
    char reply[pipe::kMessageSize];
    sendReply(fd, reply, pipe::formatReply(code, reply, sizeof(reply)));
}

void serveConnection(const PipeHooks& hooks, int fd)
{
    try {
        answerRequest(hooks, fd);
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

PipeService::PipeService(ServerState& state, PipeHooks hooks)
    : PipeService(state, std::move(hooks), pipe::serverPipePath())
{
}

PipeService::PipeService(ServerState& state, PipeHooks hooks, std::string socketPath)
    : state_(state),
      socketPath_(std::move(socketPath)),
      shared_(std::make_shared<Shared>(std::move(hooks))),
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
            serveConnection(shared->hooks, fd);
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
    serveConnection(shared_->hooks, fd);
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
