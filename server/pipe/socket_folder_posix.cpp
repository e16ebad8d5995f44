/*
 * Settles where the request socket goes and whether its folder may hold it: the path is chosen
 * first, a missing session folder is made next, and only then are owner and mode judged.
 */
#include "pipe/socket_folder.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

namespace quarn {

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/a.sock" has its slash at 0, where substr would give an empty name; "/run/q/a.sock" gives
    // "/run/q".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string socketFolderProblem(const std::string& socketPath)
{
    const std::string folder = folderOf(socketPath);
    struct stat info{};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return {};
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return "The socket folder " + folder + " belongs to another user (" + std::to_string(info.st_uid) +
               "); it must belong to the server's user or root";
    // Either bit is enough: 0775 leaves 0020 and is refused, 0755 leaves 0.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "The socket folder " + folder +
               " is writable by others; make it writable by the server's user only (0750)";
    return {};
}

SocketPlace prepareSocketPlace(const pipe::PipePlaces& places)
{
    SocketPlace place;
    place.path = pipe::serverPipePath(places);
    if (place.path != pipe::clientPipePath(places)) {
        // Only this user may enter the session folder; a web server reaches it by deliberate setup.
        const std::string folder = folderOf(place.path);
        // An existing folder keeps its old mode, so the check below still has to judge it.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            place.refusal = "The socket folder " + folder + " cannot be created";
        place.notice = std::string("quarn: ") + pipe::kSystemSocketFolder +
                       " does not exist or is not this user's; the request socket is " + place.path;
    }
    // Keeps the mkdir reason, which the check would overwrite with "" for a missing folder.
    if (place.refusal.empty())
        place.refusal = socketFolderProblem(place.path);
    return place;
}

}  // namespace quarn
