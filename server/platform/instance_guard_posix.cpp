#include "platform/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

std::string InstanceGuard::lockFile(const std::string& socketPath)
{
    return socketPath + ".lock";
}

InstanceGuard::Outcome InstanceGuard::acquire(const std::string& socketPath)
{
    const int fd = openLockFile(lockFile(socketPath));
    if (fd < 0)
        return errno == ELOOP || errno == EACCES || errno == EPERM ? Outcome::Foreign : Outcome::Unavailable;
    if (!isOurPlainFile(fd)) {
        ::close(fd);
        return Outcome::Foreign;
    }
    ::fchmod(fd, kLockMode);  // a lock file of ours from an older start may be open to more users
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return Outcome::Acquired;  // the descriptor stays open for the life of the process
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Unavailable;
}

}  // namespace quarn
