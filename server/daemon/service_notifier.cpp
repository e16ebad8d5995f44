#include "service_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quarn::daemon {

namespace {

// NOTIFY_SOCKET names a file socket ("/...") or an abstract one ("@..."); anything else is not ours
// to use. Returns the address length, 0 when there is none.
socklen_t managerAddress(sockaddr_un& address)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@'))
        return 0;
    const std::size_t length = std::strlen(name);
    if (length < 2 || length > sizeof(address.sun_path))
        return 0;
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, length);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';  // the abstract name has no terminating zero
    else if (length == sizeof(address.sun_path))
        return 0;  // a file name needs room for its terminating zero
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
}

// The watchdog period in microseconds the manager asked this very process for, or 0.
uint64_t watchdogMicroseconds()
{
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !*usec)
        return 0;
    // The variable is meant for the manager's child only: another process that inherited it is
    // not watched.
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long owner = std::strtoull(pid, &end, 10);
        if (errno != 0 || *end != '\0' || owner != static_cast<unsigned long long>(::getpid()))
            return 0;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    return errno == 0 && *end == '\0' && usec[0] != '-' ? value : 0;
}

}  // namespace

ServiceNotifier::ServiceNotifier()
{
    sockaddr_un address;
    addressLength_ = managerAddress(address);
    if (addressLength_ > 0)
        address_ = address;
    if (const uint64_t usec = watchdogMicroseconds(); usec > 0)
        keepAlive_ = std::chrono::microseconds(usec / 2);
}

void ServiceNotifier::ready(const std::string& status) const
{
    send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::status(const std::string& status) const
{
    send("STATUS=" + status);
}

void ServiceNotifier::watchdog() const
{
    send("WATCHDOG=1");
}

void ServiceNotifier::stopping() const
{
    send("STOPPING=1");
}

void ServiceNotifier::reloading() const
{
    send("RELOADING=1");
}

// One datagram per message; a manager that does not listen costs nothing but the attempt.
void ServiceNotifier::send(std::string_view message) const
{
    if (addressLength_ == 0)
        return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ssize_t sent;
    do {
        sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address_), addressLength_);
    } while (sent < 0 && errno == EINTR);
    ::close(fd);
}

}  // namespace quarn::daemon
