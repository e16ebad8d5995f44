#include "core/timers.h"

#include "platform/threads.h"

namespace quarn {

// ---- CallbackPool

namespace {
// Long enough that a worker serving a periodic timer (at least every 100 ms) never ends.
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(5);
}  // namespace

struct CallbackPool::Shared {
    explicit Shared(int kept) : keptWorkers(kept) {}

    const int keptWorkers;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable gone;
    std::deque<std::function<void()>> queue;
    int idle = 0;
    int live = 0;
    bool stopping = false;
    ThreadEnds ends;
};

CallbackPool::CallbackPool(int keptWorkers) : shared_(std::make_shared<Shared>(keptWorkers))
{
    std::lock_guard lock(shared_->mutex);
    for (int w = 0; w < keptWorkers; ++w)
        startWorkerLocked(shared_);
}

CallbackPool::~CallbackPool()
{
    Shared& shared = *shared_;
    std::unique_lock lock(shared.mutex);
    shared.stopping = true;
    shared.wake.notify_all();
    shared.gone.wait(lock, [&shared] { return shared.live == 0; });
    lock.unlock();
    shared.ends.waitAll();
}

void CallbackPool::post(std::function<void()> task)
{
    Shared& shared = *shared_;
    {
        std::lock_guard lock(shared.mutex);
        shared.queue.push_back(std::move(task));
        if (shared.idle < static_cast<int>(shared.queue.size())) {
            startWorkerLocked(shared_);
            return;
        }
    }
    // After the unlock, so the woken worker does not go straight back to sleep on the mutex.
    shared.wake.notify_one();
}

// A worker counts as idle from its start, so a task posted before it runs does not start
// another one.
void CallbackPool::startWorkerLocked(const std::shared_ptr<Shared>& shared)
{
    ++shared->live;
    ++shared->idle;
    shared->ends.add(startDetachedThread([shared] { workerLoop(*shared); }));
}

void CallbackPool::workerLoop(Shared& shared)
{
    setCurrentThreadName("TimerPool");
    useFineTimerSlack();
    std::unique_lock lock(shared.mutex);
    for (;;) {
        shared.wake.wait_for(lock, kIdleWorkerLifetime, [&shared] { return shared.stopping || !shared.queue.empty(); });
        if (shared.queue.empty()) {
            // Idle for the whole lifetime: only a worker beyond the kept ones ends.
            const bool surplus = shared.live > shared.keptWorkers;
            if (!shared.stopping && !surplus)
                continue;
            --shared.idle;
            if (--shared.live == 0)
                shared.gone.notify_all();
            return;
        }
        auto task = std::move(shared.queue.front());
        shared.queue.pop_front();
        --shared.idle;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A timer callback must never take the process down.
        }
        lock.lock();
        ++shared.idle;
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
