#pragma once
// k8055sim's engine: virtual K8055 boards behind SOCK_SEQPACKET sockets DIR/board<address> (on
// Windows message-mode named pipes DIR\board<address>, DIR under \\.\pipe\), driven by one loop. A 9-byte message is an output report; "R" asks for one input report. Commands
// on standard input set inputs, unplug and plug boards and end the program.

#include "board/virtual_board.h"
#include "commands.h"

#include <signal.h>
#ifdef _WIN32
using sigset_t = int;  // no signal masks: Ctrl+C sets the stop flag, which the loop looks at
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace k8055sim {

struct SimOptions {
    std::string dir;
    std::vector<int> addresses{0};
    std::string traceFile;
    std::chrono::milliseconds latency{0};
};

class BoardSimulator {
public:
    BoardSimulator(SimOptions options, std::chrono::steady_clock::time_point started);
    ~BoardSimulator();
    BoardSimulator(const BoardSimulator&) = delete;
    BoardSimulator& operator=(const BoardSimulator&) = delete;

    // Creates the sockets and opens the trace file; false (with a message) when one fails.
    bool start(std::string& error);
    // Serves until "quit", end of input, or `stopRequested` turns non-zero. Signals that are
    // blocked in the caller are let through only while waiting, with `waitMask`.
    void run(const sigset_t& waitMask, const volatile sig_atomic_t& stopRequested);

private:
    using Clock = std::chrono::steady_clock;

    struct Board {
        int address = 0;
        std::string path;
#ifdef _WIN32
        std::shared_ptr<struct PipeEnds> ends;  // the waiting instance and the connected one
        bool connected = false;
#else
        int listenFd = -1;
        int connectionFd = -1;
#endif
        uint64_t connection = 0;  // counts connections, so late answers never reach a newer one
        bool plugged = true;
        qnsrv::VirtualBoard model;
    };

    // An answer or an output report's effect, due once the latency has passed.
    struct Pending {
        Clock::time_point due;
        size_t board;
        uint64_t connection;
        bool isReadRequest;
        qnsrv::Report report;
    };

    bool createSocket(Board& board, std::string& error);
    void closeConnection(Board& board);

    int pollTimeoutMs() const;
    void runDuePending();
    void applyOutputReport(Board& board, const qnsrv::Report& report);
    void answerReadRequest(Board& board, uint64_t connection);
    void writeTraceLine(int address, const qnsrv::Report& report);

    void acceptConnections(size_t index);
    void receiveMessages(size_t index);
    void readStandardInput();
    // Standard input's bytes as they come, split into command lines; the end of input quits.
    void consumeInput(const char* data, size_t length);
    void inputEnded();
    void handleCommandLine(const std::string& line);
    Board* findBoard(unsigned address);
    // One answer line (or several) on standard output.
    void answer(std::string text);

    SimOptions options_;
    Clock::time_point started_;
    std::vector<std::unique_ptr<Board>> boards_;
    std::deque<Pending> pending_;  // constant latency keeps it ordered by due time
    std::FILE* trace_ = nullptr;
    LineReader input_;
    bool inputOpen_ = true;
    bool quit_ = false;
};

// A number in decimal, or hexadecimal after "0x"; false unless all of `text` is one within 0..max.
bool parseNumber(const std::string& text, unsigned max, unsigned& value);

}  // namespace k8055sim
