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
    {
        std::lock_guard card(state_.mutCard);
        const Readings before = currentReadings();
        if (qn::QN_Read() != 0) {
            withdrawInputFile();
            return;
        }
        readings = currentReadings();
        changed = !sameReadings(before, readings);
    }
    if (changed)
        state_.changes.notify();
    // mutCard is released before waiting for the window, whose own handlers take it.
    window_.InputLights(readings.digs, readings.ctr1, readings.ctr2, readings.ana1, readings.ana2);
    writeInputFile(readings);
}

void InputMonitor::resetCounter(int counter, const std::function<void(const Readings&)>& showOnWindow)
{
    std::lock_guard card(state_.mutCard);
    if (counter == 1) {
        g_card.counter1 = 0;
        qn::QN_Write(3);
    } else {
        g_card.counter2 = 0;
        qn::QN_Write(4);
    }
    const Readings readings = currentReadings();
    state_.changes.notify();
    if (showOnWindow)
        showOnWindow(readings);
    writeInputFile(readings);
    // Gives the board time to act on the reset before any other exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void InputMonitor::setAnalogOutput(int output, int32_t value)
{
    const int index = output == 1 ? 0 : 1;
    state_.g_anaOuts[index] = static_cast<int16_t>(value);
    std::lock_guard card(state_.mutCard);
    (index == 0 ? g_card.anaOut1 : g_card.anaOut2) = value;
    qn::QN_Write(5);
    state_.changes.notify();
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
