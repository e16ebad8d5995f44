#pragma once
// What both sides of the request pipe share: the bounds on connections and watchers, the hits
// count, and the handling of one request over a connection that each side implements with its
// own system calls.

#include "pipe/pipe_service.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace quarn {

// One client's connection as request handling sees it.
class ClientLink {
public:
    virtual ~ClientLink() = default;
    // Waits up to `limit` for the one request message and reads it into `buffer`; its length, or
    // -1 when nothing came in time, it could not be read, or it was longer than `size`.
    virtual long readRequest(char* buffer, std::size_t size, std::chrono::milliseconds limit) = 0;
    // Asked once the request has been read: whether the client's user may hold one more
    // connection (Shared::userConnectionStarted). On Linux the listener has already counted it,
    // before the worker started; on Windows the client's account can only be told after it has
    // sent something. False: hung up on without a reply.
    virtual bool admit(PipeService::Shared& shared) = 0;
    // The user the connection counts against; valid once admitted.
    virtual const PipeService::ClientUser& user() const = 0;
    // That user in the command log's words: "uid 33 (www-data)"; valid once admitted.
    virtual std::string userText() const = 0;
    // True once the client has closed its end (the request it sent may have been read already).
    virtual bool clientHungUp() = 0;
    // Sends one message whole; false when the client is gone or has not taken it within `limit`.
    virtual bool sendMessage(const std::string& message, std::chrono::milliseconds limit) = 0;
    // For a watcher between documents: true once the client has closed its end (anything it sends
    // meanwhile is discarded), or has left what it was sent unread for too long.
    virtual bool watcherGone() = 0;
    // A document of `bytes` has been handed over.
    virtual void documentSent(std::size_t bytes) = 0;
    // How long the next document may wait to be taken: what is left of the watcher's bound since
    // its client last took something, where the side can tell.
    virtual std::chrono::milliseconds watchSendLimit() { return PipeService::kWatchSendLimit; }
};

struct PipeService::Shared {
    Shared(PipeHooks h, ServerState& s) : hooks(std::move(h)), state(s) {}

    // False when kMaxConnections are being served; the connection is then not served.
    bool connectionStarted();
    void connectionFinished();
    // False when the user already holds kMaxConnectionsPerUser connections.
    bool userConnectionStarted(const ClientUser& user);
    void userConnectionFinished(const ClientUser& user);
    // False when kMaxWatchers already watch, or kMaxWatchersPerUser of this user.
    bool watcherStarted(const ClientUser& user);
    void watcherFinished(const ClientUser& user);
    // Counts one request in g_hits and reports the count; the reports come in counting order.
    void countRequest();

    const PipeHooks hooks;
    ServerState& state;
    // Set by finishWatchers once the last change has been announced.
    std::atomic<bool> finishing{false};
    std::mutex mutex;
    std::condition_variable idle;
    int runningWorkers = 0;
    int watchers = 0;
    std::map<ClientUser, int> connectionsByUser;
    std::map<ClientUser, int> watchersByUser;
    std::mutex hitsMutex;
};

// Reads the one request on `link` and answers it (the state document, a watcher's stream, or the
// command's result code). Never throws; ending the connection is the caller's.
void serveConnection(PipeService::Shared& shared, ClientLink& link);

}  // namespace quarn
