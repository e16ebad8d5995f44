#pragma once
// The input poll and the panel's board actions: counter resets, analog outputs, poll period.

#include "core/server_state.h"
#include "core/timers.h"
#include "core/window_link.h"
#include "inputs/input_file.h"

#include <functional>
#include <memory>

namespace quarn {

// The five readings of the card record, in the order they travel everywhere.
Readings currentReadings();

class InputMonitor {
public:
    InputMonitor(ServerState& state, TimerService& timers, WindowLink& window);
    ~InputMonitor();
    InputMonitor(const InputMonitor&) = delete;
    InputMonitor& operator=(const InputMonitor&) = delete;

    // Start-up: attach the tick, make it periodic at g_InputPollTime and start it.
    void startPolling();
    void tmrDoInputsElapsed();

    // Window-thread actions. `showOnWindow` repaints the panel directly (the caller is the
    // window's thread).
    void resetCounter(int counter, const std::function<void(const Readings&)>& showOnWindow);
    void setAnalogOutput(int output, int32_t value);
    void setPollTime(int32_t milliseconds);
    IntervalTimer& pollTimer() { return *tmrDoInputs_; }

private:
    ServerState& state_;
    WindowLink& window_;
    std::unique_ptr<IntervalTimer> tmrDoInputs_;
};

}  // namespace quarn
