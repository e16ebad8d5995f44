#pragma once
// The virtual K8055 board: one model used in-process (quarn --simulate, unit tests) and by the
// k8055sim program. Command 5 takes the digital output byte and both analog outputs; commands 3
// and 4 reset counter 1 and counter 2; commands 1 and 2 are accepted and change nothing. A read
// returns the current inputs as a 9-byte input report.

#include "board/card.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qnsrv {

struct BoardInputs {
    uint8_t digIns = 0;
    uint8_t anaIn1 = 0;
    uint8_t anaIn2 = 0;
    uint16_t counter1 = 0;
    uint16_t counter2 = 0;
};

struct TracedReport {
    std::chrono::steady_clock::time_point when;
    Report bytes;
};

class VirtualBoard {
public:
    // Takes one output report; false once the board is unplugged.
    bool applyOutputReport(const Report& report);
    // The current inputs as an input report; false once the board is unplugged.
    bool readInputReport(Report& report);

    void setInputs(const BoardInputs& inputs);
    void unplug();
    // Back as from a USB reset: every output off, analog outputs 0, counters 0; inputs as set.
    void plug();
    bool plugged() const;

    uint8_t digitalOutputs() const;
    uint8_t analogOutput1() const;
    uint8_t analogOutput2() const;
    BoardInputs inputs() const;
    // Every output report taken so far, with the time it arrived.
    std::vector<TracedReport> trace() const;
    void clearTrace();
    // Called (under the board's lock) for every output report taken.
    void onOutputReport(std::function<void(const TracedReport&)> observer);

private:
    mutable std::mutex mutex_;
    bool plugged_ = true;
    uint8_t digOuts_ = 0;
    uint8_t anaOut1_ = 0;
    uint8_t anaOut2_ = 0;
    BoardInputs inputs_;
    std::vector<TracedReport> trace_;
    std::function<void(const TracedReport&)> observer_;
};

// In-process boards at chosen addresses. A board takes one connection at a time: while it is
// open, a second open of the same address fails.
class VirtualTransport : public BoardTransport {
public:
    explicit VirtualTransport(const std::vector<int>& addresses);
    std::unique_ptr<BoardDevice> open(int address) override;
    // The board at `address`, or null.
    std::shared_ptr<VirtualBoard> board(int address) const;

private:
    struct Slot;
    std::map<int, std::shared_ptr<Slot>> slots_;
};

}  // namespace qnsrv
