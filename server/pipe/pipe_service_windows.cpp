// The request pipe's Windows side: the named pipe \\.\pipe\pipeTank (or $QUARN_PIPE) in message
// mode, duplex, overlapped, 64-byte buffers, unlimited instances, local clients only. Several
// instances wait for clients at once, so a client that arrives while the listener is starting a
// worker is taken by the next one instead of finding the pipe busy. Each connected instance gets
// a worker thread of its own (kept for the next connection), which ends it with FlushFileBuffers (bounded),
// DisconnectNamedPipe and CloseHandle, once each.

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
#include <deque>
#include <mutex>
#include <memory>
#include <cstdlib>
#include <thread>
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

// One pipe instance waiting for a client with an overlapped ConnectNamedPipe.
struct WaitingInstance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    OverlappedEvent connect;
    bool clientArrived = false;  // connected before ConnectNamedPipe was called

    ~WaitingInstance() { close(); }

    void close()
    {
        if (pipe == INVALID_HANDLE_VALUE)
            return;
        ::CancelIoEx(pipe, connect.get());
        DWORD ignored = 0;
        ::GetOverlappedResult(pipe, connect.get(), &ignored, TRUE);
        ::CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }

    // The connected instance, handed over to its worker.
    HANDLE take()
    {
        const HANDLE taken = pipe;
        pipe = INVALID_HANDLE_VALUE;
        return taken;
    }
};

class InstanceMaker {
public:
    InstanceMaker(std::wstring name, SECURITY_ATTRIBUTES* attributes) : name_(std::move(name)), attributes_(attributes) {}

    // Creates the instance and starts its wait for a client; false when either fails.
    bool open(WaitingInstance& instance)
    {
        if (!instance.connect.valid())
            return false;
        DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
        // The first instance proves the name was free: someone else's pipe of that name is
        // never joined.
        if (first_)
            mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
        instance.pipe = ::CreateNamedPipeW(name_.c_str(), mode,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                           PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, attributes_);
        if (instance.pipe == INVALID_HANDLE_VALUE)
            return false;
        first_ = false;
        instance.clientArrived = false;
        if (::ConnectNamedPipe(instance.pipe, instance.connect.fresh()))
            return true;  // completes through its event
        switch (::GetLastError()) {
        case ERROR_IO_PENDING:
            return true;
        case ERROR_PIPE_CONNECTED:
            instance.clientArrived = true;
            ::SetEvent(instance.connect.event());
            return true;
        default:
            ::CloseHandle(instance.pipe);
            instance.pipe = INVALID_HANDLE_VALUE;
            return false;
        }
    }

    bool madeFirst() const { return !first_; }

private:
    std::wstring name_;
    SECURITY_ATTRIBUTES* attributes_;
    bool first_ = true;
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
    const windows::SecurityDescriptor security = pipeSecurity();
    const std::wstring name = windows::wide(socketPath_);
    if (!stopEvent_ || !security || name.empty()) {
        fatalError();
        return;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), security.get(), FALSE};
    InstanceMaker maker(name, &attributes);
    std::vector<WaitingInstance> waiting(kWaitingInstances);
    if (!maker.open(waiting.front())) {
        fatalError();
        return;
    }
    for (std::size_t i = 1; i < waiting.size(); ++i)
        maker.open(waiting[i]);
    setListenerStage(ListenerStage::Listening);
    uint32_t serial = 0;
    std::vector<HANDLE> events;
    std::vector<std::size_t> slots;
    while (!shouldEnd()) {
        events.assign(1, static_cast<HANDLE>(stopEvent_));
        slots.clear();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].pipe == INVALID_HANDLE_VALUE && !maker.open(waiting[i]))
                continue;
            events.push_back(waiting[i].connect.event());
            slots.push_back(i);
        }
        const DWORD retry = slots.size() < waiting.size() ? kCreateRetryPauseMs : INFINITE;
        const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, retry);
        if (woken == WAIT_OBJECT_0)
            return;  // stop()
        if (woken <= WAIT_OBJECT_0 || woken >= WAIT_OBJECT_0 + events.size())
            continue;
        WaitingInstance& instance = waiting[slots[woken - WAIT_OBJECT_0 - 1]];
        DWORD ignored = 0;
        const bool connected = instance.clientArrived ||
                               ::GetOverlappedResult(instance.pipe, instance.connect.get(), &ignored, FALSE);
        if (!connected) {
            instance.close();  // the client left at once; a fresh instance takes the slot
            continue;
        }
        const HANDLE client = instance.take();
        if (state_.g_kill) {
            ::CloseHandle(client);  // the server is closing: no reply
            return;
        }
        if (!shared_->connectionStarted()) {
            // Hung up on at once: the client's read finds the pipe broken.
            ::DisconnectNamedPipe(client);
            ::CloseHandle(client);
            continue;
        }
        startWorker(client, ++serial);
    }
}

namespace {

struct WorkerStart {
    std::shared_ptr<PipeService::Shared> shared;
    HANDLE pipe;
    uint32_t serial;
};

void serveWorker(WorkerStart& start)
{
    try {
        setCurrentThreadName("Peon " + std::to_string(start.serial));
    } catch (...) {
        // An unnamed worker serves just as well.
    }
    serveInstance(*start.shared, start.pipe);
    start.shared->connectionFinished();
}

// The workers' threads outlive their connections: an idle one takes the next connection, and one
// is started only when none is idle; each ends after kIdleEnd without work. Starting and ending a
// thread for each connection cost more than the rest of the request under wine. Shared by every
// service of the process and never destroyed (its threads may still be ending at the exit).
class WorkerThreads {
public:
    static WorkerThreads& instance()
    {
        static WorkerThreads* threads = new WorkerThreads;
        return *threads;
    }

    // False when no thread is idle and none could be started: the connection is still the
    // caller's.
    bool submit(const WorkerStart& start)
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(start);
        if (idle_ >= queue_.size()) {
            work_.notify_one();
            return true;
        }
        // The system's own threads: the C++ runtime's detached threads (over winpthreads) were
        // seen to start with a lost argument under wine when thousands came and went.
        const HANDLE thread = ::CreateThread(nullptr, 0, run, this, 0, nullptr);
        if (!thread) {
            queue_.pop_back();
            return false;
        }
        ::CloseHandle(thread);
        return true;
    }

private:
    static constexpr std::chrono::seconds kIdleEnd{10};

    static DWORD WINAPI run(void* self)
    {
        auto& threads = *static_cast<WorkerThreads*>(self);
        for (;;) {
            std::unique_lock lock(threads.mutex_);
            ++threads.idle_;
            const bool got = threads.work_.wait_for(lock, kIdleEnd, [&] { return !threads.queue_.empty(); });
            --threads.idle_;
            if (!got)
                return 0;
            WorkerStart start = std::move(threads.queue_.front());
            threads.queue_.pop_front();
            lock.unlock();
            serveWorker(start);
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<WorkerStart> queue_;
    std::size_t idle_ = 0;
};

}  // namespace

void PipeService::startWorker(void* pipe, uint32_t serial)
{
    const HANDLE client = static_cast<HANDLE>(pipe);
    bool submitted = false;
    try {
        submitted = WorkerThreads::instance().submit(WorkerStart{shared_, client, serial});
    } catch (...) {
    }
    if (submitted)
        return;
    // No worker took the connection, so it is still the listener's to end.
    ::DisconnectNamedPipe(client);
    ::CloseHandle(client);
    shared_->connectionFinished();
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
