#pragma once
// Thin layer over the operating system's thread facilities, and the bookkeeping of the
// short-lived threads that the engine starts (Test pulses, configuration switch-offs).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace quarn {

// Names the calling thread and gives it an alternate signal stack (as ensureAlternateSignalStack).
void setCurrentThreadName(const std::string& name);
// Gives the calling thread a signal stack of its own, once, so that a stack overflow still runs
// the crash handler (which switches the outputs off) instead of ending the process silently.
// Freed when the thread ends.
void ensureAlternateSignalStack();
void raiseCurrentThreadPriority();
// Asks the kernel to wake this thread's timed waits as close to their deadline as it can.
void useFineTimerSlack();
// Runs `work` on a new thread that nobody joins. An exception that leaves `work` ends the
// process (std::terminate), as with a std::thread. On Windows a native thread: there the
// mingw-w64 threads library can hand a std::thread that several threads create and detach at
// once a null start argument.
void startDetachedThread(std::function<void()> work);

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
