#pragma once
// The request pipe's server side: a listener that accepts one connection after another on the
// pipe socket and hands each to a worker thread of its own, which reads one request, has it
// carried out by doCommand, writes the result code back and hangs up.
//
// Free of any window toolkit: the window's background worker just calls BossThread() and wires
// the hooks to its progress reports, its cancel flag and its close request.

#include "core/server_state.h"

#include <sys/types.h>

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
    // Carries out one request number; its result code is the reply.
    std::function<int32_t(int32_t)> doCommand;
    // Queued to the window; must not block. Receives g_hits after each accepted connection.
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
    // Stops the listener and waits until BossThread has returned; running workers are left to
    // finish on their own (they keep what they use alive).
    ~PipeService();
    PipeService(const PipeService&) = delete;
    PipeService& operator=(const PipeService&) = delete;

    // The listener loop: runs on the calling thread (named "Boss", raised priority) and returns
    // when g_kill is seen, a cancellation is pending, stop() was called, or the socket could not
    // be created. Call it once.
    void BossThread();
    // The body of one connection's worker: reads the request, replies, ends the connection.
    // Takes ownership of `fd`.
    void PeonThread(int fd);
    // Ends one connection: shuts down the write side, waits up to one second for the client to
    // close its end, then closes the descriptor.
    static void PipeDrop(int fd);

    // Wakes the listener and makes it end. The socket file it created is removed before the call
    // returns, if it is still the listener's own (the same inode); so is it when the listener ends.
    void stop();
    // Waits until BossThread has started listening (true) or has ended without ever listening
    // (false: g_kill or stop() before the start, or the fatal error).
    bool waitUntilListening(std::chrono::milliseconds timeout);
    // Waits until every worker thread has finished; false on time-out.
    bool waitForWorkers(std::chrono::milliseconds timeout);

    const std::string& socketPath() const { return socketPath_; }

    // How long PipeDrop waits for the client to close after the reply.
    static constexpr std::chrono::milliseconds kDropWait{1000};
    static constexpr int kBacklog = 128;
    // Watchers beyond this many are hung up on at once, so local clients cannot use up threads.
    static constexpr int kMaxWatchers = 32;
    // A watcher whose client has not taken a document within this time is dropped.
    static constexpr std::chrono::milliseconds kWatchSendLimit{1000};

    // What a worker thread uses; it outlives the service while workers still run.
    struct Shared;

private:
    enum class ListenerStage { NotStarted, Listening, Ended };

    void runListener();
    void setListenerStage(ListenerStage stage);
    bool waitForClient(int listenFd) const;
    void startWorker(int fd, int32_t hits);
    bool shouldEnd();
    void reportProgress(int32_t hits) const;
    void fatalError() const;
    void removeSocketFileNow();

    ServerState& state_;
    const std::string socketPath_;
    std::shared_ptr<Shared> shared_;
    int wakeFd_ = -1;  // becomes readable when stop() is called
    std::atomic<bool> stopping_{false};

    std::mutex listenerMutex_;
    std::condition_variable listenerChanged_;
    ListenerStage stage_ = ListenerStage::NotStarted;
    bool listened_ = false;
    bool listenerRunning_ = false;
    struct BoundFile {
        dev_t device = 0;
        ino_t inode = 0;
    };
    BoundFile socketFile_;  // the listener's socket file, while socketFileBound_
    bool socketFileBound_ = false;
};

}  // namespace quarn
