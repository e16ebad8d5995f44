#pragma once
// Another local user holding connections to a request socket, the way a hostile member of the
// socket's group would: a child process that has dropped to that user's ids opens the
// connections, sends each the same request (or nothing), and keeps them open until released.
// For each connection it reports whether the server hung up on it at once.

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

class HeldConnections {
public:
    // `request` empty: nothing is sent (an idle connection). A connection counts as hung up on
    // when the server closes it within `settle` without sending anything first; a message
    // received (a watcher's document) counts as served.
    HeldConnections(const std::string& socketPath, uid_t uid, gid_t gid, int count, const std::string& request,
                    std::chrono::milliseconds settle = std::chrono::milliseconds(500))
    {
        int report[2];
        int release[2];
        if (::pipe(report) != 0 || ::pipe(release) != 0)
            return;
        // The child of a process with threads must not allocate: everything is made here.
        std::vector<int> fds(static_cast<std::size_t>(count), -1);
        std::vector<char> outcome(static_cast<std::size_t>(count), 'u');  // unknown yet
        std::vector<char> buffer(1 << 16);
        pid_ = ::fork();
        if (pid_ < 0)
            return;
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(release[1]);
            if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(126);
            for (int i = 0; i < count; ++i)
                fds[i] = connectTo(socketPath, request);
            const auto deadline = std::chrono::steady_clock::now() + settle;
            while (std::chrono::steady_clock::now() < deadline) {
                for (int i = 0; i < count; ++i) {
                    if (outcome[i] != 'u')
                        continue;
                    if (fds[i] < 0) {
                        outcome[i] = 'f';  // could not connect at all
                        continue;
                    }
                    const ssize_t got = ::recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (got > 0)
                        outcome[i] = 's';
                    else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                        outcome[i] = 'h';
                }
                ::usleep(5000);
            }
            for (char& o : outcome) {
                if (o == 'u')
                    o = 's';  // still open, nothing received: held
            }
            [[maybe_unused]] const ssize_t written = ::write(report[1], outcome.data(), outcome.size());
            ::close(report[1]);
            char ignored;
            [[maybe_unused]] const ssize_t read = ::read(release[0], &ignored, 1);  // until released
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(release[0]);
        release_ = release[1];
        std::size_t have = 0;
        while (have < outcome.size()) {
            const ssize_t got = ::read(report[0], outcome.data() + have, outcome.size() - have);
            if (got <= 0)
                break;
            have += static_cast<std::size_t>(got);
        }
        ::close(report[0]);
        if (have == outcome.size()) {
            for (const char o : outcome) {
                served_ += o == 's';
                hungUp_ += o == 'h';
                failed_ += o == 'f';
            }
            reported_ = true;
        }
    }

    ~HeldConnections() { release(); }
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // Closes every connection (the child ends). Other such children hold copies of the release
    // pipe, so the child is ended by a signal.
    void release()
    {
        if (release_ >= 0)
            ::close(release_);
        release_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    bool reported() const { return reported_; }
    int served() const { return served_; }    // still open, or a message received
    int hungUp() const { return hungUp_; }    // closed by the server without a message
    int failed() const { return failed_; }    // connect failed

private:
    static int connectTo(const std::string& path, const std::string& request)
    {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        if (!request.empty())
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        return fd;
    }

    pid_t pid_ = -1;
    int release_ = -1;
    bool reported_ = false;
    int served_ = 0;
    int hungUp_ = 0;
    int failed_ = 0;
};

}  // namespace testsupport
