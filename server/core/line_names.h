#pragma once
// The names an operator gave the board's lines ("Pump" for output 3): shown beside the numbers by
// the page, the state document, the hub and the window. Set at start, read by any thread.

#include <array>
#include <mutex>
#include <string>

namespace quarn {

// An empty name: none given, the number alone is shown.
struct LineNames {
    std::array<std::string, 8> outputs;
    std::array<std::string, 5> inputs;
    std::array<std::string, 2> analogIn;
    std::array<std::string, 2> analogOut;
    std::array<std::string, 2> counters;
    std::array<std::string, 8> triggers;
};

class SharedNames {
public:
    LineNames get() const
    {
        std::lock_guard hold(mutex_);
        return names_;
    }
    void set(LineNames names)
    {
        std::lock_guard hold(mutex_);
        names_ = std::move(names);
    }

private:
    mutable std::mutex mutex_;
    LineNames names_;
};

}  // namespace quarn
