// A bounded soak of the whole server core in one process: the pipe service with trigger traffic
// from several clients, an operator who clicks Test and edits the configuration as the window
// lets them, and the input poll at 100 ms, all on a virtual board. Throughout, no report that
// reaches the board has two outputs of one interlock group on, the books under the engine lock
// agree with the board, and the process's memory does not grow.
//
// SOAK_SECONDS sets the length (default 60).

#include "pipe/pipe_service.h"
#include "quarn_process.h"
#include "support/engine_fixture.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kUsedGroups = 4;  // eight outputs in four groups: plenty of contention
constexpr int kClientThreads = 6;
constexpr long kMemoryToleranceKb = 5 * 1024;
// A sanitizer's allocator holds on to freed memory and adds its own; growth then says nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARN_SOAK_SANITIZED 1
#endif
#endif
#ifdef QUARN_SOAK_SANITIZED
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// The input file's nine lines: inputs 1 to 5 (bits 4, 5, 0, 6, 7), the counters, the analog inputs.
std::string inputFileLines(const qnsrv::BoardInputs& in)
{
    std::string text;
    for (int bit : {4, 5, 0, 6, 7})
        text += ((in.digIns >> bit) & 1) ? "1\r\n" : "0\r\n";
    for (int value : {int(in.counter1), int(in.counter2), int(in.anaIn1), int(in.anaIn2)})
        text += std::to_string(value) + "\r\n";
    return text;
}

std::chrono::seconds soakLength()
{
    const char* text = std::getenv("SOAK_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// The window's controls as far as they limit the operator: an output's Test button and group box
// (disabled for the whole group while one of its outputs is on) and its inversion box (disabled
// while the output itself is on). Touched only on the window's thread, i.e. inside
// FakeWindow::invoke.
struct Controls {
    std::array<bool, 8> test{};
    std::array<bool, 8> group{};
    std::array<bool, 8> inversion{};
};

class Soak : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        ASSERT_TRUE(dir.valid());
        configure();
        controls.test.fill(true);
        controls.group.fill(true);
        controls.inversion.fill(true);
        server->window.attach(window, windowOps());
        board->onOutputReport([this](const qnsrv::TracedReport& report) { judgeReport(report.bytes); });

        state().g_InputPollTime = 100;
        state().g_LogfilePath.set(dir.path());
        server->inputs.startPolling();

        PipeHooks hooks;
        hooks.doCommand = [this](int32_t number) { return engine().doCommand(number); };
        pipe = std::make_unique<PipeService>(state(), std::move(hooks), dir.file("pipe"));
        boss = std::thread([this] { pipe->BossThread(); });
        ASSERT_TRUE(pipe->waitUntilListening(5s));
    }

    void TearDown() override
    {
        if (pipe) {
            pipe->stop();
            boss.join();
            EXPECT_TRUE(pipe->waitForWorkers(10s));
            pipe.reset();
        }
        engine().waitForShortLivedThreads();
        board->onOutputReport(nullptr);
        EngineFixture::TearDown();
    }

    void configure()
    {
        for (int o = 0; o < 8; ++o) {
            state().g_groups[o] = o % kUsedGroups;
            state().g_outTimes[o] = 5 + 7 * o;
        }
        const std::vector<std::pair<std::vector<int>, int>> triggers{
            {{0}, 1}, {{1, 2}, 2}, {{2, 4}, 0}, {{3, 6}, 1},
            {{0, 5}, 2}, {{1, 3}, 0}, {{5, 6}, 1}, {{7}, 2}};
        for (int t = 0; t < 8; ++t) {
            setTrigger(t, triggers[t].first, triggers[t].second);
            state().g_inTimes[t] = 8 + 5 * t;
        }
        // Start-up drives inverted outputs to their rest level.
        std::lock_guard locks(state().mutLocks);
        for (int o : {3, 6}) {
            state().g_inverts[o] = 1;
            engine().turnTimerOff(o);
        }
    }

    // --- the window -------------------------------------------------------------------------

    WindowOps windowOps()
    {
        WindowOps ops;
        ops.Dsabs = [this](int32_t o) { setGroupControls(o, false); };
        ops.Enbls = [this](int32_t o) { setGroupControls(o, true); };
        ops.Lights = [](int32_t) {};
        ops.InputLights = [this](int32_t digs, int32_t, int32_t, int32_t, int32_t) {
            shownInputs = digs;
            ++panelRefreshes;
        };
        return ops;
    }

    void setGroupControls(int32_t o, bool enabled)
    {
        for (int k = 0; k < 8; ++k) {
            if (state().g_groups[k] == state().g_groups[o]) {
                controls.test[k] = enabled;
                controls.group[k] = enabled;
            }
        }
        controls.inversion[o] = enabled;
    }

    // Runs `action` on the window's thread and waits, as a click is handled.
    template <class Action>
    void onWindow(Action action)
    {
        window->invoke([&](int32_t) { action(); }, 0);
    }

    // One random operator action, done only where the window's controls allow it, and the way the
    // window's handlers do it.
    void operatorAction(std::mt19937& random)
    {
        const int o = static_cast<int>(random() % 8);
        const int t = static_cast<int>(random() % 8);
        bool inversionChanged = false;
        onWindow([&] {
            switch (random() % 7) {
            case 0:
            case 1:
                if (controls.test[o])
                    engine().startTest(o);
                break;
            case 2:
                if (controls.inversion[o]) {
                    pendingInversion[o] = true;
                    state().g_inverts[o] = state().g_inverts[o] == 0 ? 1 : 0;
                    engine().applyInversion(o);
                    inversionChanged = true;
                }
                break;
            case 3:
                state().g_usetime[t] = static_cast<int32_t>(random() % 3);
                engine().releaseTrigger(t);
                break;
            case 4: {
                std::lock_guard config(state().mutConfig);
                state().g_xbar[t][o] = state().g_xbar[t][o] == 1 ? 0 : 1;
                break;
            }
            case 5:
                if (controls.group[o]) {
                    const int group = static_cast<int>(random() % kUsedGroups);
                    if (engine().chooseGroup(o, group) == OutputEngine::GroupChoice::Held) {
                        controls.group[o] = false;
                        controls.test[o] = false;
                    }
                }
                break;
            default:
                state().g_outTimes[o] = 5 + static_cast<int32_t>(random() % 60);
                state().g_inTimes[t] = 5 + static_cast<int32_t>(random() % 60);
                break;
            }
        });
        if (inversionChanged) {
            // Until the line has taken its new rest level, the output's line cannot be judged.
            engine().waitForShortLivedThreads();
            pendingInversion[o] = false;
        }
    }

    // --- the judges -------------------------------------------------------------------------

    // Whether output o is on by its line in `image`, or nothing while its inversion is changing.
    // The inversion is read before the flag: the operator raises the flag before changing the
    // inversion, so an inversion read with the flag down is the one the line was set with.
    std::optional<bool> onAtLine(uint8_t image, int o)
    {
        const bool inverted = state().g_inverts[o] != 0;
        if (pendingInversion[o])
            return std::nullopt;
        return (((image >> o) & 1) != 0) != inverted;
    }

    // Every report the board takes, as it takes it.
    void judgeReport(const qnsrv::Report& report)
    {
        ++reports;
        if (report[1] != 5)
            return;
        std::array<int, 8> onInGroup{};
        for (int o = 0; o < 8; ++o) {
            if (onAtLine(report[2], o).value_or(false))
                ++onInGroup[state().g_groups[o] & 7];
        }
        for (int g = 0; g < 8; ++g) {
            if (onInGroup[g] > 1)
                recordViolation("report " + describeImage(report[2]) + ": two outputs of group " + std::to_string(g));
        }
    }

    // Under the engine lock every switch is complete: owners, group locks and the board agree.
    void judgeBooks()
    {
        std::lock_guard locks(state().mutLocks);
        const uint8_t image = board->digitalOutputs();
        std::array<int, 8> ownedInGroup{};
        for (int o = 0; o < 8; ++o) {
            const bool owned = state().g_outOwners[o] != -1;
            const std::optional<bool> on = onAtLine(image, o);
            if (on && owned != *on)
                recordViolation("books: output " + std::to_string(o) + (owned ? " owned but off " : " on but not owned ") +
                                describeImage(image));
            ownedInGroup[state().g_groups[o] & 7] += owned ? 1 : 0;
        }
        for (int g = 0; g < 8; ++g) {
            if (ownedInGroup[g] > 1)
                recordViolation("books: " + std::to_string(ownedInGroup[g]) + " outputs of group " + std::to_string(g) + " on");
            if ((state().g_locker[g] != 0) != (ownedInGroup[g] > 0))
                recordViolation("books: group " + std::to_string(g) + " lock " + std::to_string(state().g_locker[g]) +
                                " with " + std::to_string(ownedInGroup[g]) + " outputs on");
        }
    }

    std::string describeImage(uint8_t image)
    {
        std::ostringstream text;
        text << "image 0x" << std::hex << int(image) << std::dec << " groups";
        for (int o = 0; o < 8; ++o)
            text << ' ' << state().g_groups[o].load();
        text << " inverts";
        for (int o = 0; o < 8; ++o)
            text << ' ' << state().g_inverts[o].load();
        return text.str();
    }

    void recordViolation(const std::string& what)
    {
        if (violations++ == 0) {
            std::lock_guard lock(firstViolationMutex);
            firstViolation = what;
        }
    }

    // A client's request and whether its reply is one the server may give.
    bool clientRequest(std::mt19937& random)
    {
        const int t = 1 + static_cast<int>(random() % 8);
        switch (random() % 5) {
        case 0:
        case 1: {
            const std::string reply = request(dir.file("pipe"), std::to_string(t));
            return reply == std::to_string(t - 1) || reply == "-2" || reply == "-3";
        }
        case 2:
        case 3:
            return request(dir.file("pipe"), std::to_string(10 * t + static_cast<int>(random() % 10))) ==
                   std::to_string(t - 1);
        default:
            return request(dir.file("pipe"), std::to_string(90 + static_cast<int>(random() % 20))) == "-1";
        }
    }

    testsupport::TempDir dir;
    std::unique_ptr<PipeService> pipe;
    std::thread boss;
    Controls controls;
    std::array<std::atomic<bool>, 8> pendingInversion{};
    std::atomic<int32_t> shownInputs{-1};
    std::atomic<long> panelRefreshes{0};
    std::atomic<long> reports{0};
    std::atomic<long> violations{0};
    std::mutex firstViolationMutex;
    std::string firstViolation;
};

TEST_F(Soak, TrafficTestsEditsAndPollingKeepTheInterlockAndTheMemory)
{
    const auto length = soakLength();
    const auto start = Clock::now();
    const auto warmedUp = start + length / 4;
    const auto end = start + length;
    std::atomic<bool> stop{false};
    std::atomic<long> requests{0}, wrongReplies{0}, operatorActions{0}, bookChecks{0};

    std::vector<std::thread> threads;
    for (int c = 0; c < kClientThreads; ++c) {
        threads.emplace_back([&, c] {
            std::mt19937 random(300 + c);
            while (!stop) {
                wrongReplies += clientRequest(random) ? 0 : 1;
                ++requests;
            }
        });
    }
    threads.emplace_back([&] {
        std::mt19937 random(99);
        while (!stop) {
            operatorAction(random);
            ++operatorActions;
            std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 2000));
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            judgeBooks();
            ++bookChecks;
            std::this_thread::sleep_for(1ms);
        }
    });

    // The main thread changes the board's inputs now and then, follows the poll, keeps the
    // board's own record from growing and samples the memory.
    std::mt19937 random(5);
    long memoryAfterWarmUp = -1;
    uint8_t inputs = 0;
    long inputChanges = 0, polledInputChanges = 0;
    while (Clock::now() < end) {
        inputs = static_cast<uint8_t>(random());
        board->setInputs(qnsrv::BoardInputs{inputs, static_cast<uint8_t>(random()), 3, 1000, 2000});
        ++inputChanges;
        if (waitUntil([&] { return shownInputs == inputs; }, 2s))
            ++polledInputChanges;
        board->clearTrace();
        if (memoryAfterWarmUp < 0 && Clock::now() >= warmedUp)
            memoryAfterWarmUp = residentKilobytes(0);
        std::this_thread::sleep_for(700ms);
    }
    const long memoryAtEnd = residentKilobytes(0);
    stop = true;
    for (auto& thread : threads)
        thread.join();
    engine().waitForShortLivedThreads();
    judgeBooks();

    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    std::printf("[   info   ] %lld s: %ld requests, %ld operator actions, %ld board reports, %ld book checks, "
                "%ld panel refreshes, %ld input changes polled; memory %ld kB after warm-up, %ld kB at the end\n",
                static_cast<long long>(seconds), requests.load(), operatorActions.load(), reports.load(),
                bookChecks.load(), panelRefreshes.load(), polledInputChanges, memoryAfterWarmUp, memoryAtEnd);

    EXPECT_EQ(violations, 0) << "first: " << firstViolation;
    EXPECT_EQ(wrongReplies, 0);
    EXPECT_GT(requests, 1000);
    EXPECT_GT(reports, 1000);
    // The poll ran at its period all along: every input change reached the panel and the file.
    EXPECT_GE(panelRefreshes, static_cast<long>(seconds) * 5);
    EXPECT_EQ(polledInputChanges, inputChanges);
    const std::string lastReadings = inputFileLines(board->inputs());
    EXPECT_TRUE(waitUntil([&] { return readFile(dir.file("CARD0-INS.txt")) == lastReadings; }, 3s))
        << "input file: " << readFile(dir.file("CARD0-INS.txt"));
    ASSERT_GT(memoryAfterWarmUp, 0);
    if (kMemoryIsMeasurable) {
        EXPECT_LT(memoryAtEnd - memoryAfterWarmUp, kMemoryToleranceKb);
    }
}

}  // namespace
}  // namespace quarn::testing
