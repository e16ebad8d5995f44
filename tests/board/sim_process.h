#pragma once
// Runs k8055sim as a child process with pipes on its standard input and output. The child is
// killed when the object goes, so a failing test never leaves one behind.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool start(const std::string& program, const std::vector<std::string>& args);
    // True once the child printed "ready"; false when it ended or the time ran out first.
    bool waitForReady(std::chrono::milliseconds timeout);
    // The next line the child printed after "ready", without its newline; nothing when no whole
    // line came within `timeout`.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);
    // Writes one command line to the child's standard input.
    bool command(const std::string& line);
    void closeInput();
    // The exit code, or nothing when the child did not end normally within `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    void kill(int signal);
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string printed_;
    size_t taken_ = 0;  // printed_ up to here has been handed out

    // Reads what the child printed so far into printed_; false once the time is up or the output ended.
    bool readMore(std::chrono::steady_clock::time_point deadline);
};

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testsupport

#include <thread>

template <class Condition>
bool testsupport::eventually(Condition condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
