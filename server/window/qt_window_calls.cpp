/*
 * Carries work to the window's thread as a custom event and brings the outcome back through a
 * promise. invoke and invoke5 bind their arguments and go through runOnWindow, which waits;
 * postToWindow queues and returns. Both share a mutex that guards the receiver pointer and an
 * atomic stop flag that is read without it.
 */
#include "qt_window_calls.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <chrono>
#include <future>

namespace quarn {

namespace {

const QEvent::Type kWindowCallType = static_cast<QEvent::Type>(QEvent::registerEventType());

// How often a waiting caller looks at the stop flag.
constexpr auto kStopPollInterval = std::chrono::milliseconds(10);

// One queued call. Deleted unrun (its receiver went away), it breaks its promise.
class WindowCallEvent : public QEvent {
public:
    WindowCallEvent(std::function<void()> work, std::promise<void> done)
        : QEvent(kWindowCallType), work_(std::move(work)), done_(std::move(done)), waited_(true)
    {
    }
    explicit WindowCallEvent(std::function<void()> work)
        : QEvent(kWindowCallType), work_(std::move(work))
    {
    }

    // No exception may escape into Qt's event loop: a waiting caller gets it through the promise,
    // while one from posted work is dropped.
    void run()
    {
        try {
            work_();
            if (waited_)
                done_.set_value();
        } catch (...) {
            if (waited_)
                done_.set_exception(std::current_exception());
        }
    }

private:
    std::function<void()> work_;
    std::promise<void> done_;
    bool waited_ = false;
};

}  // namespace

class QtWindowCalls::Receiver : public QObject {
public:
    explicit Receiver(QObject* parent) : QObject(parent) {}

protected:
    void customEvent(QEvent* event) override
    {
        if (event->type() == kWindowCallType)
            static_cast<WindowCallEvent*>(event)->run();
    }
};

struct QtWindowCalls::Shared {
    std::mutex mutex;
    Receiver* receiver = nullptr;  // guarded by mutex; null once the window is gone
    std::atomic<bool> stop{false};
};

QtWindowCalls::QtWindowCalls(QObject* window)
    : shared_(std::make_shared<Shared>()), windowThread_(window->thread())
{
    shared_->receiver = new Receiver(window);
    // Runs on the window's thread while the window is being deleted, before the receiver's
    // pending events are deleted (which breaks their promises).
    QObject::connect(shared_->receiver, &QObject::destroyed, [shared = shared_] {
        // The flag is set before the lock is taken, so waiting callers give up at their next look,
        // within about 10 ms.
        shared->stop = true;
        std::lock_guard lock(shared->mutex);
        shared->receiver = nullptr;
    });
}

QtWindowCalls::~QtWindowCalls()
{
    stop();
}

void QtWindowCalls::stop()
{
    shared_->stop = true;
}

bool QtWindowCalls::stopped() const
{
    return shared_->stop;
}

bool QtWindowCalls::onWindowThread() const
{
    return QThread::currentThread() == windowThread_;
}

bool QtWindowCalls::invoke(const delFunct& op, int32_t arg)
{
    if (!op)
        return false;
    return runOnWindow([op, arg] { op(arg); });
}

bool QtWindowCalls::invoke5(const delFunct5& op, int32_t a, int32_t b, int32_t c, int32_t d,
                            int32_t e)
{
    if (!op)
        return false;
    return runOnWindow([op, a, b, c, d, e] { op(a, b, c, d, e); });
}

bool QtWindowCalls::runOnWindow(std::function<void()> work)
{
    Shared& shared = *shared_;
    if (shared.stop)
        return false;
    // Queuing and waiting here would hang, as this very thread would have to run the event.
    if (onWindowThread()) {
        {
            // Released before work() runs: the work may call in here again, and the mutex is not
            // recursive.
            std::lock_guard lock(shared.mutex);
            if (!shared.receiver)
                return false;
        }
        try {
            work();
            return true;
        } catch (...) {
            return false;
        }
    }

    std::promise<void> done;
    // Taken before the promise moves into the event, which Qt owns once it is posted.
    std::future<void> result = done.get_future();
    {
        // Posting under the lock: the receiver cannot be deleted in between.
        std::lock_guard lock(shared.mutex);
        if (!shared.receiver)
            return false;
        QCoreApplication::postEvent(shared.receiver,
                                    new WindowCallEvent(std::move(work), std::move(done)));
    }
    // Giving up does not take the event back: the work may still run after false is returned, so
    // it must own what it uses, as the by-value captures in invoke and invoke5 do.
    while (result.wait_for(kStopPollInterval) != std::future_status::ready) {
        if (shared.stop)
            return false;
    }
    try {
        result.get();
        return true;
    } catch (...) {
        return false;  // broken promise (window deleted) or the operation failed
    }
}

// True means queued, not run: the event can still be deleted with the receiver. Work posted from
// the window's own thread is queued too, never run at once.
bool QtWindowCalls::postToWindow(std::function<void()> work)
{
    Shared& shared = *shared_;
    if (shared.stop)
        return false;
    std::lock_guard lock(shared.mutex);
    if (!shared.receiver)
        return false;
    QCoreApplication::postEvent(shared.receiver, new WindowCallEvent(std::move(work)));
    return true;
}

}  // namespace quarn
