#pragma once
// The "run on the window's thread and wait" service in Qt. A call posts an event that carries the
// operation and a promise to a small receiver owned by the window; the window's thread runs it
// and fulfils the promise. A receiver deleted with the window deletes the event unrun, which
// breaks the promise, so the caller learns that the call failed. Once stop() has been called
// (the window is closing) every call fails at once, and callers already waiting give up.
// Never uses BlockingQueuedConnection: that hangs once the event loop has returned.

#include "core/window_calls.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace quarn {

class QtWindowCalls final : public WindowCalls {
public:
    // `window` lives on the window's thread; the receiver becomes its child.
    explicit QtWindowCalls(QObject* window);
    ~QtWindowCalls() override;
    QtWindowCalls(const QtWindowCalls&) = delete;
    QtWindowCalls& operator=(const QtWindowCalls&) = delete;

    bool invoke(const delFunct& op, int32_t arg) override;
    bool invoke5(const delFunct5& op, int32_t a, int32_t b, int32_t c, int32_t d,
                 int32_t e) override;

    // Runs `work` on the window's thread and waits until it has run; true when it ran. On the
    // window's own thread it runs at once.
    bool runOnWindow(std::function<void()> work);
    // Queues `work` to the window's thread without waiting; false when there is no window.
    bool postToWindow(std::function<void()> work);

    // Makes every call fail from now on, including those waiting for the window's thread.
    void stop();
    bool stopped() const;

private:
    class Receiver;
    struct Shared;
    bool onWindowThread() const;

    // Shared with the receiver's "destroyed" handler, which may outlive this object.
    std::shared_ptr<Shared> shared_;
    QThread* windowThread_ = nullptr;
};

}  // namespace quarn
