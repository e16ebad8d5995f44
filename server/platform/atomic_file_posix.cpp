#include "platform/atomic_file.h"
#include "platform/unique_suffix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <system_error>

namespace quarn {

namespace {

SaveResult failure(const std::string& name, int error)
{
    return {false, name + ": " + std::generic_category().message(error)};
}

std::string uniqueSuffix()
{
    static const pid_t process = ::getpid();
    return quarn::uniqueSuffix(static_cast<uint64_t>(process));
}

// A file beside the target that is removed again unless it was renamed into place.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    ~TemporaryFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!path_.empty())
            ::unlink(path_.c_str());
    }

    // 0 on success, else the errno value.
    int create(const std::string& target)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = target + "." + uniqueSuffix();
            fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd_ >= 0) {
                path_ = std::move(candidate);
                return 0;
            }
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // 0 on success, else the errno value; close errors can report a failed delayed write.
    int close()
    {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

    // The file now lives under the target's name.
    void keep() { path_.clear(); }

private:
    int fd_ = -1;
    std::string path_;
};

int writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written == 0)
            return EIO;
        text.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

// A replaced file should look as it did: same permissions and, where the user may, same owner.
void keepOwnerAndMode(int fd, const struct stat& old)
{
    struct stat fresh {};
    if (::fstat(fd, &fresh) == 0 && (fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid)) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only root may give a file away; the new file then stays with this user.
        }
    }
    if ((fresh.st_mode & 07777) != (old.st_mode & 07777))
        ::fchmod(fd, old.st_mode & 07777);
}

std::string folderOf(const std::string& target)
{
    const auto slash = target.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : target.substr(0, slash);
}

// Makes the rename itself durable; a failure here cannot undo it, so it is not reported.
void syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

struct Existing {
    bool exists = false;
    struct stat status {};  // of the name itself: a symbolic link is not followed
};

// 0 on success, else the errno value.
int findExisting(const std::string& name, Existing& found)
{
    if (::lstat(name.c_str(), &found.status) != 0)
        return errno == ENOENT ? 0 : errno;
    found.exists = true;
    return 0;
}

// 0 when the name may be replaced, else the errno value. A symbolic link is replaced like a file
// of its own; whether its target could be written does not matter.
int checkReplaceable(const std::string& name, const Existing& found)
{
    if (!found.exists || S_ISLNK(found.status.st_mode))
        return 0;
    if (S_ISDIR(found.status.st_mode))
        return EISDIR;
    if (!S_ISREG(found.status.st_mode))
        return EINVAL;
    if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // Root passes the access test for any file; a file marked read-only still stays untouched.
    if ((found.status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return EACCES;
    return 0;
}

// 0 on success, else the errno value. Both ways act on the name: a link there is replaced, never
// its target. Unsynced, the new file is swapped with the old one, which then goes under the
// temporary name: ext4 forces a data flush on a rename over an existing file, and a file that is
// replaced within seconds then never reaches the disk at all.
int putInPlace(TemporaryFile& temp, const std::string& name, const Existing& found, SyncToDisk sync)
{
    if (sync == SyncToDisk::No && found.exists &&
        ::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0)
        return 0;  // the temporary file, now the old one, is removed with it
    if (::rename(temp.path().c_str(), name.c_str()) != 0)
        return errno;
    temp.keep();
    return 0;
}

SaveResult replace(const std::string& name, std::string_view text, SyncToDisk sync)
{
    if (name.empty() || name.find('\0') != std::string::npos)
        return failure(name, EINVAL);

    Existing found;
    if (const int error = findExisting(name, found))
        return failure(name, error);
    if (const int error = checkReplaceable(name, found))
        return failure(name, error);

    TemporaryFile temp;
    if (const int error = temp.create(name))
        return failure(name, error);
    if (found.exists && S_ISREG(found.status.st_mode))
        keepOwnerAndMode(temp.fd(), found.status);
    if (const int error = writeAll(temp.fd(), text))
        return failure(name, error);
    if (sync == SyncToDisk::Yes && ::fsync(temp.fd()) != 0)
        return failure(name, errno);
    if (const int error = temp.close())
        return failure(name, error);
    if (const int error = putInPlace(temp, name, found, sync))
        return failure(name, error);
    if (sync == SyncToDisk::Yes)
        syncFolder(folderOf(name));
    return {true, {}};
}

}  // namespace

SaveResult replaceFileAtomically(const std::filesystem::path& file, std::string_view text,
                                 SyncToDisk sync) noexcept
{
    try {
        return replace(file.native(), text, sync);
    } catch (...) {
        // Only memory can run out, and only before the rename: the target is still untouched.
        try {
            return failure(file.native(), ENOMEM);
        } catch (...) {
            return {};
        }
    }
}

}  // namespace quarn
