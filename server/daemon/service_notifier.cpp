#include "service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace quarn::daemon {

ServiceNotifier::ServiceNotifier()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        keepAlive_ = std::chrono::microseconds(usec / 2);
}

void ServiceNotifier::ready(const std::string& status) const
{
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void ServiceNotifier::status(const std::string& status) const
{
    sd_notify(0, ("STATUS=" + status).c_str());
}

void ServiceNotifier::watchdog() const
{
    sd_notify(0, "WATCHDOG=1");
}

void ServiceNotifier::stopping() const
{
    sd_notify(0, "STOPPING=1");
}

}  // namespace quarn::daemon
