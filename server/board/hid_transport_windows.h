#pragma once
// Reaches a real K8055 board on Windows, where the HID class driver serves it: its interface is
// found among the HID device interfaces (SetupDi) by vendor 0x10CF and product 0x5500 + the jumper
// address (HidD_GetAttributes), and opened without sharing, so one server holds it. Reports are
// 9 bytes, report id 0 first, written and read with WriteFile and ReadFile.

#include "board/card.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

namespace qnsrv {

// One opened HID interface (or anything else that takes and gives one report per write and read,
// as a message pipe in tests). Owns the handle, which was opened for overlapped I/O.
class HidBoardDevice : public BoardDevice {
public:
    // Bound of a write, and of the wait for a fresh input report.
    static constexpr DWORD kReportWaitMs = 2000;

    HidBoardDevice(HANDLE handle, std::string where);
    ~HidBoardDevice() override;
    HidBoardDevice(const HidBoardDevice&) = delete;
    HidBoardDevice& operator=(const HidBoardDevice&) = delete;

    bool writeReport(const Report& report) override;
    // The driver keeps the reports the board sent while nobody read; they are dropped, and the
    // next one, sent after this call began, is returned. Fails when none comes in time.
    bool readReport(Report& report) override;
    // The handle as a 32-bit value (kernel handles fit in 32 bits), for the crash switch-off.
    int descriptor() const override;
    std::string describe() const override { return where_; }

private:
    // Bytes transferred, or -1 on error or time-out (the transfer is then cancelled).
    long transfer(bool write, void* data, DWORD length, DWORD timeoutMs);

    HANDLE handle_;
    HANDLE done_;
    const std::string where_;
    std::mutex mutex_;
};

class HidTransport : public BoardTransport {
public:
    static constexpr USHORT kVendorId = 0x10CF;
    static constexpr USHORT kProductIdBase = 0x5500;

    std::unique_ptr<BoardDevice> open(int address) override;
    std::unique_ptr<BoardDevice> openOrExplain(int address, std::string& problem) override;
    bool heldByAnother(int address) override;
};

// How many HID interfaces the system lists (boards or not), or -1 when it cannot list them; for
// the log of a search that found no board.
int countHidInterfaces();

}  // namespace qnsrv
