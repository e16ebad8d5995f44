// quarnd on k8055sim ended by every signal whose default action ends a process: each one first
// switches every output off. Those that can wait for the main thread close in order (socket
// removed, "closed" logged) and then end the process by the same signal (SIGTERM and SIGINT exit
// 0); those the kernel aims at a faulting thread take the crash handler's single write. A log
// whose reader has gone, and a settings path that is a FIFO, stop none of this. SIGHUP ends
// nothing: it rereads the rules and names.

#include "quarn_process.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// No core files from the servers this test ends on purpose.
class NoCoreFiles {
public:
    NoCoreFiles()
    {
        ::getrlimit(RLIMIT_CORE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &none);
    }
    ~NoCoreFiles() { ::setrlimit(RLIMIT_CORE, &saved_); }
    NoCoreFiles(const NoCoreFiles&) = delete;
    NoCoreFiles& operator=(const NoCoreFiles&) = delete;

private:
    rlimit saved_{};
};

class QuarndSignals : public QuarnProcess {
protected:
    std::unique_ptr<Process> startQuarnd(const std::vector<std::string>& args = {},
                                         const std::string& errorFile = "")
    {
        std::vector<std::string> env = environment(pipe, dir.file("sim"));
        // A sanitizer's runtime would report a deadly signal itself instead of the server's handler.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                      ":handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0");
        return std::make_unique<Process>(quarndBinary(), args, dir.path(), env,
                                         errorFile.empty() ? dir.file("quarnd.err") : errorFile);
    }

    // Outputs 1 and 3 pulsing for ten minutes, output 7 inverted at rest, analog output 1 at 99.
    void switchSomeOn()
    {
        ASSERT_EQ(request(pipe, "1"), "0");
        ASSERT_EQ(request(pipe, "3"), "2");
        ASSERT_TRUE(waitForLastOutputs(0x01 | 0x04 | 0x40)) << readFile(dir.file("trace.txt"));
    }

    void prepare()
    {
        for (int o = 0; o < 8; ++o)
            settings().g_outTimes[o] = 600000;
        settings().g_inverts[6] = 1;
        settings().g_anaOuts[0] = 99;
        writeSettings(settingsText(settings()));
        sim = startSimulator(dir.file("sim"), "0");
    }

    void expectAllOff() const
    {
        const std::vector<int> last = settledLastReport();
        EXPECT_EQ(last, (std::vector<int>{0, 0, 5, 0, 0, 0, 0, 0, 16, 16}));
    }

    const std::string pipe = dir.file("pipe");
    std::unique_ptr<Process> sim;
    NoCoreFiles noCores_;
};

struct SignalCase {
    int number;
    bool orderly;  // closes in order; otherwise the crash handler's single write
    bool exitsZero;
};

void PrintTo(const SignalCase& c, std::ostream* out)
{
    *out << sigabbrev_np(c.number);
}

class QuarndEndingSignal : public QuarndSignals, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(QuarndEndingSignal, SwitchesEveryOutputOffFirst)
{
    const SignalCase c = GetParam();
    if (kSanitized && !c.orderly)
        GTEST_SKIP() << "the sanitizer's runtime takes the fault signals";
    prepare();
    auto quarnd = startQuarnd();
    ASSERT_TRUE(waitListening(pipe));
    switchSomeOn();

    quarnd->signal(c.number);
    const std::optional<int> status = quarnd->waitStatus(kExitLimit);
    ASSERT_TRUE(status.has_value()) << "quarnd did not end";
    if (c.exitsZero) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    } else {
        ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
        EXPECT_EQ(WTERMSIG(*status), c.number) << "ended by another signal";
    }
    expectAllOff();
    const std::string log = readFile(dir.file("quarnd.err"));
    if (c.orderly) {
        EXPECT_NE(log.find("<6>closed: every output off"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(pipe)) << "the socket file was left behind";
    }
}

std::vector<SignalCase> endingSignals()
{
    std::vector<SignalCase> cases{{SIGQUIT, true, false},   {SIGUSR1, true, false},
                                  {SIGUSR2, true, false},   {SIGALRM, true, false},   {SIGVTALRM, true, false},
                                  {SIGPROF, true, false},   {SIGXCPU, true, false},   {SIGXFSZ, true, false},
                                  {SIGIO, true, false},     {SIGPWR, true, false},    {SIGSTKFLT, true, false},
                                  {SIGRTMIN, true, false},  {SIGRTMAX, true, false},  {SIGTRAP, false, false},
                                  {SIGSYS, false, false},   {SIGSEGV, false, false},  {SIGABRT, false, false}};
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, QuarndEndingSignal, ::testing::ValuesIn(endingSignals()),
                         [](const auto& info) {
                             const char* name = sigabbrev_np(info.param.number);
                             std::string text = name ? name : "SIG" + std::to_string(info.param.number);
                             for (char& ch : text) {
                                 if (ch == '+' || ch == '-')
                                     ch = '_';
                             }
                             return text;
                         });

// Ignores `number` in this process, and so in the servers it starts, while it lives.
class IgnoredHere {
public:
    explicit IgnoredHere(int number) : number_(number)
    {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(number_, &ignore, &saved_);
    }
    ~IgnoredHere() { ::sigaction(number_, &saved_, nullptr); }
    IgnoredHere(const IgnoredHere&) = delete;
    IgnoredHere& operator=(const IgnoredHere&) = delete;

private:
    int number_;
    struct sigaction saved_{};
};

// SIGHUP, also when it was ignored at the start (nohup), rereads and serves on: the outputs, the
// pulses and the analog output stay as they were, and SIGTERM still closes in order.
class QuarndHangUp : public QuarndSignals, public ::testing::WithParamInterface<bool> {};

TEST_P(QuarndHangUp, RereadsAndLeavesTheOutputsAsTheyAre)
{
    prepare();
    std::unique_ptr<Process> quarnd;
    {
        std::optional<IgnoredHere> hangUp;
        if (GetParam())
            hangUp.emplace(SIGHUP);
        quarnd = startQuarnd();
    }
    ASSERT_TRUE(waitListening(pipe));
    switchSomeOn();
    const std::string trace = readFile(dir.file("trace.txt"));
    quarnd->signal(SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return readFile(dir.file("quarnd.err")).find("<6>names reread") != std::string::npos; },
                          5s))
        << readFile(dir.file("quarnd.err"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(quarnd->running());
    EXPECT_EQ(readFile(dir.file("trace.txt")), trace) << "the board was written to";
    EXPECT_EQ(lastBoardReport()[3], 0x01 | 0x04 | 0x40);
    quarnd->signal(SIGTERM);
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
    expectAllOff();
}

INSTANTIATE_TEST_SUITE_P(AtStart, QuarndHangUp, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Ignored" : "Default"); });

// A script's background job starts with SIGINT and SIGQUIT ignored: SIGQUIT stays ignored (the
// outputs stay as they are), SIGINT still closes in order, as it always did.
TEST_F(QuarndSignals, ASignalIgnoredAtTheStartStaysIgnoredButTheCloseSignalsStillClose)
{
    prepare();
    std::unique_ptr<Process> quarnd;
    {
        const IgnoredHere quit(SIGQUIT);
        const IgnoredHere interrupt(SIGINT);
        quarnd = startQuarnd();
    }
    ASSERT_TRUE(waitListening(pipe));
    switchSomeOn();
    quarnd->signal(SIGQUIT);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(quarnd->running());
    EXPECT_EQ(lastBoardReport()[3], 0x01 | 0x04 | 0x40);
    quarnd->signal(SIGINT);
    EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
    expectAllOff();
}

// `quarnd 2>&1 | head -1`: standard error is a pipe whose reader has gone. The close still runs
// to its end, and log lines are lost, not the server.
TEST_F(QuarndSignals, ALogWhoseReaderHasGoneCannotStopTheClose)
{
    prepare();
    const std::string fifo = dir.file("log.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto quarnd = startQuarnd({}, fifo);
    ASSERT_TRUE(waitListening(pipe));
    // The start-up line has been written; then the reader goes.
    std::string seen;
    ASSERT_TRUE(waitUntil(
        [&] {
            char buffer[512];
            const ssize_t got = ::read(reader, buffer, sizeof buffer);
            if (got > 0)
                seen.append(buffer, static_cast<std::size_t>(got));
            return seen.find("started") != std::string::npos;
        },
        kStartLimit));
    ::close(reader);
    switchSomeOn();

    quarnd->signal(SIGTERM);
    const std::optional<int> status = quarnd->waitStatus(kExitLimit);
    ASSERT_TRUE(status.has_value()) << "quarnd did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "status " << *status << (WIFSIGNALED(*status) ? std::string(" signal ") + sigabbrev_np(WTERMSIG(*status)) : "");
    expectAllOff();
    EXPECT_FALSE(fs::exists(pipe)) << "the socket file was left behind";
}

// A settings path that names a FIFO (or anything but a plain file) is refused at once with a
// message, and the close signals work as ever.
TEST_F(QuarndSignals, SettingsThatAreNoPlainFileAreRefusedWithoutWaiting)
{
    prepare();
    const std::string fifo = dir.file("settings.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.file("folder.ini"));
    for (const std::string& path : {fifo, dir.file("folder.ini"), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        auto quarnd = startQuarnd({"--settings", path});
        ASSERT_TRUE(waitListening(pipe)) << readFile(dir.file("quarnd.err"));
        const std::string log = readFile(dir.file("quarnd.err"));
        EXPECT_NE(log.find("<4>settings: " + path + ": not a regular file; using the factory settings"),
                  std::string::npos)
            << log;
        quarnd->signal(SIGTERM);
        EXPECT_EQ(quarnd->waitExit(kExitLimit), 0);
        EXPECT_TRUE(fs::exists(fifo) && fs::is_fifo(fifo));
    }
}

// SIGPIPE, what a write to a log or client that has gone would raise, ends neither server: each
// runs on with its outputs as they were and still closes normally.
struct Server {
    const char* name;
    const char* (*binary)();
    int closedCode;
};

class SigpipeIgnored : public QuarndSignals, public ::testing::WithParamInterface<Server> {};

TEST_P(SigpipeIgnored, TheServerRunsOnWithItsOutputs)
{
    prepare();
    Process server(GetParam().binary(), {}, dir.path(), environment(pipe, dir.file("sim")), dir.file("server.err"));
    ASSERT_TRUE(waitListening(pipe));
    switchSomeOn();
    server.signal(SIGPIPE);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(server.running()) << "ended by SIGPIPE";
    EXPECT_EQ(lastBoardReport()[3], 0x01 | 0x04 | 0x40);
    EXPECT_EQ(request(pipe, "10"), "0");
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(kExitLimit), GetParam().closedCode);
    expectAllOff();
}

INSTANTIATE_TEST_SUITE_P(Programs, SigpipeIgnored,
                         ::testing::Values(Server{"quarnd", quarndBinary, 0}, Server{"quarn", quarnBinary, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::testing
