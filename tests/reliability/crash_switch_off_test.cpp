// The built quarn program on k8055sim, ended by a fatal signal: whatever the cause of a crash, the
// board's outputs go off first, and the signal still ends the process as it would have.

#include "quarn_process.h"

#include <sys/resource.h>

#include <cstdlib>

namespace quarn::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Allows core files for the processes this test starts, and restores the limit afterwards.
class CoreFilesAllowed {
public:
    CoreFilesAllowed()
    {
        ::getrlimit(RLIMIT_CORE, &saved_);
        rlimit wanted = saved_;
        wanted.rlim_cur = saved_.rlim_max;
        ::setrlimit(RLIMIT_CORE, &wanted);
    }
    ~CoreFilesAllowed() { ::setrlimit(RLIMIT_CORE, &saved_); }
    CoreFilesAllowed(const CoreFilesAllowed&) = delete;
    CoreFilesAllowed& operator=(const CoreFilesAllowed&) = delete;

    bool unlimited() const { return saved_.rlim_max == RLIM_INFINITY; }

private:
    rlimit saved_{};
};

// The signals whose default action writes a core file.
bool dumpsCore(int signal)
{
    for (int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP, SIGQUIT, SIGXCPU, SIGXFSZ}) {
        if (number == signal)
            return true;
    }
    return false;
}

class CrashSwitchOff : public QuarnProcess, public ::testing::WithParamInterface<int> {
protected:
    // A sanitizer's runtime reports a deadly signal itself and ends the process with an exit code;
    // here the signal must reach the server's own handler and then end the process.
    std::vector<std::string> crashEnvironment(const std::string& pipe, const std::string& simDir) const
    {
        std::vector<std::string> env = environment(pipe, simDir);
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                      ":handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0");
        return env;
    }
};

TEST_P(CrashSwitchOff, FatalSignalSendsTheAllOffReportAndStillEndsTheProcess)
{
    const int signal = GetParam();
    for (int o = 0; o < 8; ++o)
        settings().g_outTimes[o] = 600000;
    settings().g_inverts[6] = 1;  // idle and inverted: its line is on
    settings().g_anaOuts[0] = 99;
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    auto sim = startSimulator(dir.file("sim"), "0");
    const CoreFilesAllowed cores;
    Process quarn(quarnBinary(), {}, dir.path(), crashEnvironment(pipe, dir.file("sim")), dir.file("quarn.err"));
    ASSERT_TRUE(waitListening(pipe));
    EXPECT_EQ(request(pipe, "3"), "2");
    ASSERT_TRUE(waitForLastOutputs(0x04 | 0x40)) << "output 3 pulsing, output 7 at its inverted rest level\n"
                                                  << readFile(dir.file("trace.txt")) << readFile(dir.file("quarn.err"));

    quarn.signal(signal);
    const std::optional<int> status = quarn.waitStatus(kExitLimit);
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "ended with status " << *status;
    EXPECT_EQ(WTERMSIG(*status), signal);
    if (cores.unlimited() && !kSanitized && dumpsCore(signal)) {
        EXPECT_TRUE(WCOREDUMP(*status)) << "the signal's core dump is kept";
    }

    const std::vector<int> last = settledLastReport();
    ASSERT_EQ(last.size(), 10u);
    EXPECT_EQ(last[2], 5);  // command 5
    EXPECT_EQ(last[3], 0);  // digital outputs
    EXPECT_EQ(last[4], 0);  // analog output 1
    EXPECT_EQ(last[5], 0);  // analog output 2
}

// The window program closes in order on SIGTERM, SIGINT and SIGHUP; every other signal whose
// default action ends the process takes the crash handler's single write.
INSTANTIATE_TEST_SUITE_P(Signals, CrashSwitchOff,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP, SIGQUIT, SIGUSR1,
                                           SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR,
                                           SIGSTKFLT, SIGRTMIN, SIGRTMAX),
                         [](const auto& info) {
                             const char* name = sigabbrev_np(info.param);
                             return name ? std::string(name) : "SIG" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace quarn::testing
