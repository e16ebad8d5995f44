#pragma once
// Reaches a real K8055 board through hidapi: vendor 0x10CF, product 0x5500 + the jumper address.

#include "board/card.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qnsrv {

// The two HID calls a board needs, so that tests can stand in for a device.
class HidIo {
public:
    virtual ~HidIo() = default;
    // As hid_read_timeout: bytes read, 0 when no report came within timeoutMs (-1 waits without
    // limit), -1 on error. An unnumbered report arrives without its report id.
    virtual int read(uint8_t* data, size_t length, int timeoutMs) = 0;
    // As hid_write: data[0] is the report id; bytes written, or -1 on error.
    virtual int write(const uint8_t* data, size_t length) = 0;
};

// Exclusive use of one board: an flock on the board's hidraw device node itself, held while the
// object lives. Only users allowed to use the board can open the node, so no other user can hold
// the board away from the server.
class BoardNodeLock {
public:
    // Null when the node cannot be opened for reading and writing or another holder has it.
    static std::unique_ptr<BoardNodeLock> acquire(const std::string& nodePath);

    ~BoardNodeLock();
    BoardNodeLock(const BoardNodeLock&) = delete;
    BoardNodeLock& operator=(const BoardNodeLock&) = delete;

    // The node, open for writing: one write sends one output report to the board.
    int descriptor() const { return fd_; }

private:
    explicit BoardNodeLock(int fd) : fd_(fd) {}
    int fd_;
};

class HidBoardDevice : public BoardDevice {
public:
    // How long a read waits for a report when none is queued.
    static constexpr int kReportWaitMs = 2000;

    // `lock` (may be null) is released only after the device is closed.
    explicit HidBoardDevice(std::unique_ptr<HidIo> io, std::unique_ptr<BoardNodeLock> lock = nullptr);

    bool writeReport(const Report& report) override;
    // The board sends input reports all the time and the HID layer queues dozens of them, so the
    // oldest queued report is stale: this returns the newest one, and waits for the next report
    // only when none is queued.
    bool readReport(Report& report) override;
    // The locked device node's descriptor, or -1 without a lock.
    int descriptor() const override;

private:
    std::unique_ptr<BoardNodeLock> lock_;  // declared first: destroyed after the device
    std::unique_ptr<HidIo> io_;
    std::mutex mutex_;
};

class HidapiTransport : public BoardTransport {
public:
    static constexpr uint16_t kVendorId = 0x10CF;
    static constexpr uint16_t kProductIdBase = 0x5500;

    // Takes the first HID device with the address's vendor and product id; null when there is
    // none, its node is locked by another holder, or it cannot be opened.
    std::unique_ptr<BoardDevice> open(int address) override;
    // The device is there and another holder has its node locked.
    bool heldByAnother(int address) override;
};

}  // namespace qnsrv
