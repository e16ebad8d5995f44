// The thread facilities on Linux: names, signal stacks, priority and timer slack.
#include "platform/threads.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace quarn {

namespace {

// Enough for the crash handler (one write, two system calls) and a sanitizer's report of it.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

class AlternateSignalStack {
public:
    AlternateSignalStack()
    {
        void* memory = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED)
            return;
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = kSignalStackBytes;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(memory, kSignalStackBytes);
            return;
        }
        memory_ = memory;
    }
    ~AlternateSignalStack()
    {
        if (!memory_)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (::sigaltstack(&off, nullptr) == 0)
            ::munmap(memory_, kSignalStackBytes);
    }
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    void* memory_ = nullptr;
};

}  // namespace

void ensureAlternateSignalStack()
{
    thread_local AlternateSignalStack stack;
}

void setCurrentThreadName(const std::string& name)
{
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    ensureAlternateSignalStack();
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

ThreadEnd startDetachedThread(std::function<void()> work)
{
    std::thread(std::move(work)).detach();
    return ThreadEnd();
}

bool ThreadEnd::ended() const
{
    return true;
}

void ThreadEnd::wait() const {}

}  // namespace quarn
