#pragma once
// The input poll and the panel's board actions: counter resets, analog outputs, poll period.

#include "core/server_state.h"
#include "core/timers.h"
#include "core/window_link.h"
#include "inputs/input_file.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

    // The same actions for a client (any thread but the window's, holding no lock). Nothing is
    // done while the board is away, or when the board does not take the report (false; the value
    // before stays). On success the window shows the new value through the window link.
    bool clientResetsCounter(int counter);
    bool clientSetsAnalogOutput(int output, int32_t value);
    void setPollTime(int32_t milliseconds);
    IntervalTimer& pollTimer() { return *tmrDoInputs_; }

    // Writes the input file (logWriter) and reports a failure once: again only when its reason
    // changes, or after a write has succeeded. Any thread; mutCard may be held.
    void writeInputFile(const Readings& readings);
    // Receives the one-line text of each such report. It must not block: it may run on a poll
    // thread, or on the window's thread while mutCard is held. Without one, the text goes to
    // standard error. Set it before polling starts.
    void setWriteFailureReport(std::function<void(const std::string&)> report);
    // Receives each poll's readings after the card's lock is released, or null for a poll that
    // found the board away (the local rules judge them). It must be quick. Set it before polling
    // starts.
    void setPollWatch(std::function<void(const Readings*)> watch) { pollWatch_ = std::move(watch); }

    // Once the board is away: removes the input file, once until it is written again.
    void withdrawInputFile();

private:
    // Caller holds mutCard; false when the board is away or refused the report.
    bool resetCounterLocked(int counter, bool onlyWhileConnected);
    bool setAnalogOutputLocked(int output, int32_t value, bool onlyWhileConnected);

    ServerState& state_;
    WindowLink& window_;
    std::unique_ptr<IntervalTimer> tmrDoInputs_;
    std::function<void(const std::string&)> reportWriteFailure_;
    std::function<void(const Readings*)> pollWatch_;
    std::mutex writeFailureMutex_;
    std::string lastWriteFailure_;  // the reason reported last; empty after a good write
    std::atomic<bool> withdrawn_{false};  // the file was removed for a board that is away
};

}  // namespace quarn
