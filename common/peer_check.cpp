/*
 * Compares the user the kernel reports for a connected socket's other end with the owner of the
 * folder holding the socket's path. Each failed lookup or mismatch leaves through refuse, which
 * stores the reason if wanted and yields false, so a fact that cannot be read counts as a refusal.
 */
#include "peer_check.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

namespace quarn::pipe {

namespace {

std::string folderOfPath(const std::string& path)
{
    const auto slash = path.rfind('/');
    // A bare name lies in the working folder.
    if (slash == std::string::npos)
        return ".";
    // For "/x" the slash is at 0, and cutting there would leave an empty path.
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool refuse(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
    return false;
}

}  // namespace

bool peerIsServer(int fd, const std::string& socketPath, std::string* why)
{
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer))
        return refuse(why, "the server's user cannot be read from the socket");
    const std::string folder = folderOfPath(socketPath);
    struct stat info{};
    if (stat(folder.c_str(), &info) != 0)
        return refuse(why, "the socket's folder " + folder + " cannot be inspected");
    if (peer.uid != 0 && peer.uid != info.st_uid)
        return refuse(why, "the process at " + socketPath + " runs as user " + std::to_string(peer.uid) +
                               ", not as the owner of " + folder + " (user " + std::to_string(info.st_uid) + ")");
    return true;
}

}  // namespace quarn::pipe
