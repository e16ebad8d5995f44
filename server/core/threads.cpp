#include "core/threads.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace quarn {

void setCurrentThreadName(const std::string& name)
{
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void raiseCurrentThreadPriority()
{
    // On Linux a thread's nice value is its own. Lowering it needs privileges that a desktop
    // user usually lacks; the thread then simply runs at normal priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
}

void useFineTimerSlack()
{
    // The default slack of 50 us would add to every pulse; 1 ns is the kernel's finest.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void ShortLivedThreads::start(std::string name, std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    std::thread([this, name = std::move(name), work = std::move(work)] {
        setCurrentThreadName(name);
        try {
            work();
        } catch (...) {
            // A short-lived thread must never take the process down.
        }
        std::lock_guard lock(mutex_);
        if (--running_ == 0)
            idle_.notify_all();
    }).detach();
}

void ShortLivedThreads::waitIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace quarn
