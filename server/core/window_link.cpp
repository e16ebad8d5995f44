/*
 * Keeps the window's call service and operations together in one immutable object that attach and
 * detach swap under the mutex. Each call copies the shared pointer and invokes without the lock,
 * so a slow window operation does not hold up attach or detach.
 */
#include "core/window_link.h"

namespace quarn {

void WindowLink::attach(std::shared_ptr<WindowCalls> calls, WindowOps ops)
{
    auto attached = std::make_shared<const Attached>(Attached{std::move(calls), std::move(ops)});
    std::lock_guard lock(mutex_);
    attached_ = std::move(attached);
}

void WindowLink::detach()
{
    // A call that already took its copy still runs with it; detach does not wait.
    std::lock_guard lock(mutex_);
    attached_.reset();
}

std::shared_ptr<const WindowLink::Attached> WindowLink::current() const
{
    std::lock_guard lock(mutex_);
    return attached_;
}

bool WindowLink::run(delFunct WindowOps::*op, int32_t arg)
{
    auto attached = current();
    // Calling an empty std::function would throw, so an unset operation fails here.
    if (!attached || !attached->calls || !(attached->ops.*op))
        return false;
    try {
        return attached->calls->invoke(attached->ops.*op, arg);
    } catch (...) {
        return false;
    }
}

bool WindowLink::InputLights(int32_t digs, int32_t ctr1, int32_t ctr2, int32_t ana1, int32_t ana2)
{
    auto attached = current();
    if (!attached || !attached->calls || !attached->ops.InputLights)
        return false;
    try {
        return attached->calls->invoke5(attached->ops.InputLights, digs, ctr1, ctr2, ana1, ana2);
    } catch (...) {
        return false;
    }
}

}  // namespace quarn
