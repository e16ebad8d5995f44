#pragma once
// Thin layer over the operating system's thread facilities, and the bookkeeping of the
// short-lived threads that the engine starts (Test pulses, configuration switch-offs).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
//
// The result tells when the thread has ended completely, not only its work: wine can crash a
// process that ends while one of its threads is still on its way out, so owners that wait for
// their threads wait for that too. On Linux a thread that has finished its work cannot upset the
// process's end, and waiting returns at once.
class ThreadEnd {
public:
    ThreadEnd() = default;
    explicit ThreadEnd(std::shared_ptr<void> handle) : handle_(std::move(handle)) {}
    bool ended() const;
    void wait() const;

private:
    std::shared_ptr<void> handle_;
};
ThreadEnd startDetachedThread(std::function<void()> work);

// Threads started by one owner whose complete ends it waits for (see ThreadEnd); ended ones are
// forgotten as new ones start, so a long run does not pile them up.
class ThreadEnds {
public:
    void add(ThreadEnd end);
    void waitAll();

private:
    std::mutex mutex_;
    std::vector<ThreadEnd> ends_;
};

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
    // Each thread holds it until its very end, so the owner may go as soon as waitIdle returns,
    // while the last thread still releases the lock.
    struct Shared {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
        ThreadEnds ends;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quarn
