#include "engine/output_engine.h"

#include "board/card.h"

#include <string>

namespace quarn {

using qnsrv::g_card;
using qnsrv::qn;

OutputEngine::OutputEngine(ServerState& state, TimerService& timers, WindowLink& window)
    : state_(state), timers_(timers), window_(window)
{
}

OutputEngine::~OutputEngine()
{
    helpers_.waitIdle();
    // Every callback must be over before any timer goes: a callback looks at all eight.
    for (auto& timer : tmrBitTime_) {
        if (timer)
            timer->stopAndDrain();
    }
    for (auto& timer : tmrBitTime_)
        timer.reset();
}

void OutputEngine::createPulseTimers()
{
    for (auto& timer : tmrBitTime_) {
        timer = std::make_unique<IntervalTimer>(
            timers_, false,
            [this](IntervalTimer& sender, uint64_t generation) {
                tmrBitTimerElapsed(sender, generation);
            });
    }
}

void OutputEngine::setPulseTimerInterval(int output, int32_t milliseconds)
{
    if (output >= 0 && output < kOutputs && tmrBitTime_[output])
        tmrBitTime_[output]->setInterval(milliseconds);
}

IntervalTimer* OutputEngine::pulseTimer(int output) const
{
    return (output >= 0 && output < kOutputs) ? tmrBitTime_[output].get() : nullptr;
}

// Groups are 0..7 by construction (the settings are clamped at load); the mask keeps a stray
// value from ever indexing outside the lock table.
int32_t OutputEngine::groupOf(int32_t output) const
{
    return state_.g_groups[output] & 7;
}

bool OutputEngine::lineLevelWhenOn(int32_t output) const
{
    return state_.g_inverts[output] == 0;
}

// Sets or clears one line in the output image and sends it. Once shut-down has begun, no line
// is ever set again: the final all-off report must stay the last word, and nothing would switch
// the line off after the server has gone.
void OutputEngine::writeLine(int32_t output, bool level, bool isSwitchOn)
{
    std::lock_guard card(state_.mutCard);
    const auto bit = static_cast<uint8_t>(1u << output);
    const bool killed = state_.g_kill;
    uint8_t image = g_card.digOuts;
    if (!level)
        image &= static_cast<uint8_t>(~bit);
    else if (!killed)
        image |= bit;
    else if (isSwitchOn)
        image &= static_cast<uint8_t>(~bit);
    g_card.digOuts = image;
    qn::QN_Write(5);
    state_.changes.notify();
}

bool OutputEngine::turnTimerOn(int32_t iOutBit, int32_t iInNr, int32_t iUseTime)
{
    const int32_t o = iOutBit;
    {
        std::lock_guard config(state_.mutConfig);
        const int32_t group = groupOf(o);
        if (state_.g_locker[group] == 1)
            return false;
        state_.g_locker[group] = 1;
        state_.g_outOwners[o] = iInNr;
        heldGroups_[o] = group;
        ++switchOns_[o];
    }
    // The lamp says whether the output is switched on, whatever its line level (inverted or not).
    if (window_.Dsabs(o))
        window_.Lights(o);
    writeLine(o, lineLevelWhenOn(o), true);

    IntervalTimer* timer = tmrBitTime_[o].get();
    if (iUseTime == 0 || !timer)
        return true;
    timer->setInterval(iUseTime == 1 ? state_.g_outTimes[o].load() : state_.g_inTimes[iInNr].load());
    timer->start();
    return true;
}

void OutputEngine::turnTimerOff(int32_t iOutBit)
{
    const int32_t o = iOutBit;
    // A pulse still pending must never act on this output or its group later.
    if (IntervalTimer* timer = tmrBitTime_[o].get())
        timer->stop();

    writeLine(o, !lineLevelWhenOn(o), false);
    const bool released = releaseOwnership(o);

    if (window_.Lights(o + 10) && released)
        window_.Enbls(o);
}

// An idle output holds no lock: its group box may change at any moment, so the group it has now
// may be held by another output, whose lock and controls must stay as they are.
bool OutputEngine::releaseOwnership(int32_t output)
{
    std::lock_guard config(state_.mutConfig);
    if (state_.g_outOwners[output] == -1)
        return false;
    state_.g_outOwners[output] = -1;
    state_.g_locker[heldGroups_[output]] = 0;
    return true;
}

void OutputEngine::updateIdleLine(int32_t iOutBit)
{
    writeLine(iOutBit, !lineLevelWhenOn(iOutBit), false);
}

void OutputEngine::tmrBitTimerElapsed(IntervalTimer& sender, uint64_t generation)
{
    for (int o = 0; o < kOutputs; ++o) {
        if (tmrBitTime_[o].get() != &sender)
            continue;
        int32_t owner = -1;
        {
            std::lock_guard locks(state_.mutLocks);
            // An expiry that lost the race against a switch-off or a new pulse belongs to a pulse
            // that no longer exists.
            if (!sender.isCurrent(generation) || (owner = state_.g_outOwners[o]) == -1)
                return;
            turnTimerOff(o);
        }
        state_.commands.record("end of the pulse of output " + std::to_string(o + 1) + " (trigger " +
                                   std::to_string(owner + 1) + ")",
                               "done", kTimerSource);
        return;
    }
}

void OutputEngine::TestThread(intptr_t lpvParam)
{
    if (lpvParam < 0 || lpvParam >= kOutputs)
        return;
    const auto i = static_cast<int32_t>(lpvParam);
    int32_t code = i;
    {
        std::lock_guard locks(state_.mutLocks);
        // A test while the board is away would light a lamp for a relay that cannot move.
        if (!state_.board.connected())
            code = kBoardAway;
        else if (state_.g_locker[groupOf(i)] == 1 || !turnTimerOn(i, i, 1))
            code = -2;
    }
    state_.commands.record("test of output " + std::to_string(i + 1), outcomeText(code), windowSource());
}

int32_t OutputEngine::doCommand(int32_t number)
{
    // Ranges checked on the number itself: any int32 arrives here, and number - 1 overflows.
    if (number >= 1 && number <= kTriggers)
        return switchTriggerOn(number - 1);
    if (number < 10 || number >= (kTriggers + 1) * 10)
        return -1;
    const int32_t t = number / 10 - 1;
    std::lock_guard locks(state_.mutLocks);
    if (!state_.board.connected())
        return kBoardAway;
    for (int j = 0; j < kOutputs; ++j) {
        if (state_.g_outOwners[j] == t)
            turnTimerOff(j);
    }
    return t;
}

int32_t OutputEngine::switchTriggerOn(int32_t t)
{
    std::lock_guard locks(state_.mutLocks);
    // A board that is away switches nothing: a command refused now never runs later.
    if (!state_.board.connected())
        return kBoardAway;
    // The trigger's outputs are taken once, together with the checks: a matrix box ticked while
    // the outputs are being switched applies to the next command, not to this one.
    std::array<bool, kOutputs> members{};
    {
        std::lock_guard config(state_.mutConfig);
        if (!valXbar(state_, t))
            return -3;
        for (int m = 0; m < kOutputs; ++m) {
            members[m] = state_.g_xbar[t][m] == 1;
            if (members[m] && state_.g_locker[groupOf(m)] == 1)
                return -2;
        }
    }
    const int32_t mode = state_.g_usetime[t];
    for (int k = 0; k < kOutputs; ++k) {
        if (members[k] && !turnTimerOn(k, t, mode)) {
            // A group changed under the command: undo what it switched, as a refused command
            // leaves everything as it was.
            for (int j = 0; j < k; ++j) {
                if (members[j])
                    turnTimerOff(j);
            }
            return -2;
        }
    }
    // The board left while the outputs were being switched (a failed exchange marks it away at
    // once): nothing may stay switched for a command that is answered as refused.
    if (!state_.board.connected()) {
        for (int k = 0; k < kOutputs; ++k) {
            if (members[k])
                turnTimerOff(k);
        }
        return kBoardAway;
    }
    return t;
}

bool OutputEngine::valXbar(const ServerState& state, int32_t iInNr)
{
    if (iInNr < 0 || iInNr >= kTriggers)
        return true;
    const auto& row = state.g_xbar[iInNr];
    for (int i = 0; i < kOutputs - 1; ++i) {
        if (row[i] != 1)
            continue;
        for (int j = i + 1; j < kOutputs; ++j) {
            if (row[j] == 1 && state.g_groups[i] == state.g_groups[j])
                return false;
        }
    }
    return true;
}

void OutputEngine::startTest(int32_t output)
{
    helpers_.start("Test " + std::to_string(output + 1), [this, output] { TestThread(output); });
}

void OutputEngine::applyInversion(int32_t output)
{
    if (output < 0 || output >= kOutputs)
        return;
    helpers_.start("Invert " + std::to_string(output + 1), [this, output] {
        std::lock_guard locks(state_.mutLocks);
        const bool groupHeldByAnother = state_.g_outOwners[output] == -1 &&
                                        state_.g_locker[groupOf(output)] != 0;
        if (groupHeldByAnother)
            updateIdleLine(output);
        else
            turnTimerOff(output);
    });
}

OutputEngine::GroupChoice OutputEngine::chooseGroup(int32_t output, int32_t group)
{
    std::lock_guard config(state_.mutConfig);
    if (state_.g_outOwners[output] != -1)
        return GroupChoice::Kept;
    state_.g_groups[output] = group;
    state_.changes.notify();
    return state_.g_locker[group] != 0 ? GroupChoice::Held : GroupChoice::Free;
}

// The release runs on a thread of its own, a moment later: it takes off only the outputs that the
// trigger held when the operator changed its mode. A command that switched the trigger on again
// in between (at start-up, loading the settings changes every mode) keeps its outputs.
void OutputEngine::releaseTrigger(int32_t trigger)
{
    if (trigger < 0 || trigger >= kTriggers)
        return;
    std::array<uint64_t, kOutputs> held{};  // the switch-on each output was in; 0: not the trigger's
    {
        std::lock_guard config(state_.mutConfig);
        for (int o = 0; o < kOutputs; ++o)
            held[o] = state_.g_outOwners[o] == trigger ? switchOns_[o] : 0;
    }
    helpers_.start("Release " + std::to_string(trigger + 1), [this, trigger, held] {
        bool released = false;
        {
            std::lock_guard locks(state_.mutLocks);
            for (int o = 0; o < kOutputs; ++o) {
                if (held[o] != 0 && state_.g_outOwners[o] == trigger && switchOns_[o] == held[o]) {
                    turnTimerOff(o);
                    released = true;
                }
            }
        }
        // A mode change that found nothing held switched nothing: no command to record.
        if (released)
            state_.commands.record("release of trigger " + std::to_string(trigger + 1), "done", windowSource());
    });
}

void OutputEngine::waitForShortLivedThreads()
{
    helpers_.waitIdle();
}

}  // namespace quarn
