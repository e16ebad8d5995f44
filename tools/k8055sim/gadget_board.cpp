/*
 * Plays one virtual board through a HID gadget device node, so that a USB host talks to it instead
 * of a socket client. After the options are parsed and the node is opened, a single loop waits for
 * the node and standard input together. Output reports from the host go into the model and the
 * trace, commands change the model's inputs, and the model's present input report is written when
 * the node has room. The loop ends on "quit", end of input, the stop flag or a failed poll.
 */
#include "gadget_board.h"

#include "board_simulator.h"
#include "commands.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace k8055sim {

namespace {

using Clock = std::chrono::steady_clock;

// The reports on the wire: 8 bytes, no report id (the model's reports carry a leading id 0).
constexpr size_t kWirePayload = 8;
// After a failed write (the gadget unbound from its controller, say) the next try waits this long.
constexpr auto kWriteRetry = std::chrono::milliseconds(100);

struct GadgetOptions {
    std::string node;
    unsigned address = 0;
    std::string traceFile;
};

void printGadgetUsage()
{
    std::fprintf(stderr, "usage: k8055sim --gadget /dev/hidgN [--address A] [--trace FILE]\n"
                         "  A: the board address 0..3 the gadget's product id stands for (default 0)\n"
                         "  stdin: in A DIGINS ANA1 ANA2 CTR1 CTR2 | quit\n");
}

bool parseGadgetOptions(int argc, char** argv, GadgetOptions& options)
{
    return parseOptionPairs(argc, argv,
                            [&options](const std::string& name, const std::string& value) {
                                // The last test does two jobs: it refuses unknown names, and for
                                // "--address" parseNumber stores the number while checking that it
                                // is within 0..3.
                                if (name == "--gadget")
                                    options.node = value;
                                else if (name == "--trace")
                                    options.traceFile = value;
                                else if (name != "--address" || !parseNumber(value, 3, options.address))
                                    return false;
                                return true;
                            }) &&
           !options.node.empty();
}

// Owns the device node and the trace file. start() must have succeeded before run(); everything
// happens on the calling thread, so the members need no lock.
class GadgetBoard {
public:
    explicit GadgetBoard(GadgetOptions options) : options_(std::move(options)) {}

    // start() may have failed halfway, so each handle is closed only if it was opened.
    ~GadgetBoard()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (trace_)
            std::fclose(trace_);
    }

    bool start(std::string& error)
    {
        // Non-blocking matters: takeOutputReports() reads until nothing is left, and its last read
        // would otherwise hang the loop.
        fd_ = ::open(options_.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error = "cannot open " + options_.node + ": " + std::strerror(errno);
            return false;
        }
        if (!options_.traceFile.empty()) {
            trace_ = std::fopen(options_.traceFile.c_str(), "a");
            if (!trace_) {
                error = "cannot open trace file " + options_.traceFile + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    // ppoll puts waitMask in force only while it waits. A signal blocked by the caller that
    // arrives after the stop flag was tested therefore stays pending and interrupts the wait,
    // rather than being missed until the next event.
    void run(const sigset_t& waitMask, const volatile sig_atomic_t& stopRequested)
    {
        while (!quit_ && !stopRequested) {
            // During the pause after a failed write POLLOUT is left out; a node that still reports
            // itself writable would otherwise make the loop spin.
            const bool mayWrite = Clock::now() >= nextWrite_;
            std::vector<pollfd> fds;
            fds.push_back({fd_, static_cast<short>(POLLIN | (mayWrite ? POLLOUT : 0)), 0});
            if (inputOpen_)
                fds.push_back({STDIN_FILENO, POLLIN, 0});
            // 100 ms becomes 100,000,000 ns. The nanosecond field must stay below one second, so a
            // longer kWriteRetry would have to fill the seconds field as well.
            timespec retry{0, std::chrono::nanoseconds(kWriteRetry).count()};
            // Without a pause there is no timeout, as an event or a signal ends the wait. During
            // one, the timeout brings the loop back to try writing again.
            int ready = ::ppoll(fds.data(), fds.size(), mayWrite ? nullptr : &retry, &waitMask);
            if (ready < 0) {
                // Back to the loop's condition, which sees the stop flag if the signal's handler
                // has set it.
                if (errno == EINTR)
                    continue;
                std::fprintf(stderr, "k8055sim: poll: %s\n", std::strerror(errno));
                return;
            }
            // Standard input first: inputs set before the host's next read are in that read.
            if (fds.size() > 1 && fds[1].revents != 0)
                readStandardInput();
            // Reports from the host come before the offer below, so whatever they change in the
            // model is already in the input report written in this round.
            if (fds[0].revents & POLLIN)
                takeOutputReports();
            if (fds[0].revents & POLLOUT)
                offerInputReport();
        }
    }

private:
    // Empties the node in one go; a read that gives nothing or fails ends the loop.
    void takeOutputReports()
    {
        for (;;) {
            uint8_t buffer[64];
            ssize_t length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0)
                return;
            qnsrv::Report report{};
            // Byte 0 stays the id 0 and the payload starts at byte 1. A short read of 3 bytes
            // fills bytes 1 to 3 and leaves the rest zero; anything past 8 bytes is cut off.
            std::memcpy(report.data() + 1, buffer, std::min(static_cast<size_t>(length), kWirePayload));
            if (model_.applyOutputReport(report))
                writeTraceLine(report);
            model_.clearTrace();
        }
    }

    // The gadget holds one input report until the host's next interrupt transfer takes it.
    void offerInputReport()
    {
        qnsrv::Report report{};
        if (!model_.readInputReport(report))
            return;
        // Skips the leading id, which does not travel on the wire.
        ssize_t written = ::write(fd_, report.data() + 1, kWirePayload);
        // A full node or an interrupted call needs no pause, since the next poll tells when to
        // write. Other errors set the time that run() compares with the clock.
        if (written < 0 && errno != EAGAIN && errno != EINTR)
            nextWrite_ = Clock::now() + kWriteRetry;
    }

    // One line holds the microseconds, the board address and then the report's bytes in decimal,
    // the leading id 0 included.
    void writeTraceLine(const qnsrv::Report& report)
    {
        if (!trace_)
            return;
        // Unix time, unlike the socket mode's time since start: a test in another process can set
        // a report's arrival against the moment it sent the request.
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        std::fprintf(trace_, "%lld %u", static_cast<long long>(micros), options_.address);
        for (uint8_t byte : report)
            std::fprintf(trace_, " %u", static_cast<unsigned>(byte));
        std::fputc('\n', trace_);
        // Flushed line by line, so another process that follows the file sees a report without
        // waiting for the buffer to fill.
        std::fflush(trace_);
    }

    void readStandardInput()
    {
        char buffer[4096];
        ssize_t length = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (length < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        // End of input and a real read error are treated alike: both end the program.
        if (length <= 0) {
            inputOpen_ = false;
            quit_ = true;
            // A last command without a line end still takes effect, because handleCommandLine()
            // does not look at quit_.
            input_.end([this](const std::string& line) { handleCommandLine(line); });
            return;
        }
        input_.take(buffer, static_cast<size_t>(length), [this](const std::string& line) {
            handleCommandLine(line);
            // Stops at "quit", so later lines in the same chunk are not carried out.
            return !quit_;
        });
    }

    // The same commands as on the socket boards'; only this board's address is taken.
    void handleCommandLine(const std::string& line)
    {
        const Parsed parsed = parseCommand(line);
        const Command& command = parsed.command;
        if (parsed.problem.empty() && command.kind == Command::Kind::Blank)
            return;
        if (parsed.problem.empty() && command.kind == Command::Kind::Quit) {
            quit_ = true;
            return;
        }
        // Works on a copy of the present inputs: "analog" sets two fields and the others must keep
        // their values.
        qnsrv::BoardInputs inputs = model_.inputs();
        // The problem is tested first because a failed parse can leave fewer values than
        // applyToInputs() reads. Commands for another address, and those that set no inputs such
        // as "plug" or "help", end in the message below.
        if (parsed.problem.empty() && command.address == options_.address && applyToInputs(command, inputs)) {
            model_.setInputs(inputs);
            return;
        }
        std::fprintf(stderr, "k8055sim: ignored command: %s\n", line.c_str());
    }

    GadgetOptions options_;
    int fd_ = -1;
    std::FILE* trace_ = nullptr;
    qnsrv::VirtualBoard model_;
    // Starts at the clock's zero point, so the first round may write at once.
    Clock::time_point nextWrite_{};
    LineReader input_;
    bool inputOpen_ = true;
    bool quit_ = false;
};

}  // namespace

// Only the first argument decides, so "--gadget" after another option does not select this mode.
// The 9 is the length of "--gadget=", which leaves the value out of the comparison.
bool isGadgetMode(int argc, char** argv)
{
    return argc > 1 && (std::strcmp(argv[1], "--gadget") == 0 || std::strncmp(argv[1], "--gadget=", 9) == 0);
}

// Returns the exit code: 2 for bad options, 1 when the node or the trace file cannot be opened, 0
// once the loop has ended.
int runGadgetMode(int argc, char** argv, const sigset_t& waitMask, const volatile sig_atomic_t& stopRequested)
{
    GadgetOptions options;
    if (!parseGadgetOptions(argc, argv, options)) {
        printGadgetUsage();
        return 2;
    }
    GadgetBoard board(std::move(options));
    std::string error;
    if (!board.start(error)) {
        std::fprintf(stderr, "k8055sim: %s\n", error.c_str());
        return 1;
    }
    // Tells a waiting parent process that the node is open. The flush is needed because standard
    // output is buffered when it is a pipe.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    board.run(waitMask, stopRequested);
    return 0;
}

}  // namespace k8055sim
