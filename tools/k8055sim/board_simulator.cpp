/*
 * Simulates boards that clients reach over local sockets, one socket file per board address, all
 * served by a single thread. start prepares the folder, the trace file and the sockets and has to
 * succeed before run, which waits on standard input, the listeners and the open connections. A
 * client's message is not acted on at once: it joins the pending queue with a due time, and
 * runDuePending later hands it to the board's model. Lines from standard input change the same
 * models directly, without that delay. The socket and polling parts are left out on Windows, while
 * queue, trace and command handling are compiled everywhere.
 */
#include "board_simulator.h"

#include "commands.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstring>

namespace k8055sim {

#ifndef _WIN32
namespace {

// A message of exactly this length is taken as an output report; the only other one accepted is
// the single byte kReadRequest.
constexpr size_t kReportSize = std::tuple_size_v<qnsrv::Report>;
constexpr uint8_t kReadRequest = 'R';
constexpr uint8_t kBusyNotice = 'B';  // answers a connection to a board that is taken
// Messages taken from one connection per wake-up, so one busy client cannot starve the rest.
constexpr int kMessagesPerWake = 64;

bool fillAddress(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The terminating null has to fit as well, so a path as long as the array is refused. With the
    // 108 bytes Linux has here, 107 characters is the longest path.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file left behind by a simulator that died refuses connections; a live one accepts.
bool isStaleSocket(const sockaddr_un& address)
{
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    // Only a refused connection counts as stale. After any other error, such as missing
    // permission, the file may still belong to someone and is left alone. errno is read before
    // close can overwrite it.
    bool stale = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
                 && errno == ECONNREFUSED;
    ::close(probe);
    return stale;
}

// Reads errno when called, so it must come before any cleanup that could change it.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

}  // namespace
#endif

// Accepts decimal, or hexadecimal after "0x", up to and including `max`; `value` is written only
// on success. "0x1F" gives 31 and "010" gives 10, not 8. "0x" alone is too short for the prefix,
// is read as decimal and fails at the "x".
bool parseNumber(const std::string& text, unsigned max, unsigned& value)
{
    int base = 10;
    size_t begin = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        begin = 2;
    }
    if (begin >= text.size())
        return false;
    const char* first = text.data() + begin;
    const char* last = text.data() + text.size();
    unsigned parsed = 0;
    auto [end, status] = std::from_chars(first, last, parsed, base);
    // The status covers text without digits and overflow, `end` covers trailing characters as in
    // "12a". A minus sign is not accepted for an unsigned number, so "-1" fails too.
    if (status != std::errc() || end != last || parsed > max)
        return false;
    value = parsed;
    return true;
}

// `started` is the zero point of the times in the trace file.
BoardSimulator::BoardSimulator(SimOptions options, std::chrono::steady_clock::time_point started)
    : options_(std::move(options)), started_(started)
{
}

#ifndef _WIN32
BoardSimulator::~BoardSimulator()
{
    for (auto& board : boards_) {
        closeConnection(*board);
        // Only a board that has its listener removes the socket file. If createSocket failed
        // because another simulator holds the path, that simulator's file stays.
        if (board->listenFd >= 0) {
            ::close(board->listenFd);
            ::unlink(board->path.c_str());
        }
    }
    if (trace_)
        std::fclose(trace_);
}

namespace {

// Creates `dir` and its missing parents with mode 0700.
bool makeFolder(const std::string& dir)
{
    // The search starts at 1 to skip the leading slash. For "/run/a/b" the loop makes "/run" and
    // "/run/a", and the last call makes "/run/a/b". EEXIST also covers a plain file at that path,
    // which prepareFolder finds out afterwards.
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        if (::mkdir(dir.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Whoever may write to the folder may replace a board's socket with one of their own.
bool prepareFolder(const std::string& dir, std::string& error)
{
    if (!makeFolder(dir)) {
        error = systemError("cannot create folder " + dir);
        return false;
    }
    struct stat info{};
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "not a folder: " + dir;
        return false;
    }
    // mkdir leaves the mode of an existing folder as it is, so it must be checked here. Mode 0755
    // passes, while 0775 is refused for its group write bit.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "the folder " + dir + " is writable by others; use a folder only you can write (chmod 700)";
        return false;
    }
    return true;
}

}  // namespace

// On failure `error` is set and whatever was already opened stays in the members, where the
// destructor closes it.
bool BoardSimulator::start(std::string& error)
{
    if (!prepareFolder(options_.dir, error))
        return false;
    if (!options_.traceFile.empty()) {
        // Appends, so lines from earlier runs stay in the file, although their times count from
        // another start.
        trace_ = std::fopen(options_.traceFile.c_str(), "a");
        if (!trace_) {
            error = systemError("cannot open trace file " + options_.traceFile);
            return false;
        }
    }
    for (int address : options_.addresses) {
        auto board = std::make_unique<Board>();
        board->address = address;
        board->path = options_.dir + "/board" + std::to_string(address);
        // Added before its socket is made, so that the destructor finds every listener that was
        // opened, also when a later board fails.
        boards_.push_back(std::move(board));
        if (!createSocket(*boards_.back(), error))
            return false;
    }
    return true;
}

bool BoardSimulator::createSocket(Board& board, std::string& error)
{
    sockaddr_un address;
    if (!fillAddress(board.path, address)) {
        error = "socket path too long: " + board.path;
        return false;
    }
    // This socket type keeps message boundaries, so one receive yields one message. Non-blocking
    // lets acceptConnections loop until nobody is waiting.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = systemError("socket");
        return false;
    }
    auto bindTo = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; };
    bool bound = bindTo();
    // A file left behind by a dead simulator is removed and the bind tried once more. If a live
    // one answers, the first failure stands and its socket is not touched.
    if (!bound && errno == EADDRINUSE && isStaleSocket(address)) {
        ::unlink(board.path.c_str());
        bound = bindTo();
    }
    if (!bound || ::listen(fd, 8) != 0) {
        // The text is built before close, which could change errno. The file is removed below only
        // if this call created it.
        error = systemError("cannot listen on " + board.path);
        ::close(fd);
        if (bound)
            ::unlink(board.path.c_str());
        return false;
    }
    board.listenFd = fd;
    return true;
}

// Leaves the connection number as it is. Read requests still queued for this client are dropped
// later, because the descriptor is then -1 or belongs to a higher number.
void BoardSimulator::closeConnection(Board& board)
{
    if (board.connectionFd < 0)
        return;
    ::close(board.connectionFd);
    board.connectionFd = -1;
}

// `waitMask` is in force only while ppoll waits, and the switch is atomic. The caller should keep
// its stop signals blocked otherwise: one that arrives after the loop condition was checked then
// still interrupts the wait.
void BoardSimulator::run(const sigset_t& waitMask, const volatile sig_atomic_t& stopRequested)
{
    enum class Source { Input, Listener, Connection };
    // Says what the entry at the same index in `fds` stands for, so both lists are always filled
    // together. `connection` records which client was being watched.
    struct Watched {
        Source source;
        size_t board;
        uint64_t connection;
    };
    std::vector<pollfd> fds;
    std::vector<Watched> watched;
    while (!quit_ && !stopRequested) {
        runDuePending();
        fds.clear();
        watched.clear();
        if (inputOpen_) {
            fds.push_back({STDIN_FILENO, POLLIN, 0});
            watched.push_back({Source::Input, 0, 0});
        }
        // The listener is watched even while the board is taken or unplugged, so that further
        // clients get their refusal at once.
        for (size_t i = 0; i < boards_.size(); ++i) {
            const Board& board = *boards_[i];
            if (board.connectionFd >= 0) {
                fds.push_back({board.connectionFd, POLLIN, 0});
                watched.push_back({Source::Connection, i, board.connection});
            }
            fds.push_back({board.listenFd, POLLIN, 0});
            watched.push_back({Source::Listener, i, 0});
        }
        int timeoutMs = pollTimeoutMs();
        // 1500 ms becomes 1 s and 500,000,000 ns. A negative timeout means nothing is queued, and
        // the null pointer then waits without limit.
        timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
        int ready = ::ppoll(fds.data(), fds.size(), timeoutMs < 0 ? nullptr : &timeout, &waitMask);
        if (ready < 0) {
            // A signal ended the wait; going round again checks stopRequested.
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "k8055sim: %s\n", systemError("poll").c_str());
            return;
        }
        // Standard input first: a command written before a request is seen before it.
        for (size_t i = 0; i < fds.size() && !quit_; ++i) {
            if (fds[i].revents == 0)
                continue;
            const Watched& source = watched[i];
            switch (source.source) {
            case Source::Input:
                readStandardInput();
                break;
            case Source::Connection:
                // A command handled earlier in this pass may have unplugged the board and closed
                // the connection that was polled. The number also guards against a newer client on
                // a reused descriptor.
                if (boards_[source.board]->connection == source.connection
                    && boards_[source.board]->connectionFd >= 0)
                    receiveMessages(source.board);
                break;
            case Source::Listener:
                acceptConnections(source.board);
                break;
            }
        }
    }
}

#endif

int BoardSimulator::pollTimeoutMs() const
{
    if (pending_.empty())
        return -1;
    // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the entry is due.
    // Every message is delayed by the same latency, so the front entry is the earliest.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending_.front().due - Clock::now());
    return wait.count() < 0 ? 0 : static_cast<int>(wait.count());
}

void BoardSimulator::runDuePending()
{
    while (!pending_.empty() && pending_.front().due <= Clock::now()) {
        // Copied, because pop_front destroys the entry. Entries run in order of arrival, so a read
        // request sees the effect of an output report queued before it.
        Pending next = pending_.front();
        pending_.pop_front();
        Board& board = *boards_[next.board];
        if (next.isReadRequest)
            answerReadRequest(board, next.connection);
        else
            applyOutputReport(board, next.report);
    }
}

// Only a report the model accepts is written to the trace file.
void BoardSimulator::applyOutputReport(Board& board, const qnsrv::Report& report)
{
    // A report that was sent still reaches the board if its sender has gone meanwhile.
    if (board.model.applyOutputReport(report))
        writeTraceLine(board.address, report);
    // The trace file is this program's record; the model's own would only grow.
    board.model.clearTrace();
}

#ifndef _WIN32
void BoardSimulator::answerReadRequest(Board& board, uint64_t connection)
{
    // The request belongs to the client that sent it. If connection 4 asked and 5 is open by now,
    // the answer is dropped rather than sent to the wrong client.
    if (board.connectionFd < 0 || board.connection != connection)
        return;
    qnsrv::Report report{};
    if (!board.model.readInputReport(report))
        return;
    ssize_t sent = ::send(board.connectionFd, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A client that does not read its answers fills its buffer and loses the connection instead of
    // holding up the other boards. MSG_NOSIGNAL turns a vanished peer into an error instead of a
    // signal that would end the program.
    if (sent != static_cast<ssize_t>(report.size()))
        closeConnection(board);
}

#endif

void BoardSimulator::writeTraceLine(int address, const qnsrv::Report& report)
{
    if (!trace_)
        return;
    // steady_clock is CLOCK_MONOTONIC on Linux.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
    // One line per report: microseconds since the start, the board's address, then each byte in
    // decimal. A report to board 2 after 1.5 s begins "1500000 2". Each line is flushed, so a
    // reader can follow along.
    std::fprintf(trace_, "%lld %d", static_cast<long long>(micros), address);
    for (uint8_t byte : report)
        std::fprintf(trace_, " %u", static_cast<unsigned>(byte));
    std::fputc('\n', trace_);
    std::fflush(trace_);
}

#ifndef _WIN32
void BoardSimulator::acceptConnections(size_t index)
{
    Board& board = *boards_[index];
    for (;;) {
        int fd = ::accept4(board.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // One connection per board: a second one, or any on an unplugged board, is closed at once;
        // the second one first hears that the board is busy ("B"), so that its client can tell
        // "in use" from "absent".
        if (!board.plugged || board.connectionFd >= 0) {
            if (board.plugged)
                ::send(fd, &kBusyNotice, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        board.connectionFd = fd;
        // Descriptors are reused by the system, this number is not: it tells later clients of the
        // board apart from earlier ones.
        ++board.connection;
    }
}

void BoardSimulator::receiveMessages(size_t index)
{
    Board& board = *boards_[index];
    for (int i = 0; i < kMessagesPerWake; ++i) {
        // One byte longer than a report, so an oversized message cannot pass for one of the right
        // length.
        uint8_t buffer[kReportSize + 1];
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t length = ::recvmsg(board.connectionFd, &message, MSG_DONTWAIT);
        // Nothing more to read for now; the connection stays open.
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // Zero means the client has gone. Output reports it had already sent stay queued and are
        // still applied.
        if (length <= 0) {
            closeConnection(board);
            return;
        }
        // Stamped with its due time and the present connection number; it starts out as an output
        // report and is changed below if it is a read request.
        Pending pending{Clock::now() + options_.latency, index, board.connection, false, {}};
        if (length == static_cast<ssize_t>(kReportSize) && !(message.msg_flags & MSG_TRUNC)) {
            std::memcpy(pending.report.data(), buffer, kReportSize);
        } else if (length == 1 && buffer[0] == kReadRequest) {
            pending.isReadRequest = true;
        } else {
            std::fprintf(stderr, "k8055sim: board %d: ignored a %zd-byte message\n", board.address, length);
            continue;
        }
        pending_.push_back(pending);
    }
}

void BoardSimulator::readStandardInput()
{
    char buffer[4096];
    ssize_t length = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (length < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // End of file and any error other than the two above both end the input, and with it the
    // simulator.
    if (length <= 0)
        inputEnded();
    else
        consumeInput(buffer, static_cast<size_t>(length));
}
#endif

void BoardSimulator::inputEnded()
{
    inputOpen_ = false;
    quit_ = true;
    // A last line without a line end can still be carried out here, although quit_ is already set.
    input_.end([this](const std::string& line) { handleCommandLine(line); });
}

void BoardSimulator::consumeInput(const char* data, size_t length)
{
    input_.take(data, length, [this](const std::string& line) {
        handleCommandLine(line);
        // Tells the line reader to stop after a quit command, so that lines behind it in the same
        // block are not carried out.
        return !quit_;
    });
}

namespace {

std::string describeInputs(int address, const qnsrv::BoardInputs& inputs)
{
    return "board " + std::to_string(address) + ": inputs on: " + inputsOn(inputs.digIns) + "; analog "
           + std::to_string(inputs.anaIn1) + " " + std::to_string(inputs.anaIn2) + "; counters "
           + std::to_string(inputs.counter1) + " " + std::to_string(inputs.counter2);
}

}  // namespace

void BoardSimulator::handleCommandLine(const std::string& line)
{
    const Parsed parsed = parseCommand(line);
    if (!parsed.problem.empty()) {
        answer("ignored \"" + line + "\": " + parsed.problem);
        return;
    }
    const Command& command = parsed.command;
    // These commands concern no board, so they are settled before the address is looked up.
    switch (command.kind) {
    case Command::Kind::Blank:
        return;
    case Command::Kind::Help:
        answer(commandHelp());
        return;
    case Command::Kind::Quit:
        answer("quit: the boards go away");
        quit_ = true;
        return;
    default:
        break;
    }

    Board* board = findBoard(command.address);
    if (!board) {
        std::string addresses;
        for (const auto& each : boards_)
            addresses += (addresses.empty() ? "" : ",") + std::to_string(each->address);
        answer("ignored \"" + line + "\": no board at address " + std::to_string(command.address)
               + " (boards: " + addresses + ")");
        return;
    }
    const std::string name = "board " + std::to_string(board->address);
    // A copy: the command changes this one, and the model receives it only at the end, so a
    // command that does not apply leaves the board as it was.
    qnsrv::BoardInputs inputs = board->model.inputs();
    std::string note;
    switch (command.kind) {
    case Command::Kind::Unplug:
        // The listener stays open. While `plugged` is false, acceptConnections closes each new
        // client without the busy notice.
        board->plugged = false;
        board->model.unplug();
        closeConnection(*board);
        answer(name + ": unplugged");
        return;
    case Command::Kind::Plug:
        board->plugged = true;
        board->model.plug();
        answer(name + ": plugged in (outputs off, counters 0)");
        return;
    default:
        break;
    }
    if (!applyToInputs(command, inputs))
        return;
    if (command.kind == Command::Kind::Raw) {
        uint8_t known = 0;
        for (uint8_t bit : kInputBits)
            known |= bit;
        // Removes the bits that stand for an input and reports what is left. If the inputs covered
        // 0x0f, a value of 0x1f would leave 0x10. The value is still applied; the note only tells
        // the user.
        if (const unsigned unused = command.values[0] & ~known; unused != 0) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%02x", unused);
            note = std::string(" (bits ") + hex + " of the byte are no input; \"inputs\" takes input numbers)";
        }
    }
    // Also done while the board is unplugged, and the answer then says that the values show up
    // later.
    board->model.setInputs(inputs);
    answer(describeInputs(board->address, inputs) + note
           + (board->plugged ? "" : " (unplugged: shown once it is plugged in)"));
}

#ifndef _WIN32
// Answers go to standard output only when it can take them now: a reader that never reads (a
// script that fed commands and waits for something else) must not stall the boards.
void BoardSimulator::answer(std::string text)
{
    if (text.empty() || text.back() != '\n')
        text += '\n';
    // A timeout of 0 only asks whether there is room now. If there is none, the answer is dropped.
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0)
        return;
    // Below PIPE_BUF a pipe that polls writable takes the whole line at once.
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

#endif

// Returns null for an unknown address. The pointer stays owned by boards_, whose boards are
// separate allocations and do not move when the list grows.
BoardSimulator::Board* BoardSimulator::findBoard(unsigned address)
{
    for (auto& board : boards_) {
        if (board->address == static_cast<int>(address))
            return board.get();
    }
    return nullptr;
}

}  // namespace k8055sim
