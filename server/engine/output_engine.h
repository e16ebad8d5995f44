#pragma once
// The output engine: the one place where a digital output is switched on or off, with owners,
// interlock-group locks, inversion, pulse timers, and the trigger commands built on top.

#include "core/server_state.h"
#include "platform/threads.h"
#include "core/timers.h"
#include "core/window_link.h"

#include <array>
#include <cstdint>
#include <memory>

namespace quarn {

class OutputEngine {
public:
    OutputEngine(ServerState& state, TimerService& timers, WindowLink& window);
    ~OutputEngine();
    OutputEngine(const OutputEngine&) = delete;
    OutputEngine& operator=(const OutputEngine&) = delete;

    // Start-up: the eight one-shot pulse timers, each with its first interval.
    void createPulseTimers();
    void setPulseTimerInterval(int output, int32_t milliseconds);
    IntervalTimer* pulseTimer(int output) const;

    // Caller holds mutLocks (not mutCard) and is not the window's thread. Returns false, and
    // changes nothing, when the output's group is already held (the window moved the output into
    // a held group after the caller's checks).
    bool turnTimerOn(int32_t iOutBit, int32_t iInNr, int32_t iUseTime);
    // Only an output that a trigger owns releases its group lock and gives its group's controls
    // back; an idle output only goes to its rest level.
    void turnTimerOff(int32_t iOutBit);
    // Sets only the output's line to its rest level (an idle output whose group another output
    // holds); caller holds mutLocks.
    void updateIdleLine(int32_t iOutBit);

    void tmrBitTimerElapsed(IntervalTimer& sender, uint64_t generation);
    void TestThread(intptr_t lpvParam);

    // Request number in, result code out: 0..7 done, -1 not a command, -2 busy, -3 clash,
    // -4 the board is not connected (nothing switched).
    int32_t doCommand(int32_t number);
    static constexpr int32_t kBoardAway = -4;
    // True when no two outputs of trigger iInNr share an interlock group.
    static bool valXbar(const ServerState& state, int32_t iInNr);

    // Window actions handed to short-lived threads, so the window's thread never waits for
    // mutLocks: a Test click, an inversion change, a timer-mode change.
    void startTest(int32_t output);
    void applyInversion(int32_t output);
    void releaseTrigger(int32_t trigger);

    // The operator picks an interlock group for an output. Decided under mutConfig only, so the
    // window's thread never waits for mutLocks. An output that is on keeps its group (moving it
    // would lose its group lock): the engine may take the lock just before the window disables
    // the output's group box.
    enum class GroupChoice { Kept, Free, Held };
    GroupChoice chooseGroup(int32_t output, int32_t group);
    // Waits until every short-lived thread has finished (tests, orderly teardown).
    void waitForShortLivedThreads();

private:
    int32_t switchTriggerOn(int32_t trigger);
    int32_t groupOf(int32_t output) const;
    // Under mutConfig: frees the output and the group lock it took; false when it held none.
    bool releaseOwnership(int32_t output);
    bool lineLevelWhenOn(int32_t output) const;
    void writeLine(int32_t output, bool level, bool isSwitchOn);

    ServerState& state_;
    TimerService& timers_;
    WindowLink& window_;
    std::array<std::unique_ptr<IntervalTimer>, 8> tmrBitTime_;
    // By output, under mutConfig: the group whose lock the output took at its switch-on.
    std::array<int32_t, kOutputs> heldGroups_{};
    // By output: how often it has been switched on; written under mutLocks and mutConfig.
    std::array<uint64_t, kOutputs> switchOns_{};
    ShortLivedThreads helpers_;
};

}  // namespace quarn
