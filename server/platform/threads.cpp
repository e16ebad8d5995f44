/*
 * Counts the running detached threads and collects their ends, so that an owner can wait first for
 * the work and then for the threads themselves. The threads share ownership of the count and its
 * lock.
 */
#include "platform/threads.h"

#include <thread>

namespace quarn {

void ShortLivedThreads::start(std::string name, std::function<void()> work)
{
    {
        // Counted before the thread exists, so that waitIdle cannot see 0 while this work is still
        // about to start.
        std::lock_guard lock(shared_->mutex);
        ++shared_->running;
    }
    shared_->ends.add(startDetachedThread([shared = shared_, name = std::move(name), work = std::move(work)] {
        setCurrentThreadName(name);
        try {
            work();
        } catch (...) {
            // A short-lived thread must never take the process down.
        }
        std::lock_guard lock(shared->mutex);
        if (--shared->running == 0)
            shared->idle.notify_all();
    }));
}

void ShortLivedThreads::waitIdle()
{
    Shared& shared = *shared_;
    std::unique_lock lock(shared.mutex);
    shared.idle.wait(lock, [&shared] { return shared.running == 0; });
    lock.unlock();
    shared.ends.waitAll();
}

void ThreadEnds::add(ThreadEnd end)
{
    std::lock_guard lock(mutex_);
    std::erase_if(ends_, [](const ThreadEnd& known) { return known.ended(); });
    ends_.push_back(std::move(end));
}

void ThreadEnds::waitAll()
{
    std::vector<ThreadEnd> ends;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that the waits run without the mutex and do not hold up add.
        ends.swap(ends_);
    }
    for (const ThreadEnd& end : ends)
        end.wait();
}

}  // namespace quarn
