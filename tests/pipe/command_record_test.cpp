// The record of who switched what: names made safe, one log line per command, a client's claim
// recorded only as said by its own user, old clients answered byte for byte as before, and the
// last commands in the state document.

#include "pipe/pipe_service.h"

#include "core/command_log.h"
#include "core/server_state.h"
#include "request_claim.h"
#include "state/state_document.h"

#include "as_user.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarn::CommandLog;
using quarn::PipeHooks;
using quarn::PipeService;
using quarn::safeText;
using quarn::ServerState;

constexpr auto kPatience = 10s;

std::string operator""_bytes(const char* text, std::size_t size)
{
    return std::string(text, size);
}

// True when `text` holds no control character and is well-formed UTF-8.
bool isSafe(const std::string& text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == 0x7F)
            return false;
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
        if (length == 0 || at + length > text.size())
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
                return false;
        }
        at += length;
    }
    return true;
}

TEST(CommandRecord, NamesAreEscapedAndCutNeverInsideAnEscapeOrACharacter)
{
    struct Case {
        std::string given;
        std::string safe;
    };
    const std::vector<Case> cases = {
        {"alice", "alice"},
        {"Zoë 日本", "Zoë 日本"},
        {"a\nb\rc", "a\\x0Ab\\x0Dc"},
        {"tab\there\x7f", "tab\\x09here\\x7F"},
        {"nul\0end"_bytes, "nul\\x00end"},
        {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
        {"\xff\xfe", "\\xFF\\xFE"},                     // no UTF-8 at all
        {"\xc0\xaf", "\\xC0\\xAF"},                     // an overlong '/'
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},             // a surrogate
        {"caf\xc3", "caf\\xC3"},                        // a sequence cut short
        {"evil\xe2\x80\xaegnp.exe", "evil\\u{202E}gnp.exe"},  // reads backwards otherwise
        {"next\xc2\x85line\xe2\x80\xa8", "next\\u{0085}line\\u{2028}"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(100, 'a'), std::string(61, 'a') + "..."},
        {std::string(63, 'a') + "\xc3\xa9", std::string(61, 'a') + "..."},
        {std::string(30, '\n'), [] {
             std::string s;
             for (int i = 0; i < 15; ++i)
                 s += "\\x0A";
             return s + "...";
         }()},
    };
    for (const auto& c : cases) {
        const std::string safe = safeText(c.given);
        EXPECT_EQ(safe, c.safe) << testing::PrintToString(c.given);
        EXPECT_LE(safe.size(), CommandLog::kMostNameBytes);
        EXPECT_TRUE(isSafe(safe)) << testing::PrintToString(safe);
    }
}

TEST(CommandRecord, OneLinePerCommandAndTheLastOnesKept)
{
    quarn::ChangeNotifier changes;
    CommandLog log(changes);
    std::vector<std::string> lines;
    log.setSink([&](const std::string& line) { lines.push_back(line); });
    const uint64_t before = changes.count();
    for (int i = 1; i <= 25; ++i)
        log.record("trigger " + std::to_string(i), "done", "local client, uid 0 (root)");
    EXPECT_GT(changes.count(), before) << "watchers are not told of the new entries";
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_TRUE(lines.back().starts_with("command at 20")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with("Z: trigger 25; done; by local client, uid 0 (root)")) << lines.back();
    const auto kept = log.recent();
    ASSERT_EQ(kept.size(), CommandLog::kKept);
    EXPECT_EQ(kept.front().what, "trigger 6");
    EXPECT_EQ(kept.back().what, "trigger 25");
}

// A service on a socket of its own, whose commands answer from a table and whose state document
// is the server's own (with its logbook).
class CommandRecordService : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-record-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Other users with the root group may pass the folder and use the socket.
        ASSERT_EQ(chmod(dir_.c_str(), 0750), 0);
        path_ = dir_ + "/pipeTank";
        state_.commands.setSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
        PipeHooks hooks;
        hooks.doCommand = [](int32_t number) { return number == 3 ? 2 : number == 4 ? -2 : -1; };
        hooks.doBoardWord = [](const quarn::pipe::BoardWord&) { return -5; };
        service_ = std::make_unique<PipeService>(state_, std::move(hooks), path_);
        listener_ = std::thread([this] { service_->BossThread(); });
        ASSERT_TRUE(service_->waitUntilListening(kPatience));
    }

    void TearDown() override
    {
        service_->stop();
        listener_.join();
        EXPECT_TRUE(service_->finishWatchers(kPatience));
        EXPECT_TRUE(service_->waitForWorkers(kPatience));
        service_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The reply to one message, or nullopt when the server hung up without one.
    static std::optional<std::string> ask(const std::string& path, const std::string& message)
    {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        std::optional<std::string> reply;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
            pollfd entry{fd, POLLIN, 0};
            std::string buffer(1 << 16, '\0');
            ssize_t got = -1;
            if (poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) > 0)
                got = recv(fd, buffer.data(), buffer.size(), 0);
            if (got > 0)
                reply = buffer.substr(0, static_cast<std::size_t>(got));
        }
        close(fd);
        return reply;
    }

    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    ServerState state_;
    std::string dir_;
    std::string path_;
    std::unique_ptr<PipeService> service_;
    std::thread listener_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Whatever a client sends today gets the same bytes back, with or without a claim after it; a
// message that is longer than a request and carries no claim is still dropped without a reply.
TEST_F(CommandRecordService, AnOldClientGetsTheSameBytesAndAClaimChangesNoAnswer)
{
    struct Case {
        std::string request;
        std::optional<std::string> reply;
    };
    const std::vector<Case> cases = {
        {"3\0"_bytes, "2\0"_bytes},
        {"3", "2\0"_bytes},
        {" +3x\0"_bytes, "2\0"_bytes},
        {"4\0"_bytes, "-2\0"_bytes},
        {"analog 1 128\0"_bytes, "-5\0"_bytes},
        {"analog 1 999\0"_bytes, "-1\0"_bytes},
        {"abc\0"_bytes, "-1\0"_bytes},
        {"3\0"_bytes + std::string(62, '\0'), "2\0"_bytes},          // a whole zeroed buffer
        {"3\0"_bytes + std::string(62, 'g'), "2\0"_bytes},           // junk after the NUL
        {"3\0"_bytes + std::string(63, '\0'), std::nullopt},         // longer than a request
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        EXPECT_EQ(ask(path_, c.request), c.reply);
        const std::size_t nul = c.request.find('\0');
        if (nul == std::string::npos || !c.reply)
            continue;
        const std::string claimed = quarn::pipe::claimedMessage(c.request.substr(0, nul), {"web", "192.0.2.1", "alice"});
        EXPECT_EQ(ask(path_, claimed), c.reply) << "a claim changed the answer";
    }
    // One line for each request that was answered, each a line of its own.
    const auto written = lines();
    EXPECT_EQ(written.size(), 2u * 9 - 1);
    for (const auto& line : written)
        EXPECT_TRUE(isSafe(line)) << line;
}

// A local user cannot put words in someone else's mouth: what it says is recorded as said by it.
TEST_F(CommandRecordService, AClaimIsRecordedOnlyAsSaidByTheClientsOwnUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    struct Case {
        std::string message;
        std::string who;
    };
    const std::vector<Case> cases = {
        {quarn::pipe::claimedMessage("3", {"web", "192.0.2.1", "alice"}),
         "web user \"alice\" from 192.0.2.1, said by uid 65534 (nobody)"},
        {quarn::pipe::claimedMessage("3", {"web", "192.0.2.7", ""}), "web client from 192.0.2.7, said by uid 65534 (nobody)"},
        {quarn::pipe::claimedMessage("3", {"hub", "", "quarn-mqtt"}), "hub \"quarn-mqtt\", said by uid 65534 (nobody)"},
        {"3\0"_bytes, "local client, uid 65534 (nobody)"},
        // A name made to look like another record, or to break the line.
        {quarn::pipe::claimedMessage("3", {"web", "-", "root\", said by uid 0 (root)\ncommand at"}),
         "web user \"root\\\", said by uid 0 (root)\\x0Acommand at\", said by uid 65534 (nobody)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.message));
        const std::string path = path_;
        const std::string message = c.message;
        const int answered = testsupport::runAsUser(testsupport::kNobody, 0, [&] {
            return ask(path, message) == "2\0"_bytes ? 0 : 1;
        });
        ASSERT_EQ(answered, 0);
        const auto kept = state_.commands.recent();
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back().what, "trigger 3");
        EXPECT_EQ(kept.back().outcome, "done");
        EXPECT_EQ(kept.back().who, c.who);
        EXPECT_TRUE(lines().back().ends_with("trigger 3; done; by " + c.who)) << lines().back();
    }
    EXPECT_EQ(lines().size(), cases.size());
}

// The state document carries the last commands, bounded, as valid JSON whatever the names.
TEST_F(CommandRecordService, TheStateDocumentCarriesTheLastCommands)
{
    ASSERT_EQ(ask(path_, "4\0"_bytes), "-2\0"_bytes);
    ASSERT_EQ(ask(path_, quarn::pipe::claimedMessage("30", {"web", "192.0.2.1", "\xff\x01<b>\"x\""})), "-1\0"_bytes);
    auto document = nlohmann::json::parse(*ask(path_, "state\0"_bytes), nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    ASSERT_TRUE(document["logbook"].is_array());
    ASSERT_EQ(document["logbook"].size(), 2u);
    const auto& first = document["logbook"][0];
    EXPECT_EQ(first["what"], "trigger 4");
    EXPECT_EQ(first["outcome"], "output group busy");
    EXPECT_EQ(first["who"], "local client, " + quarn::localUserText(geteuid()));
    EXPECT_TRUE(first["time"].is_number_integer());
    const auto& second = document["logbook"][1];
    EXPECT_EQ(second["what"], "release of trigger 3");
    EXPECT_EQ(second["outcome"], "not a command");
    EXPECT_TRUE(second["who"].get<std::string>().starts_with("web user \"\\xFF\\x01<b>\\\"x\\\"\" from 192.0.2.1"))
        << second["who"];

    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(ask(path_, "3\0"_bytes), "2\0"_bytes);
    document = nlohmann::json::parse(*ask(path_, "state\0"_bytes), nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    EXPECT_EQ(document["logbook"].size(), CommandLog::kKept);
    EXPECT_EQ(document["logbook"].back()["what"], "trigger 3");
    // An addition at the end: what comes before it is the document as it always was.
    const std::string raw = *ask(path_, "state\0"_bytes);
    EXPECT_LT(raw.find("\"triggers\":"), raw.find(",\"logbook\":[")) << "the logbook comes last";
}

}  // namespace
