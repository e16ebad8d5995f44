// The least a client can do for one request: connect, send "3" and its NUL, read the reply, exit.
// The benchmark compares quarnweb's whole run against this program's.

#include "pipe_protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

int main()
{
    const std::string path = quarn::pipe::clientPipePath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return 1;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return 1;
    if (::send(fd, "3", 2, MSG_NOSIGNAL) != 2)
        return 1;
    char reply[quarn::pipe::kMessageSize];
    const ssize_t received = ::recv(fd, reply, sizeof(reply), 0);
    ::close(fd);
    return received > 0 ? 0 : 1;
}
