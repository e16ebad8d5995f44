// k8055sim's link on Windows: each board is a message-mode named pipe, DIR\board<address>. One
// instance waits for a client while another may be connected, so that a second client of a taken
// board still hears "B" (busy) before it is let go, as on Linux. One loop waits for the pipes'
// overlapped operations, for standard input (read by a thread of its own) and for the next answer
// due after the latency.

#include "board_simulator.h"

#include "board/sim_transport.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace k8055sim {

namespace {

constexpr size_t kReportSize = std::tuple_size_v<qnsrv::Report>;
constexpr uint8_t kReadRequest = 'R';
constexpr uint8_t kBusyNotice = 'B';
constexpr DWORD kBufferSize = 64;
// How often the loop looks at the stop flag that Ctrl+C sets.
constexpr DWORD kStopCheckMs = 100;

std::wstring wide(const std::string& text)
{
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(size > 0 ? size : 0, L'\0');
    if (size > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

std::string lastError(const std::string& what)
{
    return what + ": error " + std::to_string(::GetLastError());
}

// Standard input, read by a thread of its own; the loop takes what has come when its event is set.
class InputReader {
public:
    InputReader() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        std::thread([this] { readAll(); }).detach();  // ends with the process
    }
    HANDLE event() const { return event_; }

    // The bytes read since the last call; `ended` once the input has ended.
    std::string take(bool& ended)
    {
        std::lock_guard lock(mutex_);
        ::ResetEvent(event_);
        ended = ended_;
        return std::exchange(pending_, {});
    }

private:
    void readAll()
    {
        const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        char buffer[4096];
        DWORD got = 0;
        while (input && input != INVALID_HANDLE_VALUE && ::ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::lock_guard lock(mutex_);
            pending_.append(buffer, got);
            ::SetEvent(event_);
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        ::SetEvent(event_);
    }

    HANDLE event_;
    std::mutex mutex_;
    std::string pending_;
    bool ended_ = false;
};

InputReader* g_input = nullptr;

}  // namespace

// A board's pipe: the instance waiting for a client, and the connected one with its pending read.
struct PipeEnds {
    std::wstring name;
    HANDLE waiting = INVALID_HANDLE_VALUE;
    OVERLAPPED connect{};
    bool arrived = false;  // a client came before ConnectNamedPipe was called
    HANDLE connection = INVALID_HANDLE_VALUE;
    OVERLAPPED read{};
    uint8_t buffer[kReportSize + 1] = {};
    bool reading = false;

    PipeEnds()
    {
        connect.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        read.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~PipeEnds()
    {
        closeConnection();
        if (waiting != INVALID_HANDLE_VALUE) {
            ::CancelIoEx(waiting, &connect);
            ::CloseHandle(waiting);
        }
        ::CloseHandle(connect.hEvent);
        ::CloseHandle(read.hEvent);
    }

    // A new instance, waiting for the next client; false when none can be made.
    bool listen(bool first)
    {
        DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
        if (first)
            mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
        waiting = ::CreateNamedPipeW(name.c_str(), mode,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, nullptr);
        if (waiting == INVALID_HANDLE_VALUE)
            return false;
        const HANDLE event = connect.hEvent;
        connect = {};
        connect.hEvent = event;
        ::ResetEvent(event);
        arrived = false;
        if (::ConnectNamedPipe(waiting, &connect))
            return true;
        const DWORD error = ::GetLastError();
        // ERROR_NO_DATA: the client came and has closed its end already (quarnd's last report at
        // its stop); it is taken like any other, so that the instance is read, ended and replaced.
        if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
            arrived = true;
            ::SetEvent(event);
        }
        return error == ERROR_IO_PENDING || arrived;
    }

    // Begins the next read on the connection; false when the client has gone.
    bool startRead()
    {
        const HANDLE event = read.hEvent;
        read = {};
        read.hEvent = event;
        ::ResetEvent(event);
        // Only a read that has begun is waited for: one refused at once (the client gone) never
        // sets its event.
        const bool begun = ::ReadFile(connection, buffer, sizeof buffer, nullptr, &read) ||
                           ::GetLastError() == ERROR_IO_PENDING || ::GetLastError() == ERROR_MORE_DATA;
        reading = begun;
        return begun;
    }

    void closeConnection()
    {
        if (connection == INVALID_HANDLE_VALUE)
            return;
        if (reading) {
            ::CancelIoEx(connection, &read);
            DWORD ignored = 0;
            ::GetOverlappedResult(connection, &read, &ignored, TRUE);
        }
        reading = false;
        ::DisconnectNamedPipe(connection);
        ::CloseHandle(connection);
        connection = INVALID_HANDLE_VALUE;
    }
};

BoardSimulator::~BoardSimulator()
{
    boards_.clear();  // closes every pipe
    if (trace_)
        std::fclose(trace_);
}

bool BoardSimulator::start(std::string& error)
{
    if (!options_.traceFile.empty()) {
        // Binary: the same bytes as the Linux trace, "\n" at each line's end.
        trace_ = std::fopen(options_.traceFile.c_str(), "ab");
        if (!trace_) {
            error = "cannot open trace file " + options_.traceFile;
            return false;
        }
    }
    for (int address : options_.addresses) {
        auto board = std::make_unique<Board>();
        board->address = address;
        board->path = qnsrv::SimSocketTransport::socketPath(options_.dir, address);
        boards_.push_back(std::move(board));
        if (!createSocket(*boards_.back(), error))
            return false;
    }
    return true;
}

bool BoardSimulator::createSocket(Board& board, std::string& error)
{
    board.ends = std::make_shared<PipeEnds>();
    board.ends->name = wide(board.path);
    // The first instance proves that no other program serves this name.
    if (!board.ends->listen(true)) {
        error = lastError("cannot create the pipe " + board.path);
        return false;
    }
    return true;
}

void BoardSimulator::closeConnection(Board& board)
{
    board.ends->closeConnection();
    board.connected = false;
}

void BoardSimulator::answerReadRequest(Board& board, uint64_t connection)
{
    if (!board.connected || board.connection != connection)
        return;
    qnsrv::Report report{};
    if (!board.model.readInputReport(report))
        return;
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD sent = 0;
    bool written = ::WriteFile(board.ends->connection, report.data(), report.size(), nullptr, &overlapped) ||
                   ::GetLastError() == ERROR_IO_PENDING;
    // A write refused at once (the client gone) has nothing to wait for. Nine bytes fit the
    // pipe's buffer: a write that does not complete at once belongs to a client that reads
    // nothing, which is let go.
    if (written) {
        const bool atOnce = ::WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0;
        if (!atOnce)
            ::CancelIoEx(board.ends->connection, &overlapped);
        written = ::GetOverlappedResult(board.ends->connection, &overlapped, &sent, TRUE) && atOnce &&
                  sent == report.size();
    }
    ::CloseHandle(overlapped.hEvent);
    if (!written)
        closeConnection(board);
}

// A client took the waiting instance: it becomes the board's connection, or hears "B" and is let
// go when the board is taken (nothing when it is unplugged). Then a new instance waits.
void BoardSimulator::acceptConnections(size_t index)
{
    Board& board = *boards_[index];
    PipeEnds& ends = *board.ends;
    DWORD ignored = 0;
    const bool connected = ends.arrived || ::GetOverlappedResult(ends.waiting, &ends.connect, &ignored, FALSE);
    const HANDLE client = ends.waiting;
    ends.waiting = INVALID_HANDLE_VALUE;
    if (!connected || !board.plugged || board.connected) {
        if (connected && board.plugged) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = ends.connect.hEvent;
            ::ResetEvent(overlapped.hEvent);
            if (::WriteFile(client, &kBusyNotice, 1, nullptr, &overlapped) || ::GetLastError() == ERROR_IO_PENDING)
                ::GetOverlappedResult(client, &overlapped, &ignored, TRUE);
            // Closed without DisconnectNamedPipe: the client can still read the notice.
        }
        ::CloseHandle(client);
    } else {
        ends.connection = client;
        board.connected = true;
        ++board.connection;
        if (!ends.startRead())
            closeConnection(board);
    }
    if (!ends.listen(false))
        std::fprintf(stderr, "k8055sim: board %d: %s\n", board.address, lastError("no new pipe instance").c_str());
}

// The connection's read has completed: one message, then the next read begins.
void BoardSimulator::receiveMessages(size_t index)
{
    Board& board = *boards_[index];
    PipeEnds& ends = *board.ends;
    DWORD length = 0;
    ends.reading = false;
    const bool whole = ::GetOverlappedResult(ends.connection, &ends.read, &length, FALSE);
    if (!whole && ::GetLastError() != ERROR_MORE_DATA) {
        closeConnection(board);
        return;
    }
    Pending pending{Clock::now() + options_.latency, index, board.connection, false, {}};
    bool known = true;
    if (whole && length == kReportSize)
        std::memcpy(pending.report.data(), ends.buffer, kReportSize);
    else if (whole && length == 1 && ends.buffer[0] == kReadRequest)
        pending.isReadRequest = true;
    else
        known = false;
    if (known) {
        pending_.push_back(pending);
    } else {
        std::fprintf(stderr, "k8055sim: board %d: ignored a %s-byte message\n", board.address,
                     whole ? std::to_string(length).c_str() : "longer");
        // The rest of a longer message is read and dropped by the next reads.
    }
    if (!ends.startRead())
        closeConnection(board);
}

void BoardSimulator::readStandardInput()
{
    bool ended = false;
    const std::string data = g_input->take(ended);
    if (!data.empty())
        consumeInput(data.data(), data.size());
    if (ended && !quit_)
        inputEnded();
}

void BoardSimulator::answer(std::string text)
{
    if (text.empty() || text.back() != '\n')
        text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void BoardSimulator::run(const sigset_t&, const volatile sig_atomic_t& stopRequested)
{
    static InputReader input;
    g_input = &input;
    enum class Source { Input, Listener, Connection };
    struct Watched {
        Source source;
        size_t board;
    };
    std::vector<HANDLE> events;
    std::vector<Watched> watched;
    while (!quit_ && !stopRequested) {
        runDuePending();
        events.clear();
        watched.clear();
        if (inputOpen_) {
            events.push_back(input.event());
            watched.push_back({Source::Input, 0});
        }
        for (size_t i = 0; i < boards_.size(); ++i) {
            const PipeEnds& ends = *boards_[i]->ends;
            if (boards_[i]->connected && ends.reading) {
                events.push_back(ends.read.hEvent);
                watched.push_back({Source::Connection, i});
            }
            if (ends.waiting != INVALID_HANDLE_VALUE) {
                events.push_back(ends.connect.hEvent);
                watched.push_back({Source::Listener, i});
            }
        }
        const int due = pollTimeoutMs();
        const DWORD timeout = due < 0 || static_cast<DWORD>(due) > kStopCheckMs ? kStopCheckMs : static_cast<DWORD>(due);
        const DWORD woken = events.empty() ? (::Sleep(timeout), WAIT_TIMEOUT)
                                           : ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(),
                                                                      FALSE, timeout);
        if (woken == WAIT_TIMEOUT || woken == WAIT_FAILED || woken >= WAIT_OBJECT_0 + events.size())
            continue;
        // Standard input first: a command written before a request is seen before it.
        for (size_t i = woken - WAIT_OBJECT_0; i < events.size() && !quit_; ++i) {
            if (::WaitForSingleObject(events[i], 0) != WAIT_OBJECT_0)
                continue;
            const Watched& source = watched[i];
            switch (source.source) {
            case Source::Input:
                readStandardInput();
                break;
            case Source::Connection:
                if (boards_[source.board]->connected)
                    receiveMessages(source.board);
                break;
            case Source::Listener:
                acceptConnections(source.board);
                break;
            }
        }
    }
}

}  // namespace k8055sim
