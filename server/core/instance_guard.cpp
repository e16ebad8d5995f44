#include "core/instance_guard.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quarn {

namespace {

// FNV-1a: stable across processes and builds, unlike std::hash.
uint64_t stableHash(const std::string& text)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

std::string InstanceGuard::lockName(const std::string& pipePath)
{
    char name[40];
    std::snprintf(name, sizeof name, "quarn-instance-%016llx",
                  static_cast<unsigned long long>(stableHash(pipePath)));
    return name;
}

InstanceGuard::Outcome InstanceGuard::acquire(const std::string& pipePath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Outcome::Unavailable;

    const std::string name = lockName(pipePath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, no file on disk.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return Outcome::Acquired;  // the descriptor stays open for the life of the process

    const int error = errno;
    ::close(fd);
    return error == EADDRINUSE ? Outcome::HeldElsewhere : Outcome::Unavailable;
}

}  // namespace quarn
