#pragma once
// A change counter that threads can wait on: the engine, the input poll and the window's edits
// bump it; state watchers wait for it to move. Bumping never waits for a watcher.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quarn {

class ChangeNotifier {
public:
    // Something a state document shows may have changed.
    void notify();
    uint64_t count() const;
    // Waits until the count differs from `seen` or `limit` has passed; returns the count then.
    uint64_t waitBeyond(uint64_t seen, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    uint64_t count_ = 0;
};

}  // namespace quarn
