#pragma once
// Thin layer over the operating system's thread facilities, and the bookkeeping of the
// short-lived threads that the engine starts (Test pulses, configuration switch-offs).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace quarn {

void setCurrentThreadName(const std::string& name);
void raiseCurrentThreadPriority();
// Asks the kernel to wake this thread's timed waits as close to their deadline as it can.
void useFineTimerSlack();

// Starts detached threads and can wait until every one of them has finished, so that an owner
// can be destroyed safely in tests. The process itself never waits for them.
class ShortLivedThreads {
public:
    ShortLivedThreads() = default;
    ~ShortLivedThreads() { waitIdle(); }
    ShortLivedThreads(const ShortLivedThreads&) = delete;
    ShortLivedThreads& operator=(const ShortLivedThreads&) = delete;

    void start(std::string name, std::function<void()> work);
    void waitIdle();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

}  // namespace quarn
