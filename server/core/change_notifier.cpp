/*
 * Counts changes under a mutex and wakes waiting threads through a condition variable.
 */
#include "core/change_notifier.h"

namespace quarn {

void ChangeNotifier::notify()
{
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    changed_.notify_all();
}

uint64_t ChangeNotifier::count() const
{
    std::lock_guard lock(mutex_);
    return count_;
}

uint64_t ChangeNotifier::waitBeyond(uint64_t seen, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    // A count that has already moved returns at once; a time-out returns `seen` itself.
    changed_.wait_for(lock, limit, [&] { return count_ != seen; });
    return count_;
}

}  // namespace quarn
