#include "platform/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace quarn {

namespace {

// Only the server's own user may open the lock, so no one else can hold it to keep servers out.
constexpr mode_t kLockMode = 0600;

// Opens the lock file without following a link at its name and without blocking on a planted
// FIFO; -1 with errno set when that fails.
int openLockFile(const std::string& file)
{
    return ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode);
}

bool isOurPlainFile(int fd)
{
    struct stat info{};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// A holder removes the lock file when it lets go; a lock taken on a file that was removed (or
// replaced) meanwhile guards nothing, so the name must still lead to the locked file.
bool stillNamed(int fd, const std::string& file)
{
    struct stat locked{};
    struct stat named{};
    return ::fstat(fd, &locked) == 0 && ::lstat(file.c_str(), &named) == 0 && locked.st_dev == named.st_dev
           && locked.st_ino == named.st_ino;
}

// The lock files this process holds, by name, with their descriptors.
std::mutex heldMutex;
std::map<std::string, int> held;

}  // namespace

std::string InstanceGuard::lockFile(const std::string& socketPath)
{
    return socketPath + ".lock";
}

InstanceGuard::Outcome InstanceGuard::acquire(const std::string& socketPath)
{
    const std::string file = lockFile(socketPath);
    // Another try only when a holder removed the file between its open and its lock here.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = openLockFile(file);
        if (fd < 0)
            return errno == ELOOP || errno == EACCES || errno == EPERM ? Outcome::Foreign : Outcome::Unavailable;
        if (!isOurPlainFile(fd)) {
            ::close(fd);
            return Outcome::Foreign;
        }
        ::fchmod(fd, kLockMode);  // a lock file of ours from an older start may be open to more users
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Unavailable;
        }
        if (stillNamed(fd, file)) {
            // The descriptor stays open until release() or the end of the process.
            std::lock_guard lock(heldMutex);
            held[file] = fd;
            return Outcome::Acquired;
        }
        ::close(fd);
    }
    return Outcome::HeldElsewhere;  // holders come and go faster than a lock can be taken
}

void InstanceGuard::release(const std::string& socketPath)
{
    const std::string file = lockFile(socketPath);
    std::lock_guard lock(heldMutex);
    const auto entry = held.find(file);
    if (entry == held.end())
        return;
    // Removed while still locked: whoever opened the file meanwhile finds its name gone and tries again.
    ::unlink(file.c_str());
    ::close(entry->second);
    held.erase(entry);
}

}  // namespace quarn
