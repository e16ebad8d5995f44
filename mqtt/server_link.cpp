#include "server_link.h"

#include "peer_check.h"
#include "pipe_protocol.h"
#include "request_words.h"
#include "web_query.h"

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
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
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

bool sendWord(int fd, std::string_view word)
{
    const std::string request = std::string(word) + '\0';
    ssize_t sent;
    do {
        sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(request.size());
}

}  // namespace

bool StateWatch::open()
{
    close();
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    if (!connectSocket(fd_, socketPath_) || !sendWord(fd_, pipe::kWatchWord)) {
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
    if (length <= 0 || (message.msg_flags & MSG_TRUNC) != 0) {
        close();
        return Received::Lost;
    }
    document.assign(buffer.data(), static_cast<std::size_t>(length));
    return Received::Document;
}

std::optional<int32_t> sendCommand(const std::string& socketPath, int32_t number)
{
    web::MessageBuffer request{};
    const std::string text = std::to_string(number);
    std::memcpy(request.data(), text.c_str(), text.size() + 1);
    web::MessageBuffer reply{};
    std::size_t received = 0;
    if (web::callServer(socketPath, request, reply, received) != 0)
        return std::nullopt;
    return pipe::parseNumber(reply.data(), received);
}

}  // namespace quarn::mqtt
