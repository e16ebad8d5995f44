/*
 * Counts detached threads in and out under one mutex, so that waitIdle can block until the count
 * is back at zero.
 */
#include "core/threads.h"

#include <thread>

namespace quarn {

void ShortLivedThreads::start(std::string name, std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        // Counted before the thread exists, so a waitIdle right after start already waits for it.
        ++running_;
    }
    startDetachedThread([this, name = std::move(name), work = std::move(work)] {
        setCurrentThreadName(name);
        try {
            work();
        } catch (...) {
            // A short-lived thread must never take the process down.
        }
        // Notifying under the lock keeps waitIdle, and so the destructor, from returning while
        // idle_ is still in use here.
        std::lock_guard lock(mutex_);
        if (--running_ == 0)
            idle_.notify_all();
    });
}

void ShortLivedThreads::waitIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace quarn
