/*
 * Simulates the board in memory behind the device interface that real hardware also uses. Opening
 * an address claims its slot and hands out a device that passes reports straight to the shared
 * board, which applies commands to its outputs and counters or packs its inputs into a report. The
 * setters and the plug state play the outside world. One mutex per board guards its state, while a
 * separate atomic flag per slot admits one connection.
 */
#include "board/virtual_board.h"

#include <atomic>

namespace qnsrv {

namespace {

constexpr uint8_t kCommandSetOutputs = 5;
constexpr uint8_t kCommandResetCounter1 = 3;
constexpr uint8_t kCommandResetCounter2 = 4;

// One open connection to a virtual board; gives the board back when destroyed.
class VirtualDevice : public BoardDevice {
public:
    VirtualDevice(std::shared_ptr<VirtualBoard> board, std::shared_ptr<std::atomic<bool>> connected)
        : board_(std::move(board)), connected_(std::move(connected))
    {
    }

    ~VirtualDevice() override { connected_->store(false); }

    bool writeReport(const Report& report) override { return board_->applyOutputReport(report); }
    bool readReport(Report& report) override { return board_->readInputReport(report); }

private:
    std::shared_ptr<VirtualBoard> board_;
    std::shared_ptr<std::atomic<bool>> connected_;
};

}  // namespace

bool VirtualBoard::applyOutputReport(const Report& report)
{
    std::lock_guard lock(mutex_);
    if (!plugged_)
        return false;
    // Byte 0 is the report id, so the command is byte 1: {0, 5, 0x81, 255, 0, ...} sets digOuts_
    // to 0x81, anaOut1_ to 255 and anaOut2_ to 0.
    switch (report[1]) {
    case kCommandSetOutputs:
        digOuts_ = report[2];
        anaOut1_ = report[3];
        anaOut2_ = report[4];
        break;
    case kCommandResetCounter1:
        inputs_.counter1 = 0;
        break;
    case kCommandResetCounter2:
        inputs_.counter2 = 0;
        break;
    default:
        // Commands 1 and 2 (and anything else) are taken without effect.
        break;
    }
    // Commands without effect are recorded too; a report refused while unplugged is not.
    trace_.push_back(TracedReport{std::chrono::steady_clock::now(), report});
    // The mutex is held and not recursive, so an observer must not call back into this board. Its
    // reference points into trace_ and is good for the call alone.
    if (observer_)
        observer_(trace_.back());
    return true;
}

bool VirtualBoard::readInputReport(Report& report)
{
    std::lock_guard lock(mutex_);
    if (!plugged_)
        return false;
    // Counters go low byte first: 300 is sent as 44, then 1.
    report = Report{0,
                    inputs_.digIns,
                    0,
                    inputs_.anaIn1,
                    inputs_.anaIn2,
                    static_cast<uint8_t>(inputs_.counter1 & 0xFF),
                    static_cast<uint8_t>(inputs_.counter1 >> 8),
                    static_cast<uint8_t>(inputs_.counter2 & 0xFF),
                    static_cast<uint8_t>(inputs_.counter2 >> 8)};
    return true;
}

void VirtualBoard::setInputs(const BoardInputs& inputs)
{
    std::lock_guard lock(mutex_);
    inputs_ = inputs;
}

void VirtualBoard::unplug()
{
    std::lock_guard lock(mutex_);
    plugged_ = false;
}

void VirtualBoard::plug()
{
    std::lock_guard lock(mutex_);
    // A device opened before the unplug works again from here, since it shares this board.
    plugged_ = true;
    digOuts_ = 0;
    anaOut1_ = 0;
    anaOut2_ = 0;
    inputs_.counter1 = 0;
    inputs_.counter2 = 0;
}

bool VirtualBoard::plugged() const
{
    std::lock_guard lock(mutex_);
    return plugged_;
}

uint8_t VirtualBoard::digitalOutputs() const
{
    std::lock_guard lock(mutex_);
    return digOuts_;
}

uint8_t VirtualBoard::analogOutput1() const
{
    std::lock_guard lock(mutex_);
    return anaOut1_;
}

uint8_t VirtualBoard::analogOutput2() const
{
    std::lock_guard lock(mutex_);
    return anaOut2_;
}

BoardInputs VirtualBoard::inputs() const
{
    std::lock_guard lock(mutex_);
    return inputs_;
}

std::vector<TracedReport> VirtualBoard::trace() const
{
    std::lock_guard lock(mutex_);
    return trace_;
}

void VirtualBoard::clearTrace()
{
    std::lock_guard lock(mutex_);
    trace_.clear();
}

void VirtualBoard::onOutputReport(std::function<void(const TracedReport&)> observer)
{
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

struct VirtualTransport::Slot {
    std::shared_ptr<VirtualBoard> board = std::make_shared<VirtualBoard>();
    std::atomic<bool> connected{false};
};

VirtualTransport::VirtualTransport(const std::vector<int>& addresses)
{
    // A repeated address keeps its first slot, as emplace does not replace.
    for (int address : addresses)
        slots_.emplace(address, std::make_shared<Slot>());
}

std::unique_ptr<BoardDevice> VirtualTransport::open(int address)
{
    auto found = slots_.find(address);
    if (found == slots_.end())
        return nullptr;
    const std::shared_ptr<Slot>& slot = found->second;
    if (!slot->board->plugged())
        return nullptr;
    bool expected = false;
    // Tests and claims in one atomic step, so of two threads opening at once just one gets the
    // board; the device's destructor clears the flag.
    if (!slot->connected.compare_exchange_strong(expected, true))
        return nullptr;
    // The device keeps the slot alive through its flag, so it may outlive the transport.
    std::shared_ptr<std::atomic<bool>> connected(slot, &slot->connected);
    return std::make_unique<VirtualDevice>(slot->board, std::move(connected));
}

std::shared_ptr<VirtualBoard> VirtualTransport::board(int address) const
{
    auto found = slots_.find(address);
    return found == slots_.end() ? nullptr : found->second->board;
}

}  // namespace qnsrv
