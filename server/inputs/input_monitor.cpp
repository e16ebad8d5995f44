#include "inputs/input_monitor.h"

#include "board/card.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace quarn {

using qnsrv::g_card;
using qnsrv::qn;

Readings currentReadings()
{
    return Readings{g_card.digIns.load(), g_card.counter1.load(), g_card.counter2.load(),
                    g_card.anaIn1.load(), g_card.anaIn2.load()};
}

namespace {

// How long a counter reset is left to act on the board before any other exchange.
constexpr auto kResetSettleTime = std::chrono::milliseconds(100);

bool sameReadings(const Readings& a, const Readings& b)
{
    return a.digs == b.digs && a.ctr1 == b.ctr1 && a.ctr2 == b.ctr2 && a.ana1 == b.ana1 && a.ana2 == b.ana2;
}

}  // namespace

InputMonitor::InputMonitor(ServerState& state, TimerService& timers, WindowLink& window)
    : state_(state), window_(window),
      tmrDoInputs_(std::make_unique<IntervalTimer>(
          timers, true, [this](IntervalTimer&, uint64_t) { tmrDoInputsElapsed(); }))
{
}

InputMonitor::~InputMonitor()
{
    tmrDoInputs_.reset();
}

void InputMonitor::startPolling()
{
    tmrDoInputs_->setInterval(state_.g_InputPollTime);
    tmrDoInputs_->start();
}

void InputMonitor::tmrDoInputsElapsed()
{
    Readings readings{};
    bool changed = false;
    bool failed = false;
    {
        std::lock_guard card(state_.mutCard);
        const Readings before = currentReadings();
        if (qn::QN_Read() != 0) {
            withdrawInputFile();
            failed = true;
        }
        if (!failed) {
            readings = currentReadings();
            changed = !sameReadings(before, readings);
        }
    }
    if (pollWatch_)
        pollWatch_(failed ? nullptr : &readings);
    if (failed)
        return;
    if (changed)
        state_.changes.notify();
    // mutCard is released before waiting for the window, whose own handlers take it.
    window_.InputLights(readings.digs, readings.ctr1, readings.ctr2, readings.ana1, readings.ana2);
    writeInputFile(readings);
}

void InputMonitor::resetCounter(int counter, const std::function<void(const Readings&)>& showOnWindow)
{
    bool written = false;
    {
        std::lock_guard card(state_.mutCard);
        written = resetCounterLocked(counter, false);
        const Readings readings = currentReadings();
        if (showOnWindow)
            showOnWindow(readings);
        writeInputFile(readings);
        // Gives the board time to act on the reset before any other exchange.
        std::this_thread::sleep_for(kResetSettleTime);
    }
    state_.commands.record("reset " + std::to_string(counter), written ? "done" : "board not connected",
                           windowSource());
}

bool InputMonitor::resetCounterLocked(int counter, bool onlyWhileConnected)
{
    if (onlyWhileConnected && !state_.board.connected())
        return false;
    auto& value = counter == 1 ? g_card.counter1 : g_card.counter2;
    const int32_t before = value;
    value = 0;
    const bool written = qn::QN_Write(counter == 1 ? 3 : 4) == 0;
    if (!written && onlyWhileConnected)
        value = before;
    state_.changes.notify();
    return written;
}

void InputMonitor::setAnalogOutput(int output, int32_t value)
{
    bool written = false;
    {
        std::lock_guard card(state_.mutCard);
        written = setAnalogOutputLocked(output, value, false);
    }
    // The value is kept either way: a board that comes back gets it.
    state_.commands.record("analog " + std::to_string(output) + " " + std::to_string(value),
                           written ? "done" : "board not connected, kept for its return", windowSource());
}

// The stored value (what the settings save) and the card's change together, under mutCard, so
// that a client's value and the operator's cannot end up one in each.
bool InputMonitor::setAnalogOutputLocked(int output, int32_t value, bool onlyWhileConnected)
{
    if (onlyWhileConnected && !state_.board.connected())
        return false;
    const int index = output == 1 ? 0 : 1;
    auto& cardValue = index == 0 ? g_card.anaOut1 : g_card.anaOut2;
    const int16_t storedBefore = state_.g_anaOuts[index];
    const auto cardBefore = cardValue.load();
    state_.g_anaOuts[index] = static_cast<int16_t>(value);
    cardValue = value;
    const bool written = qn::QN_Write(5) == 0;
    if (!written && onlyWhileConnected) {
        state_.g_anaOuts[index] = storedBefore;
        cardValue = cardBefore;
    }
    state_.changes.notify();
    return written;
}

bool InputMonitor::clientResetsCounter(int counter)
{
    Readings readings{};
    {
        std::lock_guard card(state_.mutCard);
        if (!resetCounterLocked(counter, true))
            return false;
        readings = currentReadings();
        writeInputFile(readings);
        std::this_thread::sleep_for(kResetSettleTime);
    }
    // mutCard is released before waiting for the window, whose own handlers take it.
    window_.InputLights(readings.digs, readings.ctr1, readings.ctr2, readings.ana1, readings.ana2);
    return true;
}

bool InputMonitor::clientSetsAnalogOutput(int output, int32_t value)
{
    {
        std::lock_guard card(state_.mutCard);
        if (!setAnalogOutputLocked(output, value, true))
            return false;
    }
    window_.AnalogOutput(output);
    return true;
}

void InputMonitor::writeInputFile(const Readings& readings)
{
    // Old readings must never pass for current ones: while the board is away there is no file.
    if (!state_.board.connected())
        return;
    const SaveResult result = logWriter(state_, readings);
    withdrawn_ = false;
    std::string text;
    {
        std::lock_guard lock(writeFailureMutex_);
        if (result.ok) {
            lastWriteFailure_.clear();
            return;
        }
        if (result.error == lastWriteFailure_)
            return;
        lastWriteFailure_ = result.error;
        text = "The input file cannot be written: " + result.error;
    }
    try {
        if (reportWriteFailure_)
            reportWriteFailure_(text);
        else
            std::fprintf(stderr, "quarn: %s\n", text.c_str());
    } catch (...) {
        // A report that cannot be delivered must not stop the poll.
    }
}

void InputMonitor::withdrawInputFile()
{
    if (state_.board.connected() || withdrawn_.exchange(true))
        return;
    removeInputFile(state_);
}

void InputMonitor::setWriteFailureReport(std::function<void(const std::string&)> report)
{
    reportWriteFailure_ = std::move(report);
}

void InputMonitor::setPollTime(int32_t milliseconds)
{
    state_.g_InputPollTime = milliseconds;
    tmrDoInputs_->setInterval(milliseconds);
    state_.changes.notify();
}

}  // namespace quarn
