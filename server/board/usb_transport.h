#pragma once
// Reaches a real K8055 board through its USB device itself (usbfs, with libusb): vendor 0x10CF,
// product 0x5500 + the jumper address, one interface with an interrupt IN and an interrupt OUT
// endpoint carrying 8-byte reports without a report id. The kernel's HID core leaves these ids
// alone, so no hidraw node ever exists for a board; whatever kernel driver holds the interface is
// detached while the server has the board and given back when it lets the board go.

#include "board/card.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qnsrv {

// The interrupt transfers a board needs, so that tests can stand in for a device.
class UsbIo {
public:
    virtual ~UsbIo() = default;
    // One input report: bytes received (up to `length`), 0 when no report came within
    // timeoutMs, -1 on error.
    virtual int readIn(uint8_t* data, size_t length, unsigned timeoutMs) = 0;
    // Bytes sent, or -1 on error or time-out.
    virtual int writeOut(const uint8_t* data, size_t length, unsigned timeoutMs) = 0;
};

// The board's own usbfs node (/dev/bus/usb/BBB/DDD), opened by the server and held with an
// exclusive flock while the object lives: one server per board. Only users allowed to use the
// board can open the node, so no other user can hold the board away from the server.
class UsbBoardNode {
public:
    // Null when the node cannot be opened for reading and writing or another holder has it;
    // `problem` then says why, and stays empty when the node is gone (the board was unplugged).
    static std::unique_ptr<UsbBoardNode> acquire(const std::string& nodePath, std::string& problem);

    ~UsbBoardNode();
    UsbBoardNode(const UsbBoardNode&) = delete;
    UsbBoardNode& operator=(const UsbBoardNode&) = delete;

    int descriptor() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    UsbBoardNode(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

class UsbBoardDevice : public BoardDevice {
public:
    // How long a read waits for the report the board had ready before it was asked...
    static constexpr unsigned kWaitingReportMs = 500;
    // ...and for the fresh one after it; also the bound of a write.
    static constexpr unsigned kReportWaitMs = 2000;

    // `node` (may be null) is released only after the device is closed. `outEndpoint` is the
    // interrupt OUT endpoint's address, for the crash switch-off's single call on the node.
    UsbBoardDevice(std::unique_ptr<UsbIo> io, std::unique_ptr<UsbBoardNode> node = nullptr, int outEndpoint = -1,
                   std::string where = {});
    ~UsbBoardDevice() override;

    // One output report per write: the 8 bytes after the report id.
    bool writeReport(const Report& report) override;
    // The board answers every poll of its IN endpoint with the report it prepared after the last
    // one was taken; between reads nobody polls, so that report is as old as the pause. A read
    // takes it and returns the next one, prepared just now. Fails when neither comes.
    bool readReport(Report& report) override;
    // The locked usbfs node's descriptor, or -1 without a node.
    int descriptor() const override;
    int usbOutEndpoint() const override { return descriptor() >= 0 ? outEndpoint_ : -1; }
    std::string describe() const override { return where_; }

private:
    std::unique_ptr<UsbBoardNode> node_;  // declared first: destroyed after the device
    std::unique_ptr<UsbIo> io_;
    const int outEndpoint_;
    const std::string where_;
    std::mutex mutex_;
};

// A USB device as sysfs lists it.
struct UsbDeviceEntry {
    std::string name;  // e.g. "1-1.2"
    int bus = 0;
    int device = 0;
    std::string number;  // the node's "major:minor"
};

// The devices under `sysfsDevices` (normally /sys/bus/usb/devices) with the vendor and product
// id, in name order.
std::vector<UsbDeviceEntry> findUsbDevices(const std::string& sysfsDevices, uint16_t vendorId, uint16_t productId);

class UsbTransport : public BoardTransport {
public:
    static constexpr uint16_t kVendorId = 0x10CF;
    static constexpr uint16_t kProductIdBase = 0x5500;

    // The folders are the system's unless a test points them elsewhere. Where udev keeps its
    // database (`udevRoot`/data exists), a board udev has not finished setting up (its node may
    // not have its group yet) counts as not there yet, so that a board plugged in is not first
    // reported as unusable for a moment.
    explicit UsbTransport(std::string sysfsDevices = "/sys/bus/usb/devices", std::string usbfsRoot = "/dev/bus/usb",
                          std::string udevRoot = "/run/udev");

    // Takes the first USB device with the address's vendor and product id.
    std::unique_ptr<BoardDevice> open(int address) override;
    std::unique_ptr<BoardDevice> openOrExplain(int address, std::string& problem) override;

    // usbfsRoot/BBB/DDD.
    static std::string nodePath(const std::string& usbfsRoot, int bus, int device);

private:
    bool setUp(const UsbDeviceEntry& entry) const;

    std::string sysfsDevices_;
    std::string usbfsRoot_;
    std::string udevRoot_;
};

}  // namespace qnsrv
