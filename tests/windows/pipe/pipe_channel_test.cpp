// The request pipe's Windows side, served by the real listener and reached through the named
// pipe the way quarnweb reaches it (and, for what quarnweb never sends, by a raw client).

#include "pipe/pipe_access.h"
#include "pipe/pipe_service.h"

#include "core/server_state.h"
#include "peer_check.h"
#include "pipe_exchange.h"
#include "pipe_protocol.h"

#include "request_claim.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached by a working server; it only keeps a broken one from
// hanging the test run.
constexpr auto kPatience = 20s;

// The process id keeps test programs running side by side apart, and the counter keeps pipes
// within one process apart: the first two calls in process 4120 end in "4120-1" and "4120-2".
std::string uniquePipeName()
{
    static std::atomic<int> made{0};
    return R"(\\.\pipe\quarn-test-)" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++made);
}

// Widens char by char, with no code page conversion, which is exact for the ASCII names
// uniquePipeName builds.
std::wstring wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// A request through the web client's own exchange; the reply's bytes, or nullopt on failure.
std::optional<std::string> ask(const std::string& pipe, const std::string& request, std::size_t replySize = 64)
{
    std::string reply(replySize, '\0');
    std::size_t received = 0;
    // The deadline is a point in time, not a duration, so it must be worked out afresh for each
    // call.
    if (!web::exchangeMessages(pipe, request.data(), request.size(), reply.data(), reply.size(), received,
                               web::ExchangeClock::now() + 10s))
        return std::nullopt;
    // Cut to the bytes that came, with a trailing NUL kept if the server sent one. That is why
    // expected replies are built with withNul.
    reply.resize(received);
    return reply;
}

// Appending the char makes the NUL part of the string's size, so it is sent and compared. A "\0"
// inside a plain literal would be lost when converted to std::string.
std::string withNul(const std::string& text)
{
    return text + '\0';
}

// A client that does only what it is told, for what quarnweb never does.
class RawClient {
public:
    // Opens the pipe for overlapped use so that transfer can put a time limit on each read and
    // write. A failed open does not throw; tests check connected() before going on.
    explicit RawClient(const std::string& pipe)
    {
        handle_ = ::CreateFileW(wide(pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
        // The client end of a named pipe starts in byte mode. Message mode makes one read return
        // one message, which receive relies on.
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (handle_ != INVALID_HANDLE_VALUE)
            ::SetNamedPipeHandleState(handle_, &mode, nullptr, nullptr);
        // Manual reset and initially unsignalled; transfer resets it before each operation, so one
        // event serves them all, one at a time.
        event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~RawClient()
    {
        close();
        ::CloseHandle(event_);
    }
    bool connected() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }
    // May be called more than once: the handle is marked invalid after closing, so the destructor
    // does not close it again after a test has done so.
    void close()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    // The cast is there because transfer takes one pointer type for both directions; WriteFile
    // only reads through it. True means the write completed, not that the server has read or
    // accepted the message.
    bool send(const std::string& bytes) { return transfer(true, const_cast<char*>(bytes.data()), bytes.size()).has_value(); }

    // One message (nullopt when none comes within `limit`, or the pipe breaks).
    std::optional<std::string> receive(std::chrono::milliseconds limit = kPatience, std::size_t size = 8192)
    {
        // A message longer than `size` makes the read fail with ERROR_MORE_DATA, so the caller
        // gets nullopt and not the first part of it.
        std::string buffer(size, '\0');
        const auto got = transfer(false, buffer.data(), buffer.size(), limit);
        if (!got)
            return std::nullopt;
        buffer.resize(*got);
        return buffer;
    }

    // True when the server ends the connection within `limit` without sending anything.
    bool hungUpOnWithoutReply(std::chrono::milliseconds limit = kPatience)
    {
        // Cleared so that the error judged below belongs to this read. A time-out leaves
        // WAIT_TIMEOUT here and so counts as false: the server must really have ended the
        // connection.
        lastError_ = 0;
        return !receive(limit) && (lastError_ == ERROR_BROKEN_PIPE || lastError_ == ERROR_PIPE_NOT_CONNECTED);
    }

private:
    // Starts one overlapped read or write, waits on the event for up to `limit`, then collects the
    // byte count. On failure it returns nullopt and leaves the reason in lastError_, which
    // hungUpOnWithoutReply uses to tell a closed pipe from a silent one.
    std::optional<std::size_t> transfer(bool write, char* data, std::size_t size,
                                        std::chrono::milliseconds limit = kPatience)
    {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        ::ResetEvent(event_);
        const BOOL started = write ? ::WriteFile(handle_, data, static_cast<DWORD>(size), nullptr, &overlapped)
                                   : ::ReadFile(handle_, data, static_cast<DWORD>(size), nullptr, &overlapped);
        // ERROR_IO_PENDING is the normal answer for an operation still under way; any other error
        // means it never started and there is nothing to wait for.
        if (!started && ::GetLastError() != ERROR_IO_PENDING) {
            lastError_ = ::GetLastError();
            return std::nullopt;
        }
        DWORD done = 0;
        // After a time-out the system may still be using `overlapped` and the caller's buffer. The
        // operation is cancelled and then waited for (TRUE) before returning, or it could write
        // into a stack frame that no longer exists.
        if (::WaitForSingleObject(event_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
            ::CancelIoEx(handle_, &overlapped);
            ::GetOverlappedResult(handle_, &overlapped, &done, TRUE);
            lastError_ = WAIT_TIMEOUT;
            return std::nullopt;
        }
        // The event has fired, so the result is ready and FALSE (do not wait) is enough. A pipe
        // closed by the server during the wait shows up here.
        if (!::GetOverlappedResult(handle_, &overlapped, &done, FALSE)) {
            lastError_ = ::GetLastError();
            return std::nullopt;
        }
        return done;
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    DWORD lastError_ = 0;
};

// What the test's command gives: 13 is answered as a board that is gone would be.
int32_t codeFor(int32_t number)
{
    // Tripling lets a reply show which number was carried out: 7 gives 21, -1 gives -3.
    return number == 13 ? -4 : number * 3;
}

std::string replyFor(int32_t number)
{
    return withNul(std::to_string(codeFor(number)));
}

// Runs a real PipeService with its listener on a thread of its own, while the test thread plays
// the client. The hooks record what the service asks for, so a test can compare the replies it got
// with the commands that were carried out.
class PipeChannelTest : public ::testing::Test {
protected:
    // Runs before any member is destroyed, and also after a failed ASSERT, so the service's
    // threads have ended while the state and the mutex they use through the hooks still exist.
    ~PipeChannelTest() override { stopService(); }

    // The hooks capture the fixture and are called while the test thread is reading the same data,
    // so commands_ and document_ are touched only under mutex_, and fatal_ is atomic.
    PipeHooks hooks()
    {
        PipeHooks hooks;
        hooks.doCommand = [this](int32_t number) {
            std::lock_guard lock(mutex_);
            commands_.push_back(number);
            return codeFor(number);
        };
        hooks.fatalError = [this] { fatal_ = true; };
        hooks.stateDocument = [this] {
            std::lock_guard lock(mutex_);
            return document_;
        };
        return hooks;
    }

    // Returns true once the pipe is listening. False is an expected result in the tests where the
    // kill flag is already set or the pipe group is unknown.
    bool startService()
    {
        service_ = std::make_unique<PipeService>(state_, hooks(), pipe_);
        // The future of std::async waits for its thread when destroyed, so the service must be
        // told to stop before listener_ goes, or the destructor would hang.
        listener_ = std::async(std::launch::async, [this] { service_->BossThread(); });
        return service_->waitUntilListening(kPatience);
    }

    // The order matters: stop the listener and wait for it to return, then end the watchers, then
    // wait for the workers, and only then delete the service all of them run on. Does nothing when
    // no service was started, and copes with a test that has already called stop().
    void stopService()
    {
        if (!service_)
            return;
        service_->stop();
        if (listener_.valid())
            listener_.wait();
        service_->finishWatchers();
        service_->waitForWorkers(kPatience);
        service_.reset();
    }

    // The document is replaced first and the change announced afterwards, so a woken watcher reads
    // the new text. The inner block releases the mutex before notify(), since the stateDocument
    // hook needs it.
    void setDocument(std::string document)
    {
        {
            std::lock_guard lock(mutex_);
            document_ = std::move(document);
        }
        state_.changes.notify();
    }

    // Returns a copy, so the caller can look through it without holding the lock while workers may
    // still be adding commands.
    std::vector<int32_t> commands()
    {
        std::lock_guard lock(mutex_);
        return commands_;
    }

    // GoogleTest builds a new fixture for each test, so each test gets a pipe name of its own.
    const std::string pipe_ = uniquePipeName();
    ServerState state_;
    std::unique_ptr<PipeService> service_;
    std::future<void> listener_;
    std::atomic<bool> fatal_{false};
    std::mutex mutex_;
    std::vector<int32_t> commands_;
    std::string document_ = "{\"outputs\":[]}";
};

TEST_F(PipeChannelTest, RepliesWithTheCommandsCodeAsDecimalTextAndNul)
{
    ASSERT_TRUE(startService());
    struct Case {
        std::string request;
        int32_t command;
        std::string reply;
    };
    // The third field is codeFor of the second, as text. 99999999999 is above the int32 maximum of
    // 2147483647; it arrives as -1 and is answered with -3.
    const std::vector<Case> cases = {
        {withNul("7"), 7, withNul("21")},
        {withNul(" 12xyz"), 12, withNul("36")},  // read as atoi reads it
        {withNul("13"), 13, withNul("-4")},
        {withNul("-2"), -2, withNul("-6")},
        {withNul("junk"), 0, withNul("0")},
        {withNul("99999999999"), -1, withNul("-3")},  // beyond int32: never a command
        {"5", 5, withNul("15")},                      // no NUL: the message's bytes are the request
    };
    // One request at a time: the reply carries the code the hook returned, so by the time it
    // arrives the command is recorded and back() is the one just sent.
    for (const Case& c : cases) {
        const auto reply = ask(pipe_, c.request);
        ASSERT_TRUE(reply) << c.request;
        EXPECT_EQ(*reply, c.reply) << c.request;
        ASSERT_FALSE(commands().empty());
        EXPECT_EQ(commands().back(), c.command) << c.request;
    }
    // Each request counts as a hit, including "junk".
    EXPECT_EQ(state_.g_hits.load(), static_cast<int32_t>(cases.size()));
}

TEST_F(PipeChannelTest, A64ByteRequestIsServedAndA65ByteOneIsCountedButRefused)
{
    ASSERT_TRUE(startService());
    // One digit, 62 spaces and the NUL make 64 bytes. The spaces after the digit do not change the
    // number read.
    std::string longest = "8" + std::string(62, ' ');
    longest += '\0';
    ASSERT_EQ(longest.size(), 64u);
    EXPECT_EQ(ask(pipe_, longest), withNul("24"));

    RawClient tooLong(pipe_);
    ASSERT_TRUE(tooLong.connected());
    // One digit, 63 spaces and the NUL: 65 bytes, one over the limit.
    ASSERT_TRUE(tooLong.send("9" + std::string(63, ' ') + '\0'));
    EXPECT_TRUE(tooLong.hungUpOnWithoutReply());
    // Checked after the hang-up, when the server has dealt with the long request: only the 8 was
    // carried out, though both were counted.
    EXPECT_EQ(commands(), std::vector<int32_t>{8});
    EXPECT_EQ(state_.g_hits.load(), 2);
}

// A claim after the request's NUL may make the message longer than a request, as on Linux; it is
// recorded as said by the client's own account, and changes no answer.
TEST_F(PipeChannelTest, AClaimedRequestIsServedAndRecordedAsSaidByTheClientsAccount)
{
    ASSERT_TRUE(startService());
    // The 80-letter name alone exceeds 64 bytes, so the whole message is sure to be longer than a
    // plain request may be.
    const std::string claimed = quarn::pipe::claimedMessage("8", {"web", "2001:db8::7", std::string(80, 'n')});
    ASSERT_GT(claimed.size(), 64u);
    EXPECT_EQ(ask(pipe_, claimed), withNul("24"));
    EXPECT_EQ(commands(), std::vector<int32_t>{8});
    const auto kept = state_.commands.recent();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.back().what, "trigger 8");
    // The name is recorded shortened, ending in "...", so the test checks its start and what
    // follows it, not the exact cut. The account is a SID, known here only by its S-1- prefix.
    EXPECT_TRUE(kept.back().who.starts_with("web user \"nnnn")) << kept.back().who;
    EXPECT_NE(kept.back().who.find("...\" from 2001:db8::7, said by account S-1-"), std::string::npos)
        << kept.back().who;
}

TEST_F(PipeChannelTest, AClientThatSendsNothingIsHungUpOnAfterTheReadLimit)
{
    ASSERT_TRUE(startService());
    RawClient idle(pipe_);
    ASSERT_TRUE(idle.connected());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.hungUpOnWithoutReply());
    // The server may start counting before the client takes its own start time, hence the 100 ms
    // of slack. kRequestReadLimit must stay below kPatience, or the wait above would give up first
    // and fail.
    EXPECT_GE(std::chrono::steady_clock::now() - started, PipeService::kRequestReadLimit - 100ms);
    EXPECT_TRUE(commands().empty());
    // The listener still serves the next client.
    EXPECT_EQ(ask(pipe_, withNul("1")), withNul("3"));
}

TEST_F(PipeChannelTest, EightClientsAtOnceAreAllServed)
{
    ASSERT_TRUE(startService());
    constexpr int kClients = 8;
    constexpr int kEach = 40;
    std::vector<std::future<int>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::async(std::launch::async, [this, c] {
            int answered = 0;
            for (int i = 0; i < kEach; ++i) {
                // Numbers do not repeat as long as kEach is at most 100: client 3 sends 300 to
                // 339. Client 0 also sends 13, whose different answer replyFor allows for.
                const int32_t number = c * 100 + i;
                if (ask(pipe_, withNul(std::to_string(number))) == replyFor(number))
                    ++answered;
            }
            return answered;
        }));
    }
    for (auto& client : clients)
        EXPECT_EQ(client.get(), kEach);
    // The order depends on how the clients interleave, so the list is sorted. Equality with the
    // ascending expected list then shows that no command was lost, repeated or mixed up.
    std::vector<int32_t> seen = commands();
    std::sort(seen.begin(), seen.end());
    std::vector<int32_t> expected;
    for (int c = 0; c < kClients; ++c)
        for (int i = 0; i < kEach; ++i)
            expected.push_back(c * 100 + i);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(state_.g_hits.load(), kClients * kEach);
}

TEST_F(PipeChannelTest, AThousandRequestsInARowAreAllAnswered)
{
    ASSERT_TRUE(startService());
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
        // Cycles through 1 to 80: i = 79 sends 80 and i = 80 sends 1 again.
        if (ask(pipe_, withNul(std::to_string(i % 80 + 1))) == replyFor(i % 80 + 1))
            ++answered;
    }
    EXPECT_EQ(answered, 1000);
    EXPECT_EQ(state_.g_hits.load(), 1000);
    // The workers must all finish while the listener is still running, so none is left behind by a
    // served request.
    EXPECT_TRUE(service_->waitForWorkers(kPatience));
}

TEST_F(PipeChannelTest, StopEndsTheListenerAndThePipeIsGone)
{
    ASSERT_TRUE(startService());
    ASSERT_EQ(ask(pipe_, withNul("2")), withNul("6"));
    service_->stop();
    // Waits for the listener to return before looking for the pipe, since stop() alone does not
    // show that the pipe is gone. wait_for leaves the future valid for stopService.
    ASSERT_EQ(listener_.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(ask(pipe_, withNul("2")));
    EXPECT_FALSE(::WaitNamedPipeW(wide(pipe_).c_str(), 100));
    EXPECT_EQ(commands(), std::vector<int32_t>{2});
    EXPECT_FALSE(fatal_);
}

TEST_F(PipeChannelTest, NothingIsCreatedWhenTheServerIsClosingBeforeTheStart)
{
    // Set before the start, so the listener must return by itself: nothing here calls stop()
    // before the wait below.
    state_.g_kill = true;
    EXPECT_FALSE(startService());
    EXPECT_EQ(listener_.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(::WaitNamedPipeW(wide(pipe_).c_str(), 100));
}

// The connection is ended without a reply, whether the listener or the worker sees the flag
// first (the listener may end it before the request is even sent).
TEST_F(PipeChannelTest, RequestsAfterTheKillFlagAreNotCarriedOut)
{
    ASSERT_TRUE(startService());
    RawClient client(pipe_);
    ASSERT_TRUE(client.connected());
    state_.g_kill = true;
    // A failed send is a valid outcome too, because the listener may have hung up already. In both
    // cases no command may be recorded.
    if (client.send(withNul("4")))
        EXPECT_TRUE(client.hungUpOnWithoutReply());
    EXPECT_TRUE(commands().empty());
}

TEST_F(PipeChannelTest, StateSendsTheWholeDocumentInOneMessage)
{
    // 8 + 4000 + 2 = 4010 bytes, far beyond a command's reply. The document comes back without a
    // NUL, so it is compared as it is.
    std::string large = "{\"pad\":\"" + std::string(4000, 'x') + "\"}";
    setDocument(large);
    ASSERT_TRUE(startService());
    EXPECT_EQ(ask(pipe_, withNul("state"), 8192), large);
    // A reply longer than the client's buffer is a failed exchange, not a cut one.
    EXPECT_FALSE(ask(pipe_, withNul("state"), 64));
    // Asking for the state is neither a command nor a hit, even when the client could not take the
    // reply.
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(state_.g_hits.load(), 0);
}

TEST_F(PipeChannelTest, WatchSendsTheDocumentThenEachChangeUntilTheClientCloses)
{
    setDocument("{\"n\":0}");
    ASSERT_TRUE(startService());
    RawClient watcher(pipe_);
    ASSERT_TRUE(watcher.connected());
    ASSERT_TRUE(watcher.send(withNul("watch")));
    // The first document must be received before the next is set; otherwise the change could
    // overtake it and the watcher would see only the newer one.
    EXPECT_EQ(watcher.receive(), "{\"n\":0}");
    const std::string grown = "{\"n\":1,\"pad\":\"" + std::string(3000, 'y') + "\"}";
    setDocument(grown);
    EXPECT_EQ(watcher.receive(), grown);
    state_.changes.notify();  // nothing new: nothing is sent
    setDocument("{\"n\":2}");
    // Also proves that the bare notify() sent nothing: a repeat of the grown document would arrive
    // here first.
    EXPECT_EQ(watcher.receive(), "{\"n\":2}");
    watcher.close();
    // The document does not change after the close, so the worker must notice the departed client
    // without having anything to send.
    EXPECT_TRUE(service_->waitForWorkers(kPatience));
}

TEST_F(PipeChannelTest, OneAccountHoldsAtMostItsShareOfWatchers)
{
    ASSERT_TRUE(startService());
    std::vector<std::unique_ptr<RawClient>> watchers;
    int served = 0;
    int refused = 0;
    // Each watcher gets its first document, or is refused, before the next one connects, so the
    // count is exact. The vector keeps the connections open, because a closed one would give its
    // place back.
    for (int i = 0; i < PipeService::kMaxWatchersPerUser + 2; ++i) {
        watchers.push_back(std::make_unique<RawClient>(pipe_));
        ASSERT_TRUE(watchers.back()->connected());
        ASSERT_TRUE(watchers.back()->send(withNul("watch")));
        if (watchers.back()->receive())
            ++served;
        else
            ++refused;
    }
    EXPECT_EQ(served, PipeService::kMaxWatchersPerUser);
    EXPECT_EQ(refused, 2);
    watchers.clear();
    EXPECT_TRUE(service_->waitForWorkers(kPatience));
}

// The access list as the system reports it for the pipe the server made.
struct AccessEntry {
    std::wstring sid;
    ACCESS_MASK mask;
};

// Reads the owner and the access-allowed entries through an open handle, with SIDs as text. On
// failure the list is empty and `owner` is left as it was. ownerSid and acl point into the
// descriptor, so it is freed last.
std::vector<AccessEntry> accessOf(HANDLE pipe, std::wstring& owner)
{
    PSID ownerSid = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::vector<AccessEntry> entries;
    if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &ownerSid,
                          nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS)
        return entries;
    wchar_t* text = nullptr;
    if (ownerSid && ::ConvertSidToStringSidW(ownerSid, &text)) {
        owner = text;
        ::LocalFree(text);
    }
    // A null list, meaning the pipe has no access list at all, skips the loop instead of being
    // read.
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!::GetAce(acl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        // SidStart is the first part of the SID, which is stored inside the entry itself, so its
        // address serves as the SID pointer.
        if (::ConvertSidToStringSidW(&ace->SidStart, &text)) {
            entries.push_back({text, ace->Mask});
            ::LocalFree(text);
        }
    }
    ::LocalFree(descriptor);
    return entries;
}

TEST_F(PipeChannelTest, ThePipeBelongsToTheServerAndGrantsOnlyTheNamedGroupBesideIt)
{
    ::SetEnvironmentVariableA(pipe::kPipeGroupVariable, "Users");
    _putenv_s(pipe::kPipeGroupVariable, "Users");
    const bool started = startService();
    // Cleared before the ASSERT, so that a failed start cannot leave the group set for later
    // tests. On Windows an empty value removes the variable.
    _putenv_s(pipe::kPipeGroupVariable, "");
    ASSERT_TRUE(started);
    RawClient client(pipe_);
    ASSERT_TRUE(client.connected());
    std::wstring owner;
    const std::vector<AccessEntry> entries = accessOf(client.handle(), owner);
    EXPECT_EQ(owner, pipe::processAccount());
    // An account may have several entries; their rights are joined, so the checks below see all
    // that it is granted.
    std::map<std::wstring, ACCESS_MASK> bySid;
    for (const AccessEntry& entry : entries)
        bySid[entry.sid] |= entry.mask;
    // The four are Users (the named group), Local System, Administrators and the server's own
    // account. The count holds only when the tests run under an account other than the two
    // built-in ones.
    EXPECT_EQ(bySid.size(), 4u);
    EXPECT_EQ(bySid.count(L"S-1-1-0"), 0u) << "Everyone must not be let in";
    ASSERT_EQ(bySid.count(L"S-1-5-32-545"), 1u);
    // This right shares its bit with FILE_APPEND_DATA, which generic write access includes, so the
    // group must be given narrower rights than generic write.
    EXPECT_EQ(bySid[L"S-1-5-32-545"] & FILE_CREATE_PIPE_INSTANCE, 0u) << "the group could answer in the server's place";
    EXPECT_EQ(bySid[L"S-1-5-32-545"] & (FILE_READ_DATA | FILE_WRITE_DATA), static_cast<ACCESS_MASK>(FILE_READ_DATA | FILE_WRITE_DATA));
    for (const wchar_t* full : {L"S-1-5-18", L"S-1-5-32-544"}) {
        // Checked before bySid[full] is used, because operator[] would add an empty entry for a
        // missing account.
        ASSERT_EQ(bySid.count(full), 1u) << std::string(full, full + wcslen(full));
        EXPECT_NE(bySid[full] & FILE_CREATE_PIPE_INSTANCE, 0u);
    }
    EXPECT_EQ(bySid.count(pipe::processAccount()), 1u);
}

TEST_F(PipeChannelTest, AGroupTheSystemDoesNotKnowKeepsThePipeFromBeingMade)
{
    _putenv_s(pipe::kPipeGroupVariable, "no-such-group-anywhere");
    const bool started = startService();
    _putenv_s(pipe::kPipeGroupVariable, "");
    // An unknown group is fatal: the server does not fall back to a pipe without the group, and no
    // pipe appears at the name.
    EXPECT_FALSE(started);
    EXPECT_TRUE(fatal_);
    EXPECT_FALSE(::WaitNamedPipeW(wide(pipe_).c_str(), 100));
}

// Someone else's pipe at the server's name: the client sends nothing to it.
TEST(PipeClientTest, APipeOwnedByAnotherAccountIsNoServer)
{
    const std::string name = uniquePipeName();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Owned by the Guests group, with access for everyone so the client can open it.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BGD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    const HANDLE fake = ::CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 64, 64, 0,
                                           &attributes);
    ::LocalFree(descriptor);
    // Giving an object an owner other than oneself needs a privilege that ordinary accounts lack,
    // so the test is skipped where creation fails.
    if (fake == INVALID_HANDLE_VALUE)
        GTEST_SKIP() << "this system lets no one make a pipe owned by another account";
    std::string why;
    RawClient client(name);
    ASSERT_TRUE(client.connected());
    EXPECT_FALSE(pipe::peerIsServer(client.handle(), &why));
    // The reason must name the owner that was found; S-1-5-32-546 is the Guests group.
    EXPECT_NE(why.find("S-1-5-32-546"), std::string::npos) << why;
    // The pipe has a single instance, so this client has to leave and the instance be disconnected
    // before the exchange below can connect.
    client.close();
    ::DisconnectNamedPipe(fake);
    // And the web client's exchange refuses it before sending anything.
    std::promise<std::string> heard;
    // Needs a thread of its own because connecting and reading block while ask runs on this one.
    // When the client closes without writing, ReadFile fails and the promise gets an empty string;
    // anything sent would show up as its bytes.
    std::thread fakeServer([fake, &heard] {
        ::ConnectNamedPipe(fake, nullptr);
        char buffer[64] = {};
        DWORD got = 0;
        heard.set_value(::ReadFile(fake, buffer, sizeof(buffer), &got, nullptr) ? std::string(buffer, got) : "");
    });
    EXPECT_FALSE(ask(name, withNul("5")));
    auto said = heard.get_future();
    ASSERT_EQ(said.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(said.get(), "");
    fakeServer.join();
    ::CloseHandle(fake);
}

TEST(PipeClientTest, NoServerFailsAtOnceAndABusyOneAfterTheBusyWait)
{
    const std::string name = uniquePipeName();
    const auto started = std::chrono::steady_clock::now();
    // With no pipe at this name there is nothing to wait for, so the failure must come sooner than
    // the busy wait.
    EXPECT_FALSE(ask(name, withNul("1")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, web::kBusyWait);

    // One instance, taken by another client and never freed.
    const HANDLE only = ::CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
    ASSERT_NE(only, INVALID_HANDLE_VALUE);
    // Takes the only instance, so the next client finds the pipe present but busy. That is the
    // case in which the client waits.
    RawClient holder(name);
    ASSERT_TRUE(holder.connected());
    const auto busyStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(ask(name, withNul("1")));
    const auto waited = std::chrono::steady_clock::now() - busyStart;
    // The lower bound shows that the client really waited, with 50 ms allowed for timer precision;
    // the upper one shows that it gave up, with room for a slow machine.
    EXPECT_GE(waited, web::kBusyWait - 50ms);
    EXPECT_LT(waited, web::kBusyWait + 5s);
    holder.close();
    ::CloseHandle(only);
}

}  // namespace
}  // namespace quarn
