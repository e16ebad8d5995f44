#pragma once
// The request pipe's server side: a listener that accepts one connection after another and hands
// each to a worker thread of its own, which reads one request, has it carried out by doCommand,
// writes the result code back and hangs up. On Linux the pipe is a SOCK_SEQPACKET Unix socket;
// on Windows the named pipe \\.\pipe\pipeTank in message mode. What a request does is the same
// on both (pipe_service.cpp); only the listener and the connection differ.
//
// Local users share the service, so no one of them may use it up: connections and watchers are
// bounded per client user (the socket's peer credentials, or the named pipe client's account)
// below the overall bounds, a request must arrive soon after the connection, and on Linux the
// listener leaves descriptors in reserve for the board and the input file.
//
// Free of any window toolkit: the window's background worker just calls BossThread() and wires
// the hooks to its progress reports, its cancel flag and its close request.

#include "core/server_state.h"
#include "request_words.h"

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quarn {

struct PipeHooks {
    // Carries out one request number; its result code is the reply. Never called for a request
    // whose client has closed its connection before the request is carried out, nor for one that
    // begins with a board word's name (a malformed one is answered -1).
    std::function<int32_t(int32_t)> doCommand;
    // Carries out one board word ("analog N V", "reset N"); its result code is the reply. Called
    // under the same conditions as doCommand; unset, the reply is -1.
    std::function<int32_t(const pipe::BoardWord&)> doBoardWord;
    // Queued to the window; must not block. Receives g_hits after each request that counts (all
    // but "state" and "watch"), in counting order, on the worker's thread.
    std::function<void(int32_t)> reportProgress;
    // True once the window has asked the worker to cancel.
    std::function<bool()> cancellationPending;
    // Shows "Unable to create a named pipe!" and asks the window to close.
    std::function<void()> fatalError;
    // The state document for "state" and "watch"; left empty, the service builds it from its
    // ServerState.
    std::function<std::string()> stateDocument;
};

class PipeService {
public:
    PipeService(ServerState& state, PipeHooks hooks);
    PipeService(ServerState& state, PipeHooks hooks, std::string socketPath);
    // Stops the listener, ends the watchers (finishWatchers) and waits until BossThread has
    // returned; other running workers are left to finish on their own (they keep what they use
    // alive).
    ~PipeService();
    PipeService(const PipeService&) = delete;
    PipeService& operator=(const PipeService&) = delete;

    // The listener loop: runs on the calling thread (named "Boss", raised priority) and returns
    // when g_kill is seen, a cancellation is pending, stop() was called, or the socket could not
    // be created. Call it once.
    void BossThread();
#ifdef _WIN32
    // The body of one connection's worker: reads the request, replies, ends the connection.
    // Takes ownership of the connected pipe instance.
    void PeonThread(void* pipe);
    // Ends one connection: FlushFileBuffers (bounded by kDropWait, so that a client that neither
    // reads nor closes cannot hold the worker), DisconnectNamedPipe and CloseHandle, once each.
    static void PipeDrop(void* pipe);
#else
    // The body of one connection's worker: reads the request, replies, ends the connection.
    // Takes ownership of `fd`.
    void PeonThread(int fd);
    // Ends one connection: shuts down the write side, waits up to one second for the client to
    // close its end, then closes the descriptor.
    static void PipeDrop(int fd);
#endif

    // Wakes the listener and makes it end. The socket file it created is removed before the call
    // returns, if it is still the listener's own (the same inode); so is it when the listener ends.
    // Watchers carry on, so that they still see the outputs go off at the close.
    void stop();
    // The close's last step, after every output has gone off: each watcher sends the document as
    // it is now (when it differs from the last one sent) and ends. Waits up to `limit` for them;
    // false when one was still running then.
    bool finishWatchers(std::chrono::milliseconds limit = kWatchSendLimit + std::chrono::seconds(1));
    // Waits until BossThread has started listening (true) or has ended without ever listening
    // (false: g_kill or stop() before the start, or the fatal error).
    bool waitUntilListening(std::chrono::milliseconds timeout);
    // Waits until every worker thread has finished; false on time-out.
    bool waitForWorkers(std::chrono::milliseconds timeout);

    const std::string& socketPath() const { return socketPath_; }

    // How long PipeDrop waits for the client to close (Windows: to read) after the reply.
    static constexpr std::chrono::milliseconds kDropWait{1000};
    static constexpr int kBacklog = 128;
    // Windows: pipe instances kept waiting for a client, each with the thread that serves it, so
    // that clients arriving together are taken at once, not refused busy; more are added when
    // fewer than half of them wait.
    static constexpr int kWaitingInstances = 8;
    // Watchers beyond this many are hung up on at once, so local clients cannot use up threads;
    // one client user may hold at most kMaxWatchersPerUser of them, so others always find room.
    static constexpr int kMaxWatchers = 32;
    static constexpr int kMaxWatchersPerUser = 8;
    // A watcher whose client leaves a document unread for this long is dropped, whether or not
    // anything changes meanwhile.
    static constexpr std::chrono::milliseconds kWatchSendLimit{2000};
    // Connections being served at once (watchers included), overall and per client user; one
    // beyond either bound is hung up on at once, without a reply.
    static constexpr int kMaxConnections = 256;
    static constexpr int kMaxConnectionsPerUser = 32;
    // A client must send its request within this time after the server took the connection.
    static constexpr std::chrono::milliseconds kRequestReadLimit{2000};
    // Descriptors kept free for the board, the input file and the settings: a connection that
    // would leave fewer free below the open-file limit is hung up on at once (Linux).
    static constexpr int kReservedDescriptors = 64;
    // Each side's key for a client user: the uid on Linux, the account's SID text on Windows.
#ifdef _WIN32
    using ClientUser = std::string;
#else
    using ClientUser = uid_t;
#endif

    // What a worker thread uses; it outlives the service while workers still run.
    struct Shared;

private:
    enum class ListenerStage { NotStarted, Listening, Ended };

    // Each side's own (pipe_service_posix.cpp, pipe_service_windows.cpp).
    void openWakeUp();
    void closeWakeUp();
    void runListener();
    void removeSocketFileNow();

    void setListenerStage(ListenerStage stage);
    bool shouldEnd();
    void fatalError() const;

    ServerState& state_;
    const std::string socketPath_;
    std::shared_ptr<Shared> shared_;
    std::atomic<bool> stopping_{false};

    std::mutex listenerMutex_;
    std::condition_variable listenerChanged_;
    ListenerStage stage_ = ListenerStage::NotStarted;
    bool listened_ = false;
    bool listenerRunning_ = false;
#ifdef _WIN32
    void* stopEvent_ = nullptr;  // an event handle, set by stop()
#else
    void startWorker(int fd, uid_t user, uint32_t serial);
    bool waitForClient(int listenFd) const;
    bool admit(int fd, uid_t& user);

    int wakeFd_ = -1;  // becomes readable when stop() is called
    struct BoundFile {
        dev_t device = 0;
        ino_t inode = 0;
    };
    BoundFile socketFile_;  // the listener's socket file, while socketFileBound_
    bool socketFileBound_ = false;
#endif
};

}  // namespace quarn
