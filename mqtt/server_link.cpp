/*
 * Talks to the server over Unix SOCK_SEQPACKET sockets, where one send is one message and one
 * receive takes one message. StateWatch keeps a single connection open: the caller polls fd() and
 * then calls receive(). sendCommand opens a new connection for each request and closes it after
 * one reply, a timeout or a cancellation. Both go through connectSocket, which checks the peer
 * before anything is sent.
 */
#include "server_link.h"

#include "peer_check.h"
#include "pipe_protocol.h"
#include "request_claim.h"
#include "request_words.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quarn::mqtt {

namespace {

// A server whose backlog is full holds connect; the watch is tried again later instead.
constexpr timeval kConnectWait{1, 0};
// Far above the document's size; a longer message is no document of this server.
constexpr std::size_t kLargestDocument = 64 * 1024;

bool connectSocket(int fd, const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that would fill sun_path is refused, so the zeroed rest leaves a NUL after the copy.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    // On Linux the send timeout also bounds a blocking connect, so it must be set first; later
    // sends on this socket keep the same limit.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kConnectWait, sizeof(kConnectWait)) != 0)
        return false;
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);
    while (::connect(fd, generic, sizeof(address)) != 0) {
        if (errno != EINTR)
            return false;
    }
    // A document from anyone but the server is never trusted.
    return pipe::peerIsServer(fd, path);
}

bool sendMessage(int fd, const std::string& request)
{
    ssize_t sent;
    do {
        sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(request.size());
}

}  // namespace

bool StateWatch::open()
{
    // Drops any earlier watch, so opening again leaks no descriptor.
    close();
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    if (!connectSocket(fd_, socketPath_) || !sendMessage(fd_, std::string(pipe::kWatchWord) + '\0')) {
        close();
        return false;
    }
    return true;
}

void StateWatch::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

StateWatch::Received StateWatch::receive(std::string& document)
{
    std::vector<char> buffer(kLargestDocument);
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t length;
    do {
        length = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    } while (length < 0 && errno == EINTR);
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Received::Nothing;
    // A length of 0 is the peer's close; MSG_TRUNC marks a message longer than the 65536-byte
    // buffer, whose rest is already lost.
    if (length <= 0 || (message.msg_flags & MSG_TRUNC) != 0) {
        close();
        return Received::Lost;
    }
    document.assign(buffer.data(), static_cast<std::size_t>(length));
    return Received::Document;
}

std::optional<int32_t> sendCommand(const std::string& socketPath, const std::string& word,
                                   std::chrono::steady_clock::time_point deadline, int cancelFd)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<int32_t> code;
    // The request as quarnweb sends it, one message: the text with its NUL, then the bridge names
    // itself as the hub that gives the command (the server records it as said by our user).
    if (connectSocket(fd, socketPath) && sendMessage(fd, pipe::claimedMessage(word, {"hub", "", "quarn-mqtt"}))) {
        char reply[pipe::kMessageSize];
        for (;;) {
            // Worked out anew on each pass, so an interrupted poll does not extend the wait.
            // Rounding up turns 0.4 ms left into 1 ms, where rounding down would give 0 and end
            // the wait early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd entries[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
            // Without a cancelFd only the first entry is handed to poll.
            const int ready = ::poll(entries, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            // Cancellation wins even when a reply is ready at the same moment.
            if (ready <= 0 || (cancelFd >= 0 && entries[1].revents != 0))
                break;
            iovec part{reply, sizeof(reply)};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            ssize_t length;
            do {
                length = ::recvmsg(fd, &message, MSG_DONTWAIT);
            } while (length < 0 && errno == EINTR);
            // One receive settles the request: an empty or cut reply leaves the code unset.
            if (length > 0 && (message.msg_flags & MSG_TRUNC) == 0)
                code = pipe::parseNumber(reply, static_cast<std::size_t>(length));
            break;
        }
    }
    ::close(fd);
    return code;
}

}  // namespace quarn::mqtt
