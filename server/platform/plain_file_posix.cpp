/*
 * Reads files through descriptors opened with O_NONBLOCK, so that opening a FIFO returns at once.
 * openPlainFile turns its descriptor into a stream for the caller, while readUnlessLink appends
 * the contents to the caller's string and closes the descriptor itself.
 */
#include "platform/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn {

std::FILE* openPlainFile(const std::filesystem::path& file, std::string& problem, bool& missing)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        problem = std::strerror(errno);
        missing = errno == ENOENT;
        return nullptr;
    }
    struct stat info{};
    // Checks the open descriptor, not the name, so renaming the file meanwhile cannot change what
    // was checked.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        problem = "not a regular file";
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* opened = ::fdopen(fd, "rb");
    if (!opened) {
        problem = std::strerror(errno);
        ::close(fd);
    }
    return opened;
}

WholeFile readUnlessLink(const std::filesystem::path& file, std::string& content, std::string& problem)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // O_NOFOLLOW makes a link at the last component fail with ELOOP; links among the parent
    // folders are still followed.
    if (fd < 0 && (errno == ENOENT || errno == ELOOP))
        return WholeFile::NotThere;
    if (fd < 0) {
        problem = std::strerror(errno);
        return WholeFile::Failed;
    }
    char buffer[4096];
    ssize_t got = 0;
    // An interrupted read appends 0 bytes and tries again.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        content.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    // Saved now because close may overwrite errno.
    const int readError = got < 0 ? errno : 0;
    ::close(fd);
    if (readError != 0) {
        problem = std::strerror(readError);
        return WholeFile::Failed;
    }
    return WholeFile::Read;
}

}  // namespace quarn
