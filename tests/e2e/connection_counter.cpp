// connection_counter SOCKET: stands where the board server's request socket would be and counts
// the connections that reach it. For each connection it prints one line "connection <request>"
// (flushed at once) and answers "0", the server's reply for trigger 1, so that a client that does
// connect gets a normal page. The end-to-end test uses it to prove that a request made no
// connection at all. It ends on SIGTERM, and by itself after a few minutes, so that a test that
// dies cannot leave it behind for long.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kMessageSize = 64;
constexpr unsigned kLifetimeSeconds = 600;
constexpr mode_t kSocketMode = 0660;

int listenAt(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || chmod(path.c_str(), kSocketMode) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the one request and answers it; the request text goes to standard output.
void serveOne(int connection)
{
    char request[kMessageSize + 1] = {};
    const ssize_t received = recv(connection, request, kMessageSize, 0);
    const std::size_t length = received > 0 ? strnlen(request, static_cast<std::size_t>(received)) : 0;
    std::printf("connection %.*s\n", static_cast<int>(length), request);
    std::fflush(stdout);
    static const char kReply[] = "0";
    send(connection, kReply, sizeof(kReply), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: connection_counter SOCKET\n");
        return 2;
    }
    const int listener = listenAt(argv[1]);
    if (listener < 0) {
        std::perror("connection_counter: listen");
        return 1;
    }
    alarm(kLifetimeSeconds);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            usleep(10000);  // a failing accept must not spin
            continue;
        }
        serveOne(connection);
        close(connection);
    }
}
