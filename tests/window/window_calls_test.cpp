// The synchronous call onto the window's thread: it runs there and returns true, and it fails
// without hanging once the window is closing or gone.

#include "qt_window_calls.h"

#include <QObject>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace quarn {
namespace {

class WindowCallsTest : public ::testing::Test {
protected:
    WindowCallsTest() : window(std::make_unique<QObject>()), calls(std::make_shared<QtWindowCalls>(window.get())) {}

    // Starts a call from another thread; the future holds its result.
    std::future<bool> callFromWorker(std::atomic<bool>& ran)
    {
        return std::async(std::launch::async, [this, &ran] {
            return calls->invoke([&ran](int32_t) { ran = true; }, 7);
        });
    }

    // Lets the worker post its call without serving it.
    static void letWorkerPost() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

    std::unique_ptr<QObject> window;
    std::shared_ptr<QtWindowCalls> calls;
};

TEST_F(WindowCallsTest, RunsOnTheWindowsThreadAndWaitsForIt)
{
    std::atomic<bool> ranOnWindowThread{false};
    const QThread* windowThread = QThread::currentThread();
    auto result = std::async(std::launch::async, [&] {
        return calls->invoke5(
            [&](int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
                ranOnWindowThread = QThread::currentThread() == windowThread && a + b + c + d + e == 15;
            },
            1, 2, 3, 4, 5);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(ranOnWindowThread);
}

TEST_F(WindowCallsTest, OnTheWindowsOwnThreadRunsAtOnce)
{
    int seen = 0;
    EXPECT_TRUE(calls->invoke([&](int32_t value) { seen = value; }, 42));
    EXPECT_EQ(seen, 42);
}

TEST_F(WindowCallsTest, StopReleasesAWaitingCallerWithFailure)
{
    std::atomic<bool> ran{false};
    auto result = callFromWorker(ran);
    letWorkerPost();
    calls->stop();
    EXPECT_FALSE(result.get());
    EXPECT_FALSE(calls->runOnWindow([] {}));
    EXPECT_FALSE(calls->postToWindow([] {}));
}

TEST_F(WindowCallsTest, DeletedWindowBreaksThePendingCall)
{
    std::atomic<bool> ran{false};
    auto result = callFromWorker(ran);
    letWorkerPost();
    window.reset();  // deletes the receiver and its unrun event
    EXPECT_FALSE(result.get());
    EXPECT_FALSE(ran);
    std::atomic<bool> later{false};
    EXPECT_FALSE(callFromWorker(later).get());
}

TEST_F(WindowCallsTest, AnOperationThatThrowsCountsAsFailed)
{
    auto result = std::async(std::launch::async, [this] {
        return calls->runOnWindow([] { throw std::runtime_error("window gone"); });
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace quarn
