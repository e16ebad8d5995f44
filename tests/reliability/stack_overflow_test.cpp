// A stack overflow still switches the outputs off: the crash handler runs on the thread's
// alternate signal stack, sends its single all-off report and lets SIGSEGV end the process.
// Each case runs in a child process whose "board" is one end of a socket pair.

#include "board/card.h"
#include "board/crash_switch_off.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace quarn::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

volatile int g_depthLimit = 1 << 30;  // never reached: only keeps the compiler from seeing a loop

[[gnu::noinline]] int overflow(int depth)
{
    volatile char frame[1024];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth >= g_depthLimit)
        return frame[0];
    return overflow(depth + 1) + frame[depth % sizeof frame];
}

enum class Where { MainThread, NamedThread, ThreadWithoutOwnStack };

struct Case {
    const char* name;
    Where where;
    bool reportSent;
};

struct Outcome {
    std::string report;  // what reached the board's end
    int status = 0;
};

Outcome overflowInChild(Where where)
{
    int board[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, board) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(board[0]);
        qnsrv::Report allOff{0, 5, 0, 0, 0, 0, 0, 16, 16};
        qnsrv::armCrashSwitchOff(board[1], allOff);
        if (where == Where::MainThread) {
            ensureAlternateSignalStack();
            overflow(0);
        } else {
            std::thread([where] {
                if (where == Where::NamedThread)
                    setCurrentThreadName("Overflow");
                overflow(0);
            }).join();
        }
        ::_exit(0);
    }
    ::close(board[1]);
    Outcome outcome;
    pollfd entry{board[0], POLLIN, 0};
    if (::poll(&entry, 1, 20000) > 0) {
        char bytes[64];
        const ssize_t got = ::recv(board[0], bytes, sizeof bytes, 0);
        if (got > 0)
            outcome.report.assign(bytes, static_cast<std::size_t>(got));
    }
    ::close(board[0]);
    ::waitpid(child, &outcome.status, 0);
    return outcome;
}

class StackOverflow : public ::testing::TestWithParam<Case> {};

TEST_P(StackOverflow, TheCrashHandlerStillSendsTheAllOffReport)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer's runtime takes SIGSEGV";
    const Case c = GetParam();
    const Outcome outcome = overflowInChild(c.where);
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << "status " << outcome.status;
    EXPECT_EQ(WTERMSIG(outcome.status), SIGSEGV);
    if (c.reportSent)
        EXPECT_EQ(outcome.report, std::string("\0\5\0\0\0\0\0\20\20", 9));
    else
        EXPECT_EQ(outcome.report, "") << "the overflow did not overflow";
}

INSTANTIATE_TEST_SUITE_P(Threads, StackOverflow,
                         ::testing::Values(Case{"MainThread", Where::MainThread, true},
                                           Case{"ServerThread", Where::NamedThread, true},
                                           // The check that the overflow is real: no stack, no report.
                                           Case{"ForeignThreadWithoutOwnStack", Where::ThreadWithoutOwnStack, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::testing
