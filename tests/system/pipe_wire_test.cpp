// The request socket of the real quarn program (offscreen, on k8055sim), byte for byte.

#include "quarn_process.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <thread>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> roundTrip(const std::string& pipe, const std::string& bytes)
{
    const int fd = connectTo(pipe);
    if (fd < 0)
        return std::nullopt;
    auto reply = replyBytes(fd, bytes, std::chrono::seconds(5));
    ::close(fd);
    return reply;
}

class PipeWire : public QuarnProcess {
protected:
    void SetUp() override
    {
        QuarnProcess::SetUp();
        // Trigger 1 untimed on output 1 (group A); trigger 2 clashes: outputs 1 and 3 both in A.
        ServerState& s = settings();
        s.g_usetime[0] = 0;
        s.g_xbar[1][2] = 1;
        s.g_xbar[1][0] = 1;
        s.g_xbar[1][1] = 0;
        s.g_groups[2] = 0;
        writeSettings(settingsText(s));
        sim = startSimulator(dir.file("sim"), "0");
        quarn = startQuarn({}, pipe, dir.file("sim"));
        ASSERT_TRUE(waitListening(pipe));
    }

    void TearDown() override
    {
        if (quarn) {
            quarn->signal(SIGTERM);
            EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
        }
    }

    const std::string pipe = dir.file("pipe");
    std::unique_ptr<Process> sim;
    std::unique_ptr<Process> quarn;
};

TEST_F(PipeWire, RequestsAndTheirReplyBytes)
{
    struct Case {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {withNul("1"), withNul("0")},        // switch-on: the internal trigger number
        {withNul("1"), withNul("-2")},       // its group is still held
        {withNul("10"), withNul("0")},       // off command
        {withNul("2"), withNul("-3")},       // two outputs of one group
        {withNul("90"), withNul("-1")},      // not a command
        {withNul(" 12"), withNul("0")},      // leading blank: 12, trigger 1 off
        {withNul("7abc"), withNul("6")},     // digits end at the first letter
        {withNul("abc"), withNul("-1")},     // no digits: 0
        {withNul("-5"), withNul("-1")},      // a sign is read, -5 is no command
        {withNul("99999999999"), withNul("-1")},  // beyond int32: never a command
        {std::string(63, '0') + "8", withNul("7")},  // 64 bytes, no NUL, read over all 64
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(roundTrip(pipe, c.request), c.reply);
    }
}

TEST_F(PipeWire, MessageLongerThan64BytesGetsNoReplyAndTheServerGoesOn)
{
    EXPECT_EQ(roundTrip(pipe, std::string(64, '0') + "3"), std::nullopt);
    const int closedWithoutWriting = connectTo(pipe);
    ASSERT_GE(closedWithoutWriting, 0);
    ::close(closedWithoutWriting);
    EXPECT_EQ(roundTrip(pipe, withNul("30")), withNul("2"));
}

TEST_F(PipeWire, SwitchOnReachesTheBoard)
{
    ASSERT_EQ(roundTrip(pipe, withNul("3")), withNul("2"));
    EXPECT_TRUE(waitForLastOutputs(0b100));
    ASSERT_EQ(roundTrip(pipe, withNul("30")), withNul("2"));
    EXPECT_TRUE(waitForLastOutputs(0));
}

// A client that has connected but not yet written holds only its own worker: every other client
// is answered meanwhile, and so is it once it writes.
TEST_F(PipeWire, EveryClientHasItsOwnWorker)
{
    const int silent = connectTo(pipe);
    ASSERT_GE(silent, 0);
    constexpr int kClients = 24;
    std::vector<std::optional<std::string>> replies(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const int trigger = 4 + c % 5;  // triggers 4 to 8, off commands
            replies[c] = roundTrip(pipe, withNul(std::to_string(trigger * 10)));
        });
    }
    for (auto& client : clients)
        client.join();
    for (int c = 0; c < kClients; ++c)
        EXPECT_EQ(replies[c], withNul(std::to_string(3 + c % 5))) << "client " << c;
    EXPECT_EQ(replyBytes(silent, withNul("50")), withNul("4"));
    ::close(silent);
}

}  // namespace
}  // namespace quarn::testing
