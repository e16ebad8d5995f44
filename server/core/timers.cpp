#include "core/timers.h"

#include "core/threads.h"

namespace quarn {

// ---- CallbackPool

namespace {
// Long enough that a worker serving a periodic timer (at least every 100 ms) never ends.
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(5);
}  // namespace

CallbackPool::CallbackPool(int keptWorkers) : keptWorkers_(keptWorkers)
{
    std::lock_guard lock(mutex_);
    for (int w = 0; w < keptWorkers_; ++w)
        startWorkerLocked();
}

CallbackPool::~CallbackPool()
{
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(lock, [this] { return live_ == 0; });
}

void CallbackPool::post(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        if (idle_ < static_cast<int>(queue_.size())) {
            startWorkerLocked();
            return;
        }
    }
    // After the unlock, so the woken worker does not go straight back to sleep on the mutex.
    wake_.notify_one();
}

// A worker counts as idle from its start, so a task posted before it runs does not start
// another one.
void CallbackPool::startWorkerLocked()
{
    ++live_;
    ++idle_;
    startDetachedThread([this] { workerLoop(); });
}

void CallbackPool::workerLoop()
{
    setCurrentThreadName("TimerPool");
    useFineTimerSlack();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, kIdleWorkerLifetime, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            // Idle for the whole lifetime: only a worker beyond the kept ones ends.
            const bool surplus = live_ > keptWorkers_;
            if (!stopping_ && !surplus)
                continue;
            --idle_;
            if (--live_ == 0)
                gone_.notify_all();
            return;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A timer callback must never take the process down.
        }
        lock.lock();
        ++idle_;
    }
}

// ---- TimerService

TimerService::TimerService(int keptWorkers)
    : pool_(keptWorkers), scheduler_([this] { schedulerLoop(); })
{
}

TimerService::~TimerService()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    scheduler_.join();
}

void TimerService::schedule(IntervalTimer* timer, Clock::time_point due, uint64_t generation)
{
    std::lock_guard lock(mutex_);
    for (auto it = due_.begin(); it != due_.end();)
        it = (it->second.timer == timer) ? due_.erase(it) : std::next(it);
    due_.emplace(due, Entry{timer, generation});
    // The scheduler itself re-arms periodic timers between its waits; only another thread must wake it.
    if (std::this_thread::get_id() != scheduler_.get_id())
        wake_.notify_all();
}

void TimerService::cancel(IntervalTimer* timer)
{
    std::lock_guard lock(mutex_);
    for (auto it = due_.begin(); it != due_.end();)
        it = (it->second.timer == timer) ? due_.erase(it) : std::next(it);
}

void TimerService::waitUntilNotFiring(const IntervalTimer* timer)
{
    std::unique_lock lock(mutex_);
    fired_.wait(lock, [&] { return firing_ != timer; });
}

void TimerService::schedulerLoop()
{
    setCurrentThreadName("TimerService");
    useFineTimerSlack();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (due_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = due_.begin();
        // A copy: cancel() may erase the entry while this thread waits.
        const Clock::time_point due = first->first;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        Entry entry = first->second;
        due_.erase(first);
        firing_ = entry.timer;
        lock.unlock();
        entry.timer->fire(entry.generation);
        lock.lock();
        firing_ = nullptr;
        fired_.notify_all();
    }
}

// ---- IntervalTimer

IntervalTimer::IntervalTimer(TimerService& service, bool autoReset, Elapsed elapsed)
    : service_(service), autoReset_(autoReset), elapsed_(std::move(elapsed))
{
}

IntervalTimer::~IntervalTimer()
{
    stopAndDrain();
}

void IntervalTimer::stopAndDrain()
{
    stop();
    service_.waitUntilNotFiring(this);
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return inFlight_ == 0; });
}

void IntervalTimer::setInterval(int32_t milliseconds)
{
    std::lock_guard lock(mutex_);
    intervalMs_ = milliseconds > 0 ? milliseconds : 1;
    if (running_)
        restartLocked();
}

int32_t IntervalTimer::interval() const
{
    std::lock_guard lock(mutex_);
    return intervalMs_;
}

void IntervalTimer::start()
{
    std::lock_guard lock(mutex_);
    running_ = true;
    restartLocked();
}

void IntervalTimer::stop()
{
    std::lock_guard lock(mutex_);
    running_ = false;
    due_.reset();
    ++generation_;
    service_.cancel(this);
}

bool IntervalTimer::running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

bool IntervalTimer::isCurrent(uint64_t generation) const
{
    std::lock_guard lock(mutex_);
    return generation == generation_;
}

void IntervalTimer::restartLocked()
{
    ++generation_;
    due_ = TimerService::Clock::now() + std::chrono::milliseconds(intervalMs_);
    service_.schedule(this, *due_, generation_);
}

std::optional<std::chrono::steady_clock::time_point> IntervalTimer::deadline() const
{
    std::lock_guard lock(mutex_);
    return due_;
}

// Called by the scheduler thread when a due time has come.
void IntervalTimer::fire(uint64_t generation)
{
    {
        std::lock_guard lock(mutex_);
        if (!running_ || generation != generation_)
            return;
        if (autoReset_) {
            // Periodic: the next expiry keeps the same generation, measured from this due time.
            due_ = TimerService::Clock::now() + std::chrono::milliseconds(intervalMs_);
            service_.schedule(this, *due_, generation_);
        } else {
            running_ = false;
        }
        ++inFlight_;
    }
    service_.pool_.post([this, generation] {
        try {
            elapsed_(*this, generation);
        } catch (...) {
        }
        std::lock_guard lock(mutex_);
        if (--inFlight_ == 0)
            drained_.notify_all();
    });
}

}  // namespace quarn
