// The web client's exchange on Linux: the request socket, SOCK_SEQPACKET.

#include "pipe_exchange.h"

#include "peer_check.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn::web {

namespace {

using Clock = ExchangeClock;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A missing socket file or nobody listening fails at once; a full backlog makes connect wait
// for the server to take a connection, bounded by the send time-out.
bool connectTo(const Socket& socket, const std::string& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const auto busyWait = std::chrono::duration_cast<std::chrono::microseconds>(kBusyWait).count();
    const timeval limit{static_cast<time_t>(busyWait / 1'000'000), static_cast<suseconds_t>(busyWait % 1'000'000)};
    if (setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0)
        return false;
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);
    while (::connect(socket.fd(), generic, sizeof(address)) != 0) {
        if (errno != EINTR)
            return false;
    }
    // Only the server gets the request: a socket someone else put at the path is no server.
    return pipe::peerIsServer(socket.fd(), socketPath);
}

bool sendMessage(const Socket& socket, const char* data, std::size_t length)
{
    ssize_t sent;
    do {
        // MSG_NOSIGNAL: a server that has gone must give a failure, not end the program.
        sent = ::send(socket.fd(), data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(length);
}

// Waits for the reply until `deadline`; false when it passes first.
bool waitForReply(const Socket& socket, Clock::time_point deadline)
{
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd readable{socket.fd(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// One whole message of at most the buffer's size; a longer one, an end of file, a reset
// connection and no reply before `deadline` are all failures.
bool receiveMessage(const Socket& socket, Clock::time_point deadline, char* buffer, std::size_t size,
                    std::size_t& received)
{
    if (!waitForReply(socket, deadline))
        return false;
    iovec part{buffer, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t length;
    do {
        length = ::recvmsg(socket.fd(), &message, MSG_DONTWAIT);
    } while (length < 0 && errno == EINTR);
    if (length <= 0 || (message.msg_flags & MSG_TRUNC) != 0)
        return false;
    received = static_cast<std::size_t>(length);
    return true;
}

}  // namespace

bool exchangeMessages(const std::string& pipePath, const char* request, std::size_t length, char* reply,
                      std::size_t size, std::size_t& received, Clock::time_point deadline)
{
    const Socket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    return socket.fd() >= 0 && connectTo(socket, pipePath) && sendMessage(socket, request, length)
           && receiveMessage(socket, deadline, reply, size, received);
}

}  // namespace quarn::web
