#include "core/timers.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(IntervalTimer, OneShotFiresOnceWithItsSenderAndGeneration)
{
    TimerService service;
    std::atomic<int> fired{0};
    std::atomic<bool> wasCurrent{false};
    IntervalTimer* seen = nullptr;
    IntervalTimer timer(service, false, [&](IntervalTimer& sender, uint64_t generation) {
        seen = &sender;
        wasCurrent = sender.isCurrent(generation);
        ++fired;
    });
    timer.setInterval(30);
    timer.start();
    // However slow the machine (an emulator), the expiry comes; a second one never does.
    const auto started = Clock::now();
    while (fired == 0 && Clock::now() - started < 10s)
        std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(seen, &timer);
    EXPECT_TRUE(wasCurrent);
    EXPECT_FALSE(timer.running());
}

TEST(IntervalTimer, StopAndRestartMakeAnEarlierExpiryStale)
{
    TimerService service;
    std::atomic<int> fired{0};
    IntervalTimer timer(service, false, [&](IntervalTimer&, uint64_t) { ++fired; });
    timer.setInterval(50);
    timer.start();
    timer.stop();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(fired, 0);

    const auto started = Clock::now();
    timer.start();
    std::this_thread::sleep_for(30ms);
    timer.setInterval(200);  // a running timer restarts its countdown with the new interval
    while (fired == 0 && Clock::now() - started < 2s)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(fired, 1);
    EXPECT_GE(Clock::now() - started, 225ms);
}

// The deadline is what the state document's time left is read from: set at each start, kept
// while a one-shot expiry is handled (the pulse is not over until its callback has run), gone at
// stop.
TEST(IntervalTimer, DeadlineFollowsStartsAndStopsAndOutlivesAOneShotExpiry)
{
    TimerService service;
    std::mutex mutex;
    std::condition_variable changed;
    bool inCallback = false;
    bool release = false;
    IntervalTimer timer(service, false, [&](IntervalTimer&, uint64_t) {
        std::unique_lock lock(mutex);
        inCallback = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    EXPECT_EQ(timer.deadline(), std::nullopt) << "never started";
    timer.setInterval(60000);
    EXPECT_EQ(timer.deadline(), std::nullopt) << "an interval alone starts nothing";

    const auto before = Clock::now();
    timer.start();
    const auto after = Clock::now();
    ASSERT_TRUE(timer.deadline());
    EXPECT_GE(*timer.deadline(), before + 60000ms);
    EXPECT_LE(*timer.deadline(), after + 60000ms);
    timer.stop();
    EXPECT_EQ(timer.deadline(), std::nullopt);

    timer.setInterval(20);
    timer.start();
    const auto due = timer.deadline();
    ASSERT_TRUE(due);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inCallback; }));
    }
    EXPECT_FALSE(timer.running());
    EXPECT_EQ(timer.deadline(), due) << "the expiry under way keeps its deadline, now past";
    EXPECT_LE(*due, Clock::now());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    timer.stopAndDrain();
    EXPECT_EQ(timer.deadline(), std::nullopt);
}

TEST(IntervalTimer, PeriodicRepeatsUntilStopped)
{
    TimerService service;
    std::atomic<int> fired{0};
    IntervalTimer timer(service, true, [&](IntervalTimer&, uint64_t) { ++fired; });
    timer.setInterval(20);
    const auto started = Clock::now();
    timer.start();
    // Five expiries of a 20 ms timer take at least 100 ms, and come however slow the machine.
    while (fired < 5 && Clock::now() - started < 10s)
        std::this_thread::sleep_for(2ms);
    const auto fifth = Clock::now() - started;
    // stop() cancels what is scheduled, but an expiry already handed to a worker may still run
    // after it returns; stopAndDrain also waits for that one. Only then is the count final.
    timer.stopAndDrain();
    const int count = fired;
    EXPECT_GE(count, 5);
    EXPECT_GE(fifth, 95ms) << "fired more often than its interval";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fired, count);
}

TEST(IntervalTimer, ABlockedCallbackDoesNotDelayAnotherTimer)
{
    TimerService service;
    std::mutex gate;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> otherFired{false};
    IntervalTimer blocker(service, false, [&](IntervalTimer&, uint64_t) {
        std::unique_lock lock(gate);
        released.wait(lock, [&] { return release; });
    });
    IntervalTimer other(service, false, [&](IntervalTimer&, uint64_t) { otherFired = true; });
    blocker.setInterval(10);
    other.setInterval(60);
    blocker.start();
    other.start();
    const auto started = Clock::now();
    while (!otherFired && Clock::now() - started < 2s)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(otherFired);
    {
        std::lock_guard lock(gate);
        release = true;
    }
    released.notify_all();
}

#ifdef _WIN32
int threadsOfThisProcess()
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == ::GetCurrentProcessId();
    ::CloseHandle(snapshot);
    return count;
}
#else
int threadsOfThisProcess()
{
    int count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}
#endif

// The kept workers start with the pool and stay; a burst beyond them grows the pool, and the
// extra workers end once idle (after about 5 s).
TEST(CallbackPool, KeepsItsWorkersAndShedsTheExtraOnesOfABurst)
{
    // A sanitizer's runtime starts a thread of its own along with the first one; start that now.
    std::thread([] {}).join();
    // Under qemu-user a joined thread's task may linger for a moment: count once it is gone.
    int before = threadsOfThisProcess();
    for (int look = 0; look < 100; ++look) {
        std::this_thread::sleep_for(20ms);
        const int now = threadsOfThisProcess();
        if (now == before)
            break;
        before = now;
    }
    CallbackPool pool(3);
    EXPECT_EQ(threadsOfThisProcess(), before + 3);

    std::mutex gate;
    std::condition_variable changed;
    bool release = false;
    int running = 0;
    for (int task = 0; task < 5; ++task) {
        pool.post([&] {
            std::unique_lock lock(gate);
            ++running;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            --running;
            changed.notify_all();
        });
    }
    {
        std::unique_lock lock(gate);
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return running == 5; })) << "tasks waited for each other";
        EXPECT_EQ(threadsOfThisProcess(), before + 5);
        release = true;
        changed.notify_all();
        changed.wait(lock, [&] { return running == 0; });
    }

    const auto started = Clock::now();
    while (threadsOfThisProcess() > before + 3 && Clock::now() - started < 20s)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(threadsOfThisProcess(), before + 3);
}

}  // namespace
}  // namespace quarn
