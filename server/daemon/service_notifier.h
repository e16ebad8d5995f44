#pragma once
// The service manager's notification protocol (sd_notify): readiness, status, watchdog and
// stopping. Without NOTIFY_SOCKET every call does nothing. Written here rather than taken from
// libsystemd, which with the libraries it pulls in took a quarter of the daemon's resident memory.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>

namespace quarn::daemon {

class ServiceNotifier {
public:
    ServiceNotifier();

    void ready(const std::string& status) const;
    void status(const std::string& status) const;
    void watchdog() const;
    void stopping() const;
    // A reload has begun; ready() ends it.
    void reloading() const;

    // True when a manager asked to be told (NOTIFY_SOCKET names a socket).
    bool managed() const { return addressLength_ > 0; }

    // Half the watchdog period the manager asked for, or zero when it asked for none.
    std::chrono::microseconds keepAlivePeriod() const { return keepAlive_; }

private:
    void send(std::string_view message) const;

    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
    std::chrono::microseconds keepAlive_{0};
};

}  // namespace quarn::daemon
