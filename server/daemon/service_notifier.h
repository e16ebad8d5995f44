#pragma once
// The service manager's notification protocol (sd_notify): readiness, status, watchdog and
// stopping. Without NOTIFY_SOCKET every call does nothing.

#include <chrono>
#include <string>

namespace quarn::daemon {

class ServiceNotifier {
public:
    ServiceNotifier();

    void ready(const std::string& status) const;
    void status(const std::string& status) const;
    void watchdog() const;
    void stopping() const;

    // Half the watchdog period the manager asked for, or zero when it asked for none.
    std::chrono::microseconds keepAlivePeriod() const { return keepAlive_; }

private:
    std::chrono::microseconds keepAlive_{0};
};

}  // namespace quarn::daemon
