#include "board/sim_transport.h"

std::string qnsrv::SimSocketTransport::socketPath(const std::string& dir, int address)
{
#ifdef _WIN32
    // A named pipe: DIR, or \\.\pipe\DIR when it is not one already, then \board<address>.
    static constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
    const std::string base = dir.rfind(kPipePrefix, 0) == 0 ? dir : kPipePrefix + dir;
    return base + "\\board" + std::to_string(address);
#else
    return dir + "/board" + std::to_string(address);
#endif
}

qnsrv::SimSocketTransport::SimSocketTransport(std::string dir, std::chrono::milliseconds proofTimeout,
                                              std::chrono::milliseconds answerTimeout)
    : dir_(std::move(dir)), proofTimeout_(proofTimeout), answerTimeout_(answerTimeout)
{
}

// The Linux side; the Windows one is in sim_transport_windows.cpp.
#ifndef _WIN32

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>

namespace qnsrv {

namespace {

constexpr uint8_t kReadRequest = 'R';
constexpr uint8_t kBusyNotice = 'B';
constexpr size_t kReportSize = std::tuple_size_v<Report>;

// Owns one socket descriptor.
class SocketFd {
public:
    explicit SocketFd(int fd) : fd_(fd) {}
    ~SocketFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;

    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool setTimeouts(int fd, std::chrono::milliseconds timeout)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0
           && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool sendMessage(int fd, const void* data, size_t length)
{
    ssize_t sent;
    do {
        // A simulator that went away must not raise SIGPIPE in the server.
        sent = ::send(fd, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(length);
}

// Exactly one 9-byte message; anything longer, shorter, an error or EOF is a failure.
bool receiveReport(int fd, Report& report)
{
    uint8_t buffer[kReportSize + 1];
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t received;
    do {
        received = ::recvmsg(fd, &message, 0);
    } while (received < 0 && errno == EINTR);
    if (received != static_cast<ssize_t>(kReportSize) || (message.msg_flags & MSG_TRUNC))
        return false;
    std::memcpy(report.data(), buffer, kReportSize);
    return true;
}

bool exchangeInputReport(int fd, Report& report)
{
    return sendMessage(fd, &kReadRequest, 1) && receiveReport(fd, report);
}

// An answer that came after its read gave up must not pass for the answer to the next request.
// False when the simulator has closed the connection.
bool discardLateAnswers(int fd)
{
    uint8_t buffer[kReportSize + 1];
    for (;;) {
        ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0)
            continue;
        if (received < 0 && errno == EINTR)
            continue;
        return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

class SimSocketDevice : public BoardDevice {
public:
    explicit SimSocketDevice(int fd) : socket_(fd) {}

    bool writeReport(const Report& report) override
    {
        std::lock_guard lock(mutex_);
        return sendMessage(socket_.get(), report.data(), report.size());
    }

    bool readReport(Report& report) override
    {
        // The lock keeps each request paired with its own answer.
        std::lock_guard lock(mutex_);
        return discardLateAnswers(socket_.get()) && exchangeInputReport(socket_.get(), report);
    }

    int descriptor() const override { return socket_.get(); }

private:
    SocketFd socket_;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<BoardDevice> SimSocketTransport::open(int address)
{
    const std::string path = socketPath(dir_, address);
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    if (path.size() >= sizeof peer.sun_path)
        return nullptr;
    std::memcpy(peer.sun_path, path.c_str(), path.size() + 1);

    SocketFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (socket.get() < 0 || !setTimeouts(socket.get(), proofTimeout_))
        return nullptr;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
        return nullptr;
    // The simulator accepts a second connection to a taken board and closes it at once, so only
    // an answered request proves that this connection is the board's.
    Report proof{};
    if (!exchangeInputReport(socket.get(), proof))
        return nullptr;
    if (!setTimeouts(socket.get(), answerTimeout_))
        return nullptr;
    return std::make_unique<SimSocketDevice>(socket.release());
}

bool SimSocketTransport::heldByAnother(int address)
{
    const std::string path = socketPath(dir_, address);
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    if (path.size() >= sizeof peer.sun_path)
        return false;
    std::memcpy(peer.sun_path, path.c_str(), path.size() + 1);
    SocketFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (socket.get() < 0 || !setTimeouts(socket.get(), proofTimeout_))
        return false;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
        return false;
    uint8_t answer[kReportSize + 1];
    ssize_t received;
    do {
        received = ::recv(socket.get(), answer, sizeof answer, 0);
    } while (received < 0 && errno == EINTR);
    return received == 1 && answer[0] == kBusyNotice;
}

}  // namespace qnsrv

#endif
