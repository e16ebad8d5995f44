/*
 * Runs a program as a child process with its standard input and output on pipes, so that a test
 * can send it lines and wait for what it prints. Output is collected in one growing buffer, and a
 * position in it marks what has been handed out; waiting for the ready line and taking single
 * lines both advance that position. Waits are bounded by deadlines, and a child still running at
 * destruction is killed and reaped.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Resetting to -1 makes a second call harmless, so the destructor can follow closeInput().
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

SimProcess::~SimProcess()
{
    // Waiting after the kill reaps the child, which would otherwise stay behind as a zombie.
    if (running()) {
        kill(SIGKILL);
        waitForExit(std::chrono::seconds(10));
    }
    closeFd(input_);
    closeFd(output_);
}

bool SimProcess::start(const std::string& program, const std::vector<std::string>& args)
{
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the parent's pipe ends out of this child and others. A stray copy of the
    // write end would keep the child from seeing end of input after closeInput(). The dup2 copies
    // made below do not inherit the flag.
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);

    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    // Points into the strings in words, which must therefore stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // Only the parent's ends are kept. With the child's output end closed here, reading reports
    // end of file once the child exits.
    input_ = toChild[1];
    output_ = fromChild[0];
    if (failed) {
        pid_ = -1;
        return false;
    }
    return true;
}

// False means to give up: deadline passed, end of output or read error. True means to look again,
// even if nothing arrived.
bool SimProcess::readMore(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd watch{output_, POLLIN, 0};
    // A timeout or an interrupted poll returns true; the next call checks the deadline again.
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0)
        return true;
    char buffer[256];
    ssize_t length = ::read(output_, buffer, sizeof buffer);
    if (length <= 0)
        return false;
    printed_.append(buffer, static_cast<size_t>(length));
    return true;
}

bool SimProcess::waitForReady(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t ready;
    while ((ready = printed_.find("ready\n")) == std::string::npos) {
        if (!readMore(deadline))
            return false;
    }
    // Skips the six characters of "ready\n", so nextLine() starts with the first line after it.
    taken_ = ready + 6;
    return true;
}

std::optional<std::string> SimProcess::nextLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    // Lines already in the buffer are returned without reading, even after the child has exited.
    while ((end = printed_.find('\n', taken_)) == std::string::npos) {
        if (!readMore(deadline))
            return std::nullopt;
    }
    std::string line = printed_.substr(taken_, end - taken_);
    taken_ = end + 1;
    return line;
}

bool SimProcess::command(const std::string& line)
{
    std::string text = line + "\n";
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void SimProcess::closeInput()
{
    closeFd(input_);
}

std::optional<int> SimProcess::waitForExit(std::chrono::milliseconds timeout)
{
    if (!running())
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // Zero from waitpid means the child still runs, and EINTR is retried. Other errors end the
        // wait too, and clearing pid_ keeps a later kill() from hitting a reused process number.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            pid_ = -1;
            if (done > 0 && WIFEXITED(status))
                return WEXITSTATUS(status);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void SimProcess::kill(int signal)
{
    if (running())
        ::kill(pid_, signal);
}

}  // namespace testsupport
