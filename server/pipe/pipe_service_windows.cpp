// The request pipe's Windows side: the named pipe \\.\pipe\pipeTank (or $QUARN_PIPE) in message
// mode, duplex, overlapped, 64-byte buffers, unlimited instances, local clients only. Several
// instances wait for clients at once, each with a thread of its own that serves the client it
// gets, ends the connection with FlushFileBuffers (bounded) and DisconnectNamedPipe, and waits on
// the same instance for the next one; the listener only keeps enough instances waiting.

#include "pipe/pipe_service.h"

#include "platform/threads.h"
#include "platform/windows_support.h"
#include "pipe/pipe_access.h"
#include "pipe/request_channel.h"
#include "peer_check.h"
#include "pipe_protocol.h"

#include <windows.h>
#include <sddl.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <cstdlib>
#include <vector>

namespace quarn {

namespace pipe {

std::wstring pipeAccessSddl(const std::wstring& serverAccount, const std::wstring& groupSid)
{
    std::wstring text = L"O:" + serverAccount + L"D:P(A;;FA;;;" + serverAccount + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    if (!groupSid.empty()) {
        wchar_t rights[16];
        swprintf(rights, 16, L"0x%lx", kClientRights);
        text += L"(A;;" + std::wstring(rights) + L";;;" + groupSid + L")";
    }
    return text;
}

}  // namespace pipe

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kPipeBufferSize = pipe::kMessageSize;
// Paces the listener while no instance can be created (the system is short of something).
constexpr DWORD kCreateRetryPauseMs = 10;

DWORD milliseconds(std::chrono::milliseconds limit)
{
    return limit.count() <= 0 ? 0 : static_cast<DWORD>(limit.count());
}

// A manual-reset event for one overlapped operation at a time.
class OverlappedEvent {
public:
    OverlappedEvent() { overlapped_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~OverlappedEvent()
    {
        if (overlapped_.hEvent)
            ::CloseHandle(overlapped_.hEvent);
    }
    OverlappedEvent(const OverlappedEvent&) = delete;
    OverlappedEvent& operator=(const OverlappedEvent&) = delete;

    bool valid() const { return overlapped_.hEvent != nullptr; }
    OVERLAPPED* fresh()
    {
        const HANDLE event = overlapped_.hEvent;
        overlapped_ = {};
        overlapped_.hEvent = event;
        ::ResetEvent(event);
        return &overlapped_;
    }
    OVERLAPPED* get() { return &overlapped_; }
    HANDLE event() const { return overlapped_.hEvent; }

private:
    OVERLAPPED overlapped_{};
};

enum class IoResult { Done, MoreData, Failed };

// Finishes an overlapped read or write begun with `started` (its return value), waiting up to
// `limit`; an operation still pending then is cancelled and counts as failed.
IoResult finish(HANDLE pipe, OverlappedEvent& io, BOOL started, DWORD& transferred, DWORD limitMs)
{
    DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
    if (!started && error == ERROR_IO_PENDING) {
        if (::WaitForSingleObject(io.event(), limitMs) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, io.get());
            ::GetOverlappedResult(pipe, io.get(), &transferred, TRUE);
            return IoResult::Failed;
        }
        started = ::GetOverlappedResult(pipe, io.get(), &transferred, FALSE);
        error = started ? ERROR_SUCCESS : ::GetLastError();
    } else if (started || error == ERROR_MORE_DATA) {
        ::GetOverlappedResult(pipe, io.get(), &transferred, FALSE);
    }
    if (started)
        return IoResult::Done;
    return error == ERROR_MORE_DATA ? IoResult::MoreData : IoResult::Failed;
}

bool isHangUp(DWORD error)
{
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

// The account of the client that sent what was read last, as SID text; "" when it cannot be told.
std::string clientAccount(HANDLE pipe)
{
    if (!::ImpersonateNamedPipeClient(pipe))
        return {};
    HANDLE token = nullptr;
    const bool opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    // The worker must never go on as the client.
    if (!::RevertToSelf())
        std::abort();
    if (!opened)
        return {};
    std::string account;
    std::array<unsigned char, 256> buffer{};
    DWORD size = 0;
    wchar_t* text = nullptr;
    if (::GetTokenInformation(token, TokenUser, buffer.data(), buffer.size(), &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        account = windows::narrow(text);
        ::LocalFree(text);
    }
    ::CloseHandle(token);
    return account;
}

// One connected pipe instance. A write into the pipe completes only once the client has taken
// what does not fit the 64-byte buffer, so a watcher whose client reads nothing is found out by
// its send limit; between documents only its hang-up is looked for.
class PipeLink : public ClientLink {
public:
    explicit PipeLink(HANDLE pipe) : pipe_(pipe) {}
    ~PipeLink() override
    {
        if (shared_)
            shared_->userConnectionFinished(user_);
    }

    long readRequest(char* buffer, std::size_t size, std::chrono::milliseconds limit) override
    {
        if (!io_.valid())
            return -1;
        DWORD transferred = 0;
        const BOOL started = ::ReadFile(pipe_, buffer, static_cast<DWORD>(size), nullptr, io_.fresh());
        if (finish(pipe_, io_, started, transferred, milliseconds(limit)) != IoResult::Done)
            return -1;  // nothing in time, a hang-up, or longer than the buffer
        return static_cast<long>(transferred);
    }

    // A client whose account cannot be read (an anonymous one) is counted with the others like it.
    bool admit(PipeService::Shared& shared) override
    {
        user_ = clientAccount(pipe_);
        if (!shared.userConnectionStarted(user_))
            return false;
        shared_ = &shared;
        return true;
    }

    const PipeService::ClientUser& user() const override { return user_; }
    std::string userText() const override { return user_.empty() ? std::string("an unknown account") : "account " + user_; }

    bool clientHungUp() override
    {
        DWORD available = 0;
        return !::PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr) && isHangUp(::GetLastError());
    }

    bool sendMessage(const std::string& message, std::chrono::milliseconds limit) override
    {
        if (!io_.valid())
            return false;
        DWORD transferred = 0;
        const BOOL started = ::WriteFile(pipe_, message.data(), static_cast<DWORD>(message.size()), nullptr, io_.fresh());
        return finish(pipe_, io_, started, transferred, milliseconds(limit)) == IoResult::Done &&
               transferred == message.size();
    }

    // Anything the client sends meanwhile is read and discarded.
    bool watcherGone() override
    {
        for (;;) {
            DWORD available = 0;
            if (!::PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr))
                return true;
            if (available == 0)
                return false;
            char scratch[pipe::kMessageSize];
            DWORD transferred = 0;
            const BOOL started = ::ReadFile(pipe_, scratch, sizeof(scratch), nullptr, io_.fresh());
            if (finish(pipe_, io_, started, transferred, 0) == IoResult::Failed)
                return true;
        }
    }

    void documentSent(std::size_t) override {}

private:
    HANDLE pipe_;
    OverlappedEvent io_;
    PipeService::Shared* shared_ = nullptr;  // set once the user has been counted
    PipeService::ClientUser user_;
};

void serveInstance(PipeService::Shared& shared, HANDLE pipe)
{
    {
        PipeLink link(pipe);
        serveConnection(shared, link);
    }
    PipeService::PipeDrop(pipe);
}

// Starts an instance's wait for a client with an overlapped ConnectNamedPipe; false when it
// cannot be started.
bool listenForClient(HANDLE pipe, OverlappedEvent& connect, bool& clientArrived)
{
    clientArrived = false;
    if (::ConnectNamedPipe(pipe, connect.fresh()))
        return true;  // completes through its event
    switch (::GetLastError()) {
    case ERROR_IO_PENDING:
        return true;
    case ERROR_PIPE_CONNECTED:
        // Connected before ConnectNamedPipe was called.
        clientArrived = true;
        ::SetEvent(connect.event());
        return true;
    default:
        return false;
    }
}

// Ends an instance whose wait for a client may still be pending.
void closeInstance(HANDLE pipe, OverlappedEvent& connect)
{
    ::CancelIoEx(pipe, connect.get());
    DWORD ignored = 0;
    ::GetOverlappedResult(pipe, connect.get(), &ignored, TRUE);
    ::CloseHandle(pipe);
}

// The instances of one listener and their threads. Each instance has a thread of its own that
// waits for its client and serves it itself, then disconnects it and waits on the same instance
// for the next client: no hand-over to another thread and no new instance per request (under
// wine each is a thread switch or round trips to the wine server). The listener keeps kWaitingInstances waiting
// and adds more when fewer than half wait (clients being served hold theirs); a thread that comes
// back to more than twice that many waiting ends with its instance. Kept alive by the threads,
// which may outlive the listener while they serve.
class InstancePool : public std::enable_shared_from_this<InstancePool> {
public:
    InstancePool(std::shared_ptr<PipeService::Shared> shared, std::wstring name, windows::SecurityDescriptor security)
        : shared_(std::move(shared)),
          name_(std::move(name)),
          security_(std::move(security)),
          attributes_{sizeof(attributes_), security_.get(), FALSE},
          end_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          short_(::CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
    }
    ~InstancePool()
    {
        if (end_)
            ::CloseHandle(end_);
        if (short_)
            ::CloseHandle(short_);
    }
    InstancePool(const InstancePool&) = delete;
    InstancePool& operator=(const InstancePool&) = delete;

    bool valid() const { return end_ && short_; }
    // Set when the listener ends: every waiting instance is closed, and every served one after
    // its client.
    HANDLE endEvent() const { return end_; }
    // Set when fewer than half of kWaitingInstances wait.
    HANDLE shortEvent() const { return short_; }

    // Creates an instance, starts its wait for a client and its thread; false when any of them
    // fails. The first instance proves the name was free: someone else's pipe of that name is
    // never joined.
    bool addInstance()
    {
        auto instance = std::make_unique<Instance>();
        instance->pool = shared_from_this();
        if (!instance->connect.valid())
            return false;
        DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
        if (first_)
            mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
        instance->pipe = ::CreateNamedPipeW(name_.c_str(), mode,
                                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                            PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, &attributes_);
        if (instance->pipe == INVALID_HANDLE_VALUE)
            return false;
        first_ = false;
        if (!listenForClient(instance->pipe, instance->connect, instance->clientArrived)) {
            ::CloseHandle(instance->pipe);
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            ++waiting_;
            instance->serial = ++threads_;
        }
        // The system's own threads: the C++ runtime's detached threads (over winpthreads) were
        // seen to start with a lost argument under wine when thousands came and went.
        const HANDLE thread = ::CreateThread(nullptr, 0, run, instance.get(), 0, nullptr);
        if (!thread) {
            closeInstance(instance->pipe, instance->connect);
            stoppedWaiting();
            return false;
        }
        instance.release();
        ::CloseHandle(thread);
        return true;
    }

    int waiting()
    {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    // Closes every waiting instance and returns once they are closed; the instances being served
    // are closed after their clients.
    void end()
    {
        std::unique_lock lock(mutex_);
        ended_ = true;
        ::SetEvent(end_);
        changed_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    struct Instance {
        std::shared_ptr<InstancePool> pool;
        HANDLE pipe = INVALID_HANDLE_VALUE;
        OverlappedEvent connect;
        bool clientArrived = false;
        uint32_t serial = 0;
    };

    static DWORD WINAPI run(void* start)
    {
        const std::unique_ptr<Instance> instance(static_cast<Instance*>(start));
        try {
            setCurrentThreadName("Peon " + std::to_string(instance->serial));
        } catch (...) {
            // An unnamed worker serves just as well.
        }
        instance->pool->serve(*instance);
        return 0;
    }

    void serve(Instance& instance)
    {
        const HANDLE events[] = {end_, instance.connect.event()};
        for (;;) {
            if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
                break;  // the listener ends
            DWORD ignored = 0;
            const bool connected = instance.clientArrived ||
                                   ::GetOverlappedResult(instance.pipe, instance.connect.get(), &ignored, FALSE);
            if (connected) {
                taken();
                if (!serveClient(instance.pipe))
                    return;  // closed
            } else {
                // The client left at once.
                ::DisconnectNamedPipe(instance.pipe);
            }
            if (!listenForClient(instance.pipe, instance.connect, instance.clientArrived))
                break;
        }
        closeInstance(instance.pipe, instance.connect);
        stoppedWaiting();
    }

    // Serves the connected client and disconnects it; true when the instance is to wait for the
    // next one, false when it has been closed (the listener ends, or enough others wait).
    bool serveClient(HANDLE pipe)
    {
        PipeService::Shared& shared = *shared_;
        if (shared.state.g_kill) {
            ::CloseHandle(pipe);  // the server is closing: no reply
            endListener();
            return false;
        }
        if (!shared.connectionStarted()) {
            // Hung up on at once: the client's read finds the pipe broken.
            ::DisconnectNamedPipe(pipe);
            return backOrClose(pipe);
        }
        if (cancellationPending())
            endListener();  // this connection is still served
        {
            PipeLink link(pipe);
            serveConnection(shared, link);
        }
        windows::flushPipe(pipe, PipeService::kDropWait);
        ::DisconnectNamedPipe(pipe);
        // Closed before the connection counts as finished, so that a listener that has ended
        // leaves no instance behind once every connection is finished.
        const bool again = backOrClose(pipe);
        shared.connectionFinished();
        return again;
    }

    bool backOrClose(HANDLE pipe)
    {
        if (back())
            return true;
        ::CloseHandle(pipe);
        return false;
    }

    bool cancellationPending() const
    {
        try {
            return shared_->hooks.cancellationPending && shared_->hooks.cancellationPending();
        } catch (...) {
            return false;
        }
    }

    // Makes the listener end, as stop() does.
    void endListener() { ::SetEvent(end_); }

    void taken()
    {
        std::lock_guard lock(mutex_);
        if (--waiting_ < PipeService::kWaitingInstances / 2 && !ended_)
            ::SetEvent(short_);
    }

    // After a client: true when the instance is to wait for the next one.
    bool back()
    {
        std::lock_guard lock(mutex_);
        if (ended_ || waiting_ >= 2 * PipeService::kWaitingInstances)
            return false;
        ++waiting_;
        return true;
    }

    void stoppedWaiting()
    {
        std::lock_guard lock(mutex_);
        --waiting_;
        if (ended_)
            changed_.notify_all();
        else if (waiting_ < PipeService::kWaitingInstances / 2)
            ::SetEvent(short_);
    }

    const std::shared_ptr<PipeService::Shared> shared_;
    const std::wstring name_;
    const windows::SecurityDescriptor security_;
    SECURITY_ATTRIBUTES attributes_;
    const HANDLE end_;
    const HANDLE short_;
    bool first_ = true;  // the listener's own
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    uint32_t threads_ = 0;
    bool ended_ = false;
};

// The pipe's access as the administrator set it up; null (with nothing created) when the named
// group does not exist or the descriptor cannot be built.
windows::SecurityDescriptor pipeSecurity()
{
    const std::wstring server = windows::ownAccount();
    std::wstring group;
    std::string why;
    const char* named = std::getenv(pipe::kPipeGroupVariable);
    if (server.empty() || (named && *named && !pipe::accountSid(named, group, why)))
        return nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(pipe::pipeAccessSddl(server, group).c_str(),
                                                                SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return windows::SecurityDescriptor(descriptor);
}

}  // namespace

void PipeService::openWakeUp()
{
    stopEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void PipeService::closeWakeUp()
{
    if (stopEvent_)
        ::CloseHandle(static_cast<HANDLE>(stopEvent_));
    stopEvent_ = nullptr;
}

void PipeService::runListener()
{
    if (state_.g_kill || stopping_)
        return;
    windows::SecurityDescriptor security = pipeSecurity();
    std::wstring name = windows::wide(socketPath_);
    if (!stopEvent_ || !security || name.empty()) {
        fatalError();
        return;
    }
    const auto pool = std::make_shared<InstancePool>(shared_, std::move(name), std::move(security));
    if (!pool->valid() || !pool->addInstance()) {
        pool->end();
        fatalError();
        return;
    }
    for (int i = 1; i < kWaitingInstances; ++i)
        pool->addInstance();
    setListenerStage(ListenerStage::Listening);
    const HANDLE events[] = {static_cast<HANDLE>(stopEvent_), pool->endEvent(), pool->shortEvent()};
    bool full = pool->waiting() >= kWaitingInstances;
    while (!shouldEnd()) {
        // Paced while no instance can be created (the system is short of something).
        const DWORD woken = ::WaitForMultipleObjects(3, events, FALSE, full ? INFINITE : kCreateRetryPauseMs);
        if (woken == WAIT_OBJECT_0 || woken == WAIT_OBJECT_0 + 1 || woken == WAIT_FAILED)
            break;  // stop(), or a worker saw the server closing
        full = true;
        for (int waiting = pool->waiting(); full && waiting < kWaitingInstances; ++waiting)
            full = pool->addInstance();
    }
    pool->end();
}

void PipeService::PeonThread(void* pipe)
{
    serveInstance(*shared_, static_cast<HANDLE>(pipe));
}

void PipeService::PipeDrop(void* pipe)
{
    const HANDLE client = static_cast<HANDLE>(pipe);
    if (client == nullptr || client == INVALID_HANDLE_VALUE)
        return;
    windows::flushPipe(client, PipeService::kDropWait);
    ::DisconnectNamedPipe(client);
    ::CloseHandle(client);
}

void PipeService::stop()
{
    stopping_ = true;
    if (stopEvent_)
        ::SetEvent(static_cast<HANDLE>(stopEvent_));
}

// A named pipe has no file: its name goes with its last instance, which the listener closes
// when it ends.
void PipeService::removeSocketFileNow() {}

}  // namespace quarn
