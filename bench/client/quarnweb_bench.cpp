// Times whole runs of `quarnweb 3` against runs of bench_minimal_roundtrip, which makes only the
// same socket round trip, both served by a fake server in this process that answers "0".
//
// Usage: quarnweb_bench [--runs N] [--quarnweb PATH] [--minimal PATH]
// Both programs are looked for beside this one unless given.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    // Timed runs of each program; main adds up to 100 warm-up runs on top. The two paths stay
    // empty until parseOptions fills them.
    int runs = 2000;
    std::string quarnweb;
    std::string minimal;
};

// Reads the link to the running executable and cuts it at the last slash, so
// "/opt/b/quarnweb_bench" gives "/opt/b". If the link can't be read, the current folder stands in.
std::string ownFolder()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    // readlink writes no terminating NUL, so the string has to be built from the returned length.
    if (length <= 0)
        return ".";
    const std::string self(path, static_cast<std::size_t>(length));
    return self.substr(0, self.rfind('/'));
}

// The defaults go in first and the arguments then overwrite them. Returns false for an unknown
// name, a name without a value, or a run count that isn't positive.
bool parseOptions(int argc, char** argv, Options& options)
{
    options.quarnweb = ownFolder() + "/quarnweb";
    options.minimal = ownFolder() + "/bench_minimal_roundtrip";
    // Walks name and value pairs and stops before a name that has no value. With "--runs 5
    // --minimal" argc is 4, so the loop ends after the first pair and the parity test below
    // rejects the rest.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--runs")
            options.runs = std::atoi(argv[i + 1]);
        else if (name == "--quarnweb")
            options.quarnweb = argv[i + 1];
        else if (name == "--minimal")
            options.minimal = argv[i + 1];
        else
            return false;
    }
    // atoi gives 0 for text that isn't a number, so such a run count is rejected here too.
    return argc % 2 == 1 && options.runs > 0;
}

// Answers every connection with "0" and its NUL, as a server does for a good trigger.
class FakeServer {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor has returned with ready() true. On failure no thread is started.
    explicit FakeServer(const std::string& path)
    {
        // Non-blocking, so that accept4 can't hang and hold up the destructor if a connection is
        // gone between poll and accept. Close-on-exec keeps the spawned programs from inheriting
        // the socket.
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ready_ = listener_ >= 0
            && ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
            && ::listen(listener_, 64) == 0;
        if (ready_)
            thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer()
    {
        // The order matters: the flag ends the loop, join waits for the thread to leave it, and
        // only then is the descriptor closed that the thread polls.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    bool ready() const { return ready_; }
    // Counts every answered request, including the one from answersOkay and those of the warm-up,
    // so it is higher than the number of timed runs.
    long served() const { return served_; }

private:
    void serve()
    {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            // The 20 ms limit is what lets the loop notice stop_ when no client connects.
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            // The accepted socket is blocking, unlike the listener, so recv below waits for the
            // request. Clients are served one at a time.
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            char request[64];
            if (::recv(connection, request, sizeof(request), 0) > 0) {
                ::send(connection, "0", 2, MSG_NOSIGNAL);
                ++served_;
            }
            ::close(connection);
        }
    }

    int listener_ = -1;
    bool ready_ = false;
    // Written by the destructor's thread and read by the serving thread, hence atomic; served_
    // crosses the threads the other way.
    std::atomic<bool> stop_{false};
    std::atomic<long> served_{0};
    std::thread thread_;
};

class Runner {
public:
    Runner(std::string pipeVariable) : pipeVariable_(std::move(pipeVariable))
    {
        // One set of file actions serves all runs: each child gets /dev/null as its standard
        // output, so printing to a terminal or pipe doesn't enter the times.
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    ~Runner() { posix_spawn_file_actions_destroy(&actions_); }

    // Wall time of one whole run in microseconds, or -1 when it did not exit with 0.
    double timeOne(const std::string& program, const std::vector<std::string>& arguments)
    {
        // argv holds pointers into these strings, so args must stay alive and unchanged until the
        // spawn.
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child's whole environment is this one variable; nothing is inherited from the
        // benchmark, and both programs start alike.
        char* envp[] = {pipeVariable_.data(), nullptr};

        const auto started = Clock::now();
        pid_t pid = -1;
        // posix_spawn returns an error number instead of setting -1, so anything but 0 means that
        // no child exists to wait for.
        if (::posix_spawn(&pid, program.c_str(), &actions_, nullptr, argv.data(), envp) != 0)
            return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Taken after waitpid, so the time covers process creation, loading, the round trip and
        // exit.
        const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed.count() : -1;
    }

private:
    std::string pipeVariable_;
    posix_spawn_file_actions_t actions_;
};

// The page must be the OK page, or the benchmark would time an error path.
bool answersOkay(const std::string& program, const std::string& pipeVariable)
{
    // Both ends are close-on-exec, but the dup2 copy on standard output is not, so the child keeps
    // just that one.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string variable = pipeVariable;
    std::string programCopy = program;
    std::string argument = "3";
    char* argv[] = {programCopy.data(), argument.data(), nullptr};
    char* envp[] = {variable.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char buffer[512];
    ssize_t length;
    // Reading ends when the last write end is closed. The parent's own copy had to be closed
    // first, or read would block forever after the child's exit.
    while (spawned == 0 && (length = ::read(out[0], buffer, sizeof(buffer))) > 0)
        output.append(buffer, static_cast<std::size_t>(length));
    ::close(out[0]);
    // Waiting comes after the pipe is drained; a child blocked on a full pipe would otherwise
    // never exit.
    if (spawned == 0)
        ::waitpid(pid, nullptr, 0);
    return output.find(">OKAY 3</TD>") != std::string::npos;
}

struct Summary {
    double median;
    double p99;
};

Summary summarise(std::vector<double> times)
{
    // Sorts its own copy, then picks by index floor(q * n) without averaging: 2000 times give
    // index 1000 for the median and 1980 for p99. The list must not be empty, which runs > 0
    // ensures.
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) {
        return times[std::min(times.size() - 1, static_cast<std::size_t>(q * static_cast<double>(times.size())))];
    };
    return {at(0.5), at(0.99)};
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--runs N] [--quarnweb PATH] [--minimal PATH]\n", argv[0]);
        return 2;
    }
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/quarnweb-bench-XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so socketPath may be built only
    // afterwards.
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string socketPath = folder + "/pipe";
    // Failures from here on set result instead of returning, so that the socket and folder are
    // still removed. The inner block ends the server before that.
    int result = 0;
    {
        FakeServer server(socketPath);
        const std::string pipeVariable = "QUARN_PIPE=" + socketPath;
        if (!server.ready() || !answersOkay(options.quarnweb, pipeVariable)) {
            std::fprintf(stderr, "quarnweb (%s) did not answer with the OK page\n", options.quarnweb.c_str());
            result = 1;
        } else {
            Runner runner(pipeVariable);
            std::vector<double> quarnweb;
            std::vector<double> minimal;
            // With 30 runs asked for, the warm-up is 30 too and the loop makes 60 pairs, of which
            // the first 30 are dropped.
            const int warmUp = std::min(100, options.runs);
            // Interleaved, so that a drift in the machine's load hits both alike.
            for (int i = 0; i < warmUp + options.runs && result == 0; ++i) {
                const double a = runner.timeOne(options.quarnweb, {"3"});
                const double b = runner.timeOne(options.minimal, {});
                // One failed run, even in the warm-up, ends the benchmark without figures.
                if (a < 0 || b < 0) {
                    std::fprintf(stderr, "a run failed\n");
                    result = 1;
                } else if (i >= warmUp) {
                    quarnweb.push_back(a);
                    minimal.push_back(b);
                }
            }
            if (result == 0) {
                const Summary q = summarise(quarnweb);
                const Summary m = summarise(minimal);
                std::printf("runs: %d each (after %d warm-up runs), requests served: %ld\n", options.runs,
                            warmUp, server.served());
                std::printf("quarnweb 3               median %8.1f us   p99 %8.1f us\n", q.median, q.p99);
                std::printf("bench_minimal_roundtrip  median %8.1f us   p99 %8.1f us\n", m.median, m.p99);
                std::printf("ratio of medians (quarnweb / minimal): %.3f\n", q.median / m.median);
            }
        }
    }
    ::unlink(socketPath.c_str());
    ::rmdir(folder.c_str());
    return result;
}
