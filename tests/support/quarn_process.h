#pragma once
// The built quarn program and k8055sim run as processes on the offscreen platform, for tests that
// drive the whole server from outside: its request socket, its board and its files.

#include "core/server_state.h"
#include "settings/settings_file.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarn::testing {

using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

inline constexpr auto kStartLimit = std::chrono::seconds(20);
inline constexpr auto kExitLimit = std::chrono::seconds(20);

std::string readFile(const std::string& path);
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
// A connected request socket, or -1.
int connectTo(const std::string& path);
// Sends one request over the pipe and returns the reply text ("" when there is none).
std::string request(const std::string& pipe, const std::string& text);
// What /proc shows of a running process: its threads, its open descriptors and its resident
// memory in kilobytes (-1 when it cannot be read). `pid` 0 means this process.
int threadCount(pid_t pid);
int descriptorCount(pid_t pid);
long residentKilobytes(pid_t pid);
// The paths of the programs under test, set by the build.
const char* quarnBinary();
const char* quarndBinary();
const char* k8055simBinary();

// A child process with its standard error in a file and, optionally, a pipe to its standard
// input and from its standard output.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
            const std::vector<std::string>& environment, const std::string& errorFile, bool withPipes = false)
    {
        std::vector<std::string> argStore{program};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore = environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto& mine : environment)
                overridden = overridden || mine.substr(0, mine.find('=')) == name;
            if (!overridden)
                envStore.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
        if (withPipes && (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0))
            return;
        const int errorFd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(folder.c_str()) != 0)
                ::_exit(127);
            ::dup2(errorFd, 2);
            if (withPipes) {
                ::dup2(toChild[0], 0);
                ::dup2(fromChild[1], 1);
            }
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(errorFd);
        if (withPipes) {
            ::close(toChild[0]);
            ::close(fromChild[1]);
            stdin_ = toChild[1];
            stdout_ = fromChild[0];
        }
    }

    ~Process()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {stdin_, stdout_}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }
    // True while the child has not ended (it has not been reaped and is no zombie).
    bool running()
    {
        if (pid_ <= 0 || exited_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return true;
        exited_ = true;
        return false;
    }
    // Writes one line to the child's standard input (a k8055sim command); false when it failed.
    bool writeLine(const std::string& line) const
    {
        const std::string text = line + "\n";
        size_t done = 0;
        while (stdin_ >= 0 && done < text.size()) {
            const ssize_t written = ::write(stdin_, text.data() + done, text.size() - done);
            if (written <= 0)
                return false;
            done += static_cast<size_t>(written);
        }
        return stdin_ >= 0;
    }

    // The exit code, or -1 when the process has not ended within the limit (or died of a signal).
    int waitExit(std::chrono::milliseconds limit)
    {
        int status = 0;
        const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended)
            return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Reads one line from the child's standard output.
    std::string readLine(std::chrono::milliseconds limit)
    {
        std::string line;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            pollfd ready{stdout_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            char c;
            if (::read(stdout_, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        return line;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int stdin_ = -1;
    int stdout_ = -1;
};

class QuarnProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.valid()); }

    std::vector<std::string> environment(const std::string& pipe, const std::string& simDir = "") const
    {
        return {"QT_QPA_PLATFORM=offscreen", "QUARN_NONINTERACTIVE=1", "QUARN_PIPE=" + pipe,
                "QUARN_BOARD_SIM=" + simDir, "XDG_RUNTIME_DIR=" + dir.path()};
    }

    // Factory settings with the input file in the test's folder, then `edit`.
    ServerState& settings()
    {
        if (!settingsMade_) {
            applyFactorySettings(settings_);
            settings_.g_LogfilePath.set(dir.path());
            settingsMade_ = true;
        }
        return settings_;
    }
    void writeSettings(const std::string& text) const
    {
        std::ofstream(dir.file("quarn.ini"), std::ios::binary) << text;
    }

    // The settings in a form the server never writes (LF line ends, blanks around numbers), so
    // that the file shows whether the closing handler rewrote it.
    void writeLooseSettings()
    {
        std::string loose;
        std::istringstream canonical(settingsText(settings()));
        for (std::string line; std::getline(canonical, line);) {
            line.pop_back();  // CR
            const bool folderLine = line == dir.path();
            loose += (folderLine ? line : " " + line + " ") + "\n";
        }
        writeSettings(loose);
    }

    std::unique_ptr<Process> startQuarn(const std::vector<std::string>& args, const std::string& pipe,
                                        const std::string& simDir = "", const std::string& name = "quarn")
    {
        return std::make_unique<Process>(quarnBinary(), args, dir.path(), environment(pipe, simDir),
                                         dir.file(name + ".err"));
    }

    // The server has finished its start-up once its listener takes connections.
    static bool waitListening(const std::string& pipe)
    {
        return waitUntil(
            [&] {
                const int fd = connectTo(pipe);
                if (fd >= 0)
                    ::close(fd);
                return fd >= 0;
            },
            kStartLimit);
    }

    std::unique_ptr<Process> startSimulator(const std::string& simDir, const std::string& addresses)
    {
        std::filesystem::create_directory(simDir);
        auto sim = std::make_unique<Process>(k8055simBinary(),
                                             std::vector<std::string>{"--dir", simDir, "--addresses", addresses,
                                                                      "--trace", dir.file("trace.txt")},
                                             dir.path(), std::vector<std::string>{}, dir.file("sim.err"), true);
        EXPECT_EQ(sim->readLine(kStartLimit), "ready");
        return sim;
    }

    // The last output report the simulator took: address, then the nine bytes.
    std::vector<int> lastBoardReport() const
    {
        std::istringstream trace(readFile(dir.file("trace.txt")));
        std::string last;
        for (std::string line; std::getline(trace, line);) {
            if (!line.empty())
                last = line;
        }
        std::istringstream fields(last);
        long long micros = 0;
        fields >> micros;
        std::vector<int> values;
        for (int v; fields >> v;)
            values.push_back(v);
        return values;
    }

    // Waits until the simulator has taken a report with these digital outputs as its last one
    // (it traces a report a moment after the server has sent it).
    bool waitForLastOutputs(int digitalOutputs) const
    {
        return waitUntil(
            [&] {
                const std::vector<int> last = lastBoardReport();
                return last.size() == 10 && last[3] == digitalOutputs;
            },
            std::chrono::seconds(5));
    }

    // The last report once the trace has stopped growing (the server has ended; reports it sent
    // may still be on their way through the socket).
    std::vector<int> settledLastReport() const
    {
        std::string previous = readFile(dir.file("trace.txt"));
        for (int round = 0; round < 50; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::string now = readFile(dir.file("trace.txt"));
            if (now == previous)
                break;
            previous = now;
        }
        return lastBoardReport();
    }

    TempDir dir;

private:
    ServerState settings_;
    bool settingsMade_ = false;
};


// The reply to one request as its raw bytes, or nothing when the server hung up without one
// (or none came within `patience`).
inline std::optional<std::string> replyBytes(int fd, const std::string& bytes,
                                             std::chrono::seconds patience = std::chrono::seconds(10))
{
    timeval limit{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return std::nullopt;
    char reply[64];
    const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
    if (got <= 0)
        return std::nullopt;
    return std::string(reply, static_cast<size_t>(got));
}

inline std::string withNul(const std::string& text)
{
    return text + std::string(1, '\0');
}

}  // namespace quarn::testing
