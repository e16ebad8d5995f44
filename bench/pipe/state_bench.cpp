// The state request against a running server: the round trip of "state" from connect to the
// whole document, and the time from a command that switches an output to the "watch" document
// that shows it.
//
//   bench_state SOCKET [ROUNDS]      (e.g. the socket of scripts/run.sh: build/state/pipeTank)

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// The caller owns the returned descriptor and must close it; -1 means nobody accepted the
// connection. SOCK_SEQPACKET keeps message bounds, so one send is one request and one recv takes
// one document.
int connectTo(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed, so copying at most one byte less than the field leaves a
    // terminating zero.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One message, or "" when none came within five seconds.
std::string receive(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 5000) <= 0)
        return "";
    std::string buffer(1 << 16, '\0');
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    // An end of file (0) and an error (-1) both become an empty string, so callers have one
    // failure value to test.
    buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buffer;
}

// Each call opens its own connection, so a time taken around it covers connect, request and reply.
std::string exchange(const std::string& path, const std::string& request)
{
    const int fd = connectTo(path);
    if (fd < 0)
        return "";
    // The terminating zero goes along: "state" is sent as 6 bytes. MSG_NOSIGNAL makes a peer that
    // hung up an error here instead of a SIGPIPE.
    send(fd, request.c_str(), request.size() + 1, MSG_NOSIGNAL);
    std::string reply = receive(fd);
    close(fd);
    return reply;
}

// Sorts the caller's vector in place and needs at least one value in it.
void report(const char* what, std::vector<double>& micros)
{
    std::sort(micros.begin(), micros.end());
    // The rank is cut to a whole index: 1000 values give index 499 for 0.5 and 989 for 0.99.
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("%s: %zu rounds, median %.0f us, p99 %.0f us, max %.0f us\n", what, micros.size(), at(0.5),
                at(0.99), micros.back());
}

bool output3On(const std::string& document)
{
    // The third object of "outputs" is output 3.
    std::size_t at = document.find("\"outputs\":[");
    // Each search starts one past the last hit, so three passes land on the third object; a
    // document with fewer ends at npos and counts as off.
    for (int k = 0; k < 3 && at != std::string::npos; ++k)
        at = document.find("{\"on\":", at + 1);
    return at != std::string::npos && document.compare(at, 11, "{\"on\":true,") == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_state SOCKET [ROUNDS]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;

    std::vector<double> state;
    std::size_t size = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const std::string document = exchange(path, "state");
        if (document.empty()) {
            std::fprintf(stderr, "bench_state: no document from %s\n", path.c_str());
            return 1;
        }
        state.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        size = document.size();
    }
    std::printf("document: %zu bytes\n", size);
    report("state round trip", state);

    // Trigger 3 on, then off: each time the watch document that shows the change.
    const int watcher = connectTo(path);
    // The first document is taken off the socket here, before any switch is timed.
    if (watcher < 0 || send(watcher, "watch", 6, MSG_NOSIGNAL) != 6 || receive(watcher).empty()) {
        std::fprintf(stderr, "bench_state: watch failed\n");
        return 1;
    }
    std::vector<double> watch;
    // 1000 rounds give 100 switches, 5 still give one, so that report has a value.
    const int switches = std::max(1, rounds / 10);
    for (int i = 0; i < switches; ++i) {
        const bool on = i % 2 == 0;
        const auto start = Clock::now();
        // The command's own reply is awaited first and is part of the measured time.
        exchange(path, on ? "3" : "30");
        std::string document;
        // Documents that still show the old state are passed over; the five seconds apply to each
        // document, not to the loop.
        do {
            document = receive(watcher);
        } while (!document.empty() && output3On(document) != on);
        if (document.empty()) {
            std::fprintf(stderr, "bench_state: no watch document for the switch\n");
            return 1;
        }
        watch.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(watcher);
    // An odd number of switches ends with the output on; this turns it off again.
    exchange(path, "30");
    report("command to watch document", watch);
    return 0;
}
