// The notification socket and watchdog period as the service manager hands them over in the
// environment: which addresses are used, and which watchdog requests concern this process.

#include "service_notifier.h"

#include "scoped_env.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace quarn::daemon {
namespace {

using namespace std::chrono_literals;

// A datagram socket standing for the manager, bound to a file or to an abstract name.
class Manager {
public:
    explicit Manager(const std::string& name)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        else
            path_ = name;
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~Manager()
    {
        ::close(fd_);
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // The next message, or "" when none came within a second.
    std::string next()
    {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0)
            return "";
        char buffer[256];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::string path_;
};

std::string uniqueName(const char* prefix)
{
    return std::string(prefix) + "quarnd-notify-test-" + std::to_string(::getpid());
}

struct AddressCase {
    const char* name;
    std::string bound;     // where the manager listens
    std::string variable;  // what NOTIFY_SOCKET says
    bool reaches;
};

class NotifyAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(NotifyAddress, MessagesGoOnlyToAFileOrAnAbstractSocket)
{
    const AddressCase& c = GetParam();
    Manager manager(c.bound);
    ASSERT_TRUE(manager.bound());
    testsupport::ScopedEnv env;
    env.set("NOTIFY_SOCKET", c.variable.c_str());
    const ServiceNotifier notifier;
    EXPECT_EQ(notifier.managed(), c.reaches);
    notifier.ready("board 1, 0 requests served");
    EXPECT_EQ(manager.next(), c.reaches ? "READY=1\nSTATUS=board 1, 0 requests served" : "");
    notifier.stopping();
    EXPECT_EQ(manager.next(), c.reaches ? "STOPPING=1" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, NotifyAddress,
    ::testing::Values(AddressCase{"File", uniqueName("/tmp/"), uniqueName("/tmp/"), true},
                      AddressCase{"Abstract", uniqueName("@"), uniqueName("@"), true},
                      // Relative to a working folder nobody chose: not used.
                      AddressCase{"Relative", uniqueName("@"), uniqueName(""), false},
                      AddressCase{"Empty", uniqueName("@"), "", false},
                      AddressCase{"LoneAt", uniqueName("@"), "@", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct WatchdogCase {
    const char* name;
    const char* usec;
    std::string pid;
    std::chrono::microseconds keepAlive;
};

class WatchdogRequest : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(WatchdogRequest, KeepAliveAtHalfThePeriodOnlyForThisProcess)
{
    const WatchdogCase& c = GetParam();
    testsupport::ScopedEnv env;
    env.set("WATCHDOG_USEC", c.usec);
    env.set("WATCHDOG_PID", c.pid.empty() ? nullptr : c.pid.c_str());
    EXPECT_EQ(ServiceNotifier().keepAlivePeriod(), c.keepAlive);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, WatchdogRequest,
    ::testing::Values(WatchdogCase{"NoPidNamed", "400000", "", 200000us},
                      WatchdogCase{"ForThisProcess", "400000", std::to_string(::getpid()), 200000us},
                      // Inherited from a parent the manager watches: not for us.
                      WatchdogCase{"ForAnotherProcess", "400000", std::to_string(::getpid() + 1), 0us},
                      WatchdogCase{"NotANumber", "4s", "", 0us}, WatchdogCase{"Negative", "-400000", "", 0us},
                      WatchdogCase{"Unset", nullptr, "", 0us}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::daemon
