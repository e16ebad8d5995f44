#pragma once
// Interval timers on the steady clock whose callbacks run on pool threads. Callbacks run
// concurrently: a callback that blocks never delays another timer's expiry.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quarn {

class IntervalTimer;

// Runs callbacks on a pool that grows whenever every worker is busy, so that none waits; a
// worker that has had nothing to do for a while ends, so a burst leaves no threads behind. The
// first `keptWorkers` start at once and stay: an expiry that they serve never waits for a thread
// to be created.
class CallbackPool {
public:
    explicit CallbackPool(int keptWorkers = 0);
    ~CallbackPool();
    CallbackPool(const CallbackPool&) = delete;
    CallbackPool& operator=(const CallbackPool&) = delete;

    void post(std::function<void()> task);

private:
    // What the workers use. Each worker holds it until its very end, so the pool may be destroyed
    // as soon as the last worker has said it is gone, while that worker still releases the lock
    // (some thread libraries touch a mutex after another thread could already take it).
    struct Shared;
    static void startWorkerLocked(const std::shared_ptr<Shared>& shared);
    static void workerLoop(Shared& shared);

    std::shared_ptr<Shared> shared_;
};

// One scheduler thread keeps the due times of all timers and hands expiries to the pool.
class TimerService {
public:
    // `keptWorkers`: how many expiries may run at once without a thread being started for them.
    explicit TimerService(int keptWorkers = 0);
    ~TimerService();
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

private:
    friend class IntervalTimer;
    using Clock = std::chrono::steady_clock;

    void schedule(IntervalTimer* timer, Clock::time_point due, uint64_t generation);
    void cancel(IntervalTimer* timer);
    // Returns once the scheduler is not handing an expiry of `timer` over (a timer being
    // destroyed must not be touched afterwards).
    void waitUntilNotFiring(const IntervalTimer* timer);
    void schedulerLoop();

    struct Entry {
        IntervalTimer* timer;
        uint64_t generation;
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, Entry> due_;
    const IntervalTimer* firing_ = nullptr;
    std::condition_variable fired_;
    bool stopping_ = false;
    CallbackPool pool_;
    std::thread scheduler_;
};

// A one-shot or periodic timer. start() begins the countdown anew with the current interval,
// also while it runs. Each start or stop begins a new generation; an expiry carries the
// generation it belongs to, so a callback can tell a stale expiry from the current one.
class IntervalTimer {
public:
    using Elapsed = std::function<void(IntervalTimer& sender, uint64_t generation)>;

    IntervalTimer(TimerService& service, bool autoReset, Elapsed elapsed);
    ~IntervalTimer();
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    // Sets the interval; a running timer restarts its countdown with it.
    void setInterval(int32_t milliseconds);
    int32_t interval() const;
    void start();
    void stop();
    // Stops the timer and waits until no expiry of it is being handed over or running.
    void stopAndDrain();
    bool running() const;
    // True while `generation` is the timer's current one (no start or stop since that expiry).
    bool isCurrent(uint64_t generation) const;
    // When the countdown under way ends: set by start (and by setInterval while running), kept
    // by a one-shot expiry until the next start or stop, so a pulse whose expiry is still being
    // handled shows a time already past. Empty before the first start and after stop. Any thread.
    std::optional<std::chrono::steady_clock::time_point> deadline() const;

private:
    friend class TimerService;
    void restartLocked();
    void fire(uint64_t generation);

    TimerService& service_;
    const bool autoReset_;
    Elapsed elapsed_;
    mutable std::mutex mutex_;
    int32_t intervalMs_ = 100;
    bool running_ = false;
    uint64_t generation_ = 0;
    std::optional<std::chrono::steady_clock::time_point> due_;
    int inFlight_ = 0;
    std::condition_variable drained_;
};

}  // namespace quarn
