#include "pipe/pipe_service.h"

#include "platform/threads.h"
#include "pipe/request_channel.h"
#include "pipe_protocol.h"
#include "request_claim.h"
#include "request_words.h"
#include "state/state_document.h"

#include <algorithm>
#include <cstring>

namespace quarn {

bool PipeService::Shared::connectionStarted()
{
    std::lock_guard lock(mutex);
    if (runningWorkers >= kMaxConnections)
        return false;
    ++runningWorkers;
    return true;
}

void PipeService::Shared::connectionFinished()
{
    std::lock_guard lock(mutex);
    if (--runningWorkers == 0)
        idle.notify_all();
}

bool PipeService::Shared::userConnectionStarted(const ClientUser& user)
{
    std::lock_guard lock(mutex);
    int& mine = connectionsByUser[user];
    if (mine >= kMaxConnectionsPerUser) {
        if (mine == 0)
            connectionsByUser.erase(user);
        return false;
    }
    ++mine;
    return true;
}

void PipeService::Shared::userConnectionFinished(const ClientUser& user)
{
    std::lock_guard lock(mutex);
    if (--connectionsByUser[user] == 0)
        connectionsByUser.erase(user);
}

bool PipeService::Shared::watcherStarted(const ClientUser& user)
{
    std::lock_guard lock(mutex);
    int& mine = watchersByUser[user];
    if (watchers >= kMaxWatchers || mine >= kMaxWatchersPerUser) {
        if (mine == 0)
            watchersByUser.erase(user);
        return false;
    }
    ++mine;
    ++watchers;
    return true;
}

void PipeService::Shared::watcherFinished(const ClientUser& user)
{
    std::lock_guard lock(mutex);
    if (--watchersByUser[user] == 0)
        watchersByUser.erase(user);
    if (--watchers == 0)
        idle.notify_all();
}

void PipeService::Shared::countRequest()
{
    std::lock_guard lock(hitsMutex);
    const int32_t hits = state.g_hits.fetch_add(1) + 1;
    try {
        if (hooks.reportProgress)
            hooks.reportProgress(hits);
    } catch (...) {
        // A report that cannot be queued is lost, as one for a window that is gone.
    }
}

namespace {

// How often an idle watcher looks whether its client has gone, reads, or the server is ending.
constexpr auto kWatchCheckPeriod = std::chrono::milliseconds(200);

enum class Wait { Changed, Finishing, End };

// Waits for the next change or the close's last step; End when the client has gone or reads
// nothing.
Wait waitForChange(const PipeService::Shared& shared, ClientLink& link, uint64_t& seen)
{
    const ChangeNotifier& changes = shared.state.changes;
    for (;;) {
        if (shared.finishing)
            return Wait::Finishing;
        const uint64_t now = changes.waitBeyond(seen, kWatchCheckPeriod);
        if (shared.finishing)
            return Wait::Finishing;
        // Looked at after every change too: changes that keep coming must not keep a client
        // that reads nothing.
        if (link.watcherGone())
            return Wait::End;
        if (now != seen) {
            seen = now;
            return Wait::Changed;
        }
    }
}

// The document now and after each change, each only when it differs from the last one sent.
// The count is read before the document is built, so a change made meanwhile is never missed.
// The close stops the listener, switches every output off and only then lets the watchers end:
// a watcher builds its last document after it has seen `finishing`, so the last document it
// sends shows everything off.
void watchState(PipeService::Shared& shared, ClientLink& link)
{
    std::string last;
    uint64_t seen = shared.state.changes.count();
    for (;;) {
        const bool lastRound = shared.finishing;
        std::string document = shared.hooks.stateDocument();
        if (document != last) {
            if (!link.sendMessage(document, link.watchSendLimit()))
                return;  // a client that stopped reading is dropped
            link.documentSent(document.size());
            last = std::move(document);
        }
        if (lastRound || waitForChange(shared, link, seen) == Wait::End)
            return;
    }
}

void serveWatcher(PipeService::Shared& shared, ClientLink& link)
{
    if (!shared.watcherStarted(link.user()))
        return;  // over the bound: hung up on without a document
    try {
        watchState(shared, link);
    } catch (...) {
    }
    shared.watcherFinished(link.user());
}

// What the request asks, in the record's words.
std::string requestWhat(const char* request, std::size_t length)
{
    if (const auto word = pipe::parseBoardWord(request, length))
        return pipe::boardWordText(*word);
    if (!pipe::namesBoardWord(request, length)) {
        const int32_t number = pipe::parseNumber(request, length);
        if (number >= 1 && number <= kTriggers)
            return "trigger " + std::to_string(number);
        if (number >= 10 && number < (kTriggers + 1) * 10)
            return "release of trigger " + std::to_string(number / 10);
    }
    return "request \"" + safeText(std::string_view(request, ::strnlen(request, length))) + "\"";
}

// Who gave the request: the connection's user, and what the client said about whom it acts for,
// only ever as said by that user.
std::string requestWho(const ClientLink& link, const char* request, std::size_t length)
{
    const std::string user = link.userText();
    const auto claim = pipe::parseClaim(request, length);
    if (!claim)
        return "local client, " + user;
    const bool web = claim->kind == "web";
    std::string who = web ? "web " : claim->kind;
    if (!claim->name.empty())
        who += (web ? "user \"" : " \"") + safeText(claim->name) + '"';
    else if (web)
        who += "client";
    if (!claim->address.empty())
        who += " from " + safeText(claim->address);
    return who + ", said by " + user;
}

void record(PipeService::Shared& shared, ClientLink& link, const char* request, std::size_t length,
            std::string outcome)
{
    shared.state.commands.record(requestWhat(request, length), std::move(outcome), requestWho(link, request, length));
}

void answerRequest(PipeService::Shared& shared, ClientLink& link)
{
    const PipeHooks& hooks = shared.hooks;
    char request[pipe::kClaimedMessageSize];
    long received = link.readRequest(request, sizeof(request), PipeService::kRequestReadLimit);
    // Longer than a request ever was, and no claim that makes it so: unreadable, as before.
    if (received > 0 && !pipe::messageFits(request, static_cast<std::size_t>(received)))
        received = -1;
    const auto length = static_cast<std::size_t>(std::max<long>(received, 0));
    if (received > 0 && !link.admit(shared))
        return;  // the client's user holds as many connections as it may
    if (received > 0 && pipe::isRequestWord(request, length, pipe::kStateWord)) {
        link.sendMessage(hooks.stateDocument(), PipeService::kWatchSendLimit);
        return;
    }
    if (received > 0 && pipe::isRequestWord(request, length, pipe::kWatchWord)) {
        serveWatcher(shared, link);
        return;
    }
    shared.countRequest();
    if (received <= 0)
        return;
    // Nothing is carried out for a client that has hung up (it gave up waiting, for instance
    // while the server was stopped), nor once the server is closing.
    if (shared.state.g_kill) {
        record(shared, link, request, length, "not carried out: the server is closing");
        return;
    }
    if (link.clientHungUp()) {
        record(shared, link, request, length, "not carried out: its client had gone");
        return;
    }
    int32_t code = -1;
    if (const auto word = pipe::parseBoardWord(request, length))
        code = hooks.doBoardWord ? hooks.doBoardWord(*word) : -1;
    else if (hooks.doCommand && !pipe::namesBoardWord(request, length))
        code = hooks.doCommand(pipe::parseNumber(request, length));
    // Recorded before the reply: a client that has its reply finds the command in the logbook.
    record(shared, link, request, length, outcomeText(code));
    char reply[pipe::kMessageSize];
    link.sendMessage(std::string(reply, pipe::formatReply(code, reply, sizeof(reply))), PipeService::kWatchSendLimit);
}

PipeHooks withStateDocument(PipeHooks hooks, ServerState& state)
{
    if (!hooks.stateDocument)
        hooks.stateDocument = [&state] { return stateDocument(state); };
    return hooks;
}

}  // namespace

void serveConnection(PipeService::Shared& shared, ClientLink& link)
{
    try {
        answerRequest(shared, link);
    } catch (...) {
        // A failing command gets no reply; the connection is still ended by the caller.
    }
}

PipeService::PipeService(ServerState& state, PipeHooks hooks)
    : PipeService(state, std::move(hooks), pipe::serverPipePath())
{
}

PipeService::PipeService(ServerState& state, PipeHooks hooks, std::string socketPath)
    : state_(state),
      socketPath_(std::move(socketPath)),
      shared_(std::make_shared<Shared>(withStateDocument(std::move(hooks), state), state))
{
    openWakeUp();
}

PipeService::~PipeService()
{
    stop();
    {
        std::unique_lock lock(listenerMutex_);
        listenerChanged_.wait(lock, [this] { return !listenerRunning_; });
    }
    // Watchers use the server's state; each ends within one check period of finishing, or its
    // send limit for a client that reads nothing.
    shared_->finishing = true;
    state_.changes.notify();
    {
        std::unique_lock lock(shared_->mutex);
        shared_->idle.wait(lock, [this] { return shared_->watchers == 0; });
    }
    closeWakeUp();
}

void PipeService::BossThread()
{
    raiseCurrentThreadPriority();
    setCurrentThreadName("Boss");
    {
        std::lock_guard lock(listenerMutex_);
        if (listenerRunning_ || stage_ != ListenerStage::NotStarted)
            return;
        listenerRunning_ = true;
    }
    try {
        runListener();
    } catch (...) {
        // The listener's thread belongs to the window's worker; nothing may escape onto it.
    }
    std::lock_guard lock(listenerMutex_);
    stage_ = ListenerStage::Ended;
    listenerRunning_ = false;
    listenerChanged_.notify_all();
}

bool PipeService::shouldEnd()
{
    if (state_.g_kill || stopping_)
        return true;
    try {
        return shared_->hooks.cancellationPending && shared_->hooks.cancellationPending();
    } catch (...) {
        return false;
    }
}

bool PipeService::finishWatchers(std::chrono::milliseconds limit)
{
    shared_->finishing = true;
    state_.changes.notify();  // wakes the watchers at once
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, limit, [this] { return shared_->watchers == 0; });
}

bool PipeService::waitUntilListening(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(listenerMutex_);
    listenerChanged_.wait_for(lock, timeout, [this] { return stage_ != ListenerStage::NotStarted; });
    return listened_;
}

bool PipeService::waitForWorkers(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, timeout, [this] { return shared_->runningWorkers == 0; });
}

void PipeService::setListenerStage(ListenerStage stage)
{
    std::lock_guard lock(listenerMutex_);
    stage_ = stage;
    if (stage == ListenerStage::Listening)
        listened_ = true;
    listenerChanged_.notify_all();
}

void PipeService::fatalError() const
{
    try {
        if (shared_->hooks.fatalError)
            shared_->hooks.fatalError();
    } catch (...) {
    }
}

}  // namespace quarn
