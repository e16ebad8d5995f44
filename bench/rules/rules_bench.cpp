// A local rule's reaction time, measured from outside: k8055sim's input 1 changes (a line written
// to its standard input) and quarnd's rules switch trigger 1 on at the rise and off at the fall;
// the time until k8055sim's trace shows the output report, as a ratio to the input poll period.
// Also quarnd's resident memory with the rules at work.
// Usage: bench_rules BIN_DIR [CHANGES]   (default 200 changes; poll period 100 ms)

#include "core/server_state.h"
#include "settings/settings_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Serves as the server's poll setting, as the range of the random delays and as the divisor of the
// printed ratios, so these stay in step.
constexpr int kPollMs = 100;

// The parent's view of a started process: input writes to its standard input, output reads its
// standard output. Both stay -1 without pipes, and a pid of -1 means there is nothing to stop.
struct Child {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

// The first word of the command must be a path, since execv does not search PATH. A failure after
// the fork shows only as the child's exit code 127, not in the returned Child.
Child spawn(const std::vector<std::string>& command, const std::string& folder,
            const std::vector<std::pair<const char*, std::string>>& environment, const std::string& errorFile,
            bool withPipes)
{
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    // Close-on-exec keeps these pipe ends out of the programs started here, also out of a second
    // child forked later; the dup2 copies at 0 and 1 do not carry the flag and survive.
    if (withPipes && (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0))
        return {};
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        const int errorFd = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (chdir(folder.c_str()) != 0 || errorFd < 0)
            _exit(127);
        dup2(errorFd, 2);
        if (withPipes) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
        }
        // Set after the fork, so the bench's own environment stays as it was; an inherited value
        // is replaced.
        for (const auto& [name, value] : environment)
            setenv(name, value.c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit leaves out the exit handlers and the stdio buffers
        // copied from the parent.
        _exit(127);
    }
    if (withPipes) {
        // The parent gives up the child's ends: with fromChild[1] still open here, a child that
        // died would never show as an end of file.
        close(toChild[0]);
        close(fromChild[1]);
        child.input = toChild[1];
        child.output = fromChild[0];
    }
    return child;
}

// The condition is tested before the clock, so it runs at least once. The 200 us pause and the
// condition's own run time bound how finely a change can be timed.
bool waitUntil(const std::function<bool()>& condition, Clock::duration limit)
{
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

void stop(Child& child)
{
    // kill with -1 or 0 would signal many processes instead of one child, so an unset pid must
    // stop here.
    if (child.pid <= 0)
        return;
    kill(child.pid, SIGTERM);
    // waitpid with WNOHANG gives 0 while the child runs and reaps it once it has ended; after ten
    // seconds SIGKILL follows, and a blocking wait.
    if (!waitUntil([&] { return waitpid(child.pid, nullptr, WNOHANG) == child.pid; }, 10s)) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
    }
    child.pid = -1;
}

bool writeLine(const Child& child, const std::string& line)
{
    const std::string text = line + "\n";
    return write(child.input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Reads byte by byte, so nothing after the first line is consumed. The 20 seconds apply to each
// byte, and an end of file counts as not ready.
bool waitForReady(const Child& child)
{
    std::string line;
    for (char c;;) {
        pollfd entry{child.output, POLLIN, 0};
        if (poll(&entry, 1, 20000) <= 0 || read(child.output, &c, 1) != 1)
            return false;
        if (c == '\n')
            return line == "ready";
        line += c;
    }
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The digital outputs of the trace's last report; -1 before any.
int lastOutputs(const std::string& trace)
{
    std::istringstream lines(readText(trace));
    int outputs = -1;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        long long micros = 0;
        int address = 0, id = 0, command = 0, digital = 0;
        // Lines with fewer than five numbers are passed over and later fields ignored: "1500 0 5 5
        // 1 0" gives 1.
        if (fields >> micros >> address >> id >> command >> digital)
            outputs = digital;
    }
    return outputs;
}

long residentKilobytes(pid_t pid)
{
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The text after the six characters of "VmRSS:" is blanks, the number and a unit; stol
        // skips the blanks and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // 200 values give index 100 for 0.5 and 198 for 0.99; a p of 1 would give 200, which min
    // brings back to 199.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_rules BIN_DIR [CHANGES]\n");
        return 2;
    }
    const std::string binDir = std::filesystem::absolute(argv[1]).string();  // the children start elsewhere
    const int changes = argc > 2 ? std::atoi(argv[2]) : 200;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char folderTemplate[] = "/tmp/quarn-rules-bench-XXXXXX";
    const std::string folder = mkdtemp(folderTemplate);
    const auto file = [&](const std::string& name) { return folder + "/" + name; };

    quarn::ServerState settings;
    quarn::applyFactorySettings(settings);
    settings.g_InputPollTime = kPollMs;
    settings.g_usetime[0] = 0;  // trigger 1 holds output 1 until released
    settings.g_LogfilePath.set(folder);
    quarn::iniWriter(settings, file("quarn.ini"));
    // The temporary stream closes at the end of the statement, so the rules are on disk before
    // quarnd starts.
    std::ofstream(file("rules.conf")) << "on: when input 1 rises do pulse trigger 1 holdoff 10ms\n"
                                         "off: when input 1 falls do release trigger 1 holdoff 10ms\n";

    Child sim = spawn({binDir + "/k8055sim", "--dir", file("sim"), "--addresses", "0", "--trace", file("trace.txt")},
                      folder, {}, file("k8055sim.err"), true);
    // quarnd is pointed at the simulator's folder, so the simulator must be ready first.
    if (!waitForReady(sim)) {
        std::fprintf(stderr, "k8055sim did not start\n");
        return 1;
    }
    Child server = spawn({binDir + "/quarnd", "--rules", "rules.conf"}, folder,
                         {{"QUARN_BOARD_SIM", file("sim")}, {"QUARN_PIPE", file("pipe")}}, file("quarnd.err"), false);
    // quarnd is started without pipes, so there is no ready line to wait for; a fixed second
    // stands in for it.
    std::this_thread::sleep_for(1s);

    std::mt19937 random(7);
    // A delay of 0 to 100000 us spreads the changes over a whole poll period instead of keeping
    // them in step with it. The fixed seed repeats the same delays in each run.
    std::uniform_int_distribution<int> phase(0, kPollMs * 1000);
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < changes; ++i) {
        const bool on = i % 2 == 0;
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
        const auto start = Clock::now();
        writeLine(sim, on ? "in 0 16 0 0 0 0" : "in 0 0 0 0 0 0");
        // Rises and falls alternate, so the last report differs from the expected value until the
        // rule has acted. Each test reads the whole trace again, and that time is part of the
        // result.
        if (waitUntil([&] { return lastOutputs(file("trace.txt")) == (on ? 1 : 0); }, 3s))
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        else
            ++failed;
    }
    // Must come before the stop, as a process that has been reaped has no status file.
    const long rss = residentKilobytes(server.pid);
    stop(server);
    stop(sim);
    // Changes without a report are counted in failed only and do not enter the percentiles.
    const double median = percentile(ms, 0.5);
    const double p99 = percentile(ms, 0.99);
    std::printf("input poll %d ms, %d input changes (%d without a report within 3 s)\n", kPollMs, changes, failed);
    std::printf("input change to the output report: median %.1f ms (%.2f of the poll period), p99 %.1f ms (%.2f)\n",
                median, median / kPollMs, p99, p99 / kPollMs);
    std::printf("quarnd resident memory with the rules at work: %ld kB\n", rss);
    std::filesystem::remove_all(folder);
    return failed == 0 ? 0 : 1;
}
