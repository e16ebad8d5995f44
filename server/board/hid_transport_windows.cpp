/*
 * Finds a board by probing the present HID interfaces for its vendor and product id, then opens
 * the match for overlapped I/O. Reports go through one transfer function, which makes an
 * overlapped read or write behave as a blocking call with a time limit. Reads and writes share one
 * event, so the device's mutex lets a single transfer run at a time. An open that gives no board
 * leaves the problem text empty when the board is gone and fills it when the board is there but
 * cannot be used.
 */
#include "board/hid_transport_windows.h"

#include "platform/windows_support.h"

#include <setupapi.h>
// mingw's hidsdi.h declares the functions without C linkage.
extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <vector>

namespace qnsrv {

namespace {

// Every present HID interface's device path.
std::vector<std::wstring> hidInterfacePaths(bool& listed)
{
    std::vector<std::wstring> paths;
    GUID hidClass{};
    ::HidD_GetHidGuid(&hidClass);
    const HDEVINFO set = ::SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // Tells a failed listing from an empty one, which countHidInterfaces reports as -1 and 0;
    // boardPath treats both as no board.
    listed = set != INVALID_HANDLE_VALUE;
    if (!listed)
        return paths;
    SP_DEVICE_INTERFACE_DATA entry{};
    entry.cbSize = sizeof entry;
    for (DWORD index = 0; ::SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &entry); ++index) {
        // Asked twice: the call without a buffer only gives the size that this entry needs, and
        // the second call fills a buffer of that size.
        DWORD size = 0;
        ::SetupDiGetDeviceInterfaceDetailW(set, &entry, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::vector<unsigned char> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // The size of the fixed structure, not of the buffer with the path behind it; the call
        // refuses another value.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (::SetupDiGetDeviceInterfaceDetailW(set, &entry, detail, size, nullptr, nullptr))
            paths.emplace_back(detail->DevicePath);
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// The interface path of the board at `address`, or "" when none is listed. Asking for the ids
// needs no access to the device, so a board another program holds is still found.
std::wstring boardPath(int address)
{
    bool listed = false;
    for (const std::wstring& path : hidInterfacePaths(listed)) {
        const HANDLE probe = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE)
            continue;
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        // The jumper address is part of the product id: address 3 is matched by 0x5503.
        const bool ours = ::HidD_GetAttributes(probe, &attributes) && attributes.VendorID == HidTransport::kVendorId &&
                          attributes.ProductID == HidTransport::kProductIdBase + address;
        ::CloseHandle(probe);
        if (ours)
            return path;
    }
    return {};
}

}  // namespace

// The event is manual-reset and starts unsignalled; it stays set once a transfer ends, so transfer
// resets it before each start.
HidBoardDevice::HidBoardDevice(HANDLE handle, std::string where)
    : handle_(handle), done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), where_(std::move(where))
{
}

HidBoardDevice::~HidBoardDevice()
{
    ::CloseHandle(handle_);
    ::CloseHandle(done_);
}

long HidBoardDevice::transfer(bool write, void* data, DWORD length, DWORD timeoutMs)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = done_;
    ::ResetEvent(done_);
    const BOOL started = write ? ::WriteFile(handle_, data, length, nullptr, &overlapped)
                               : ::ReadFile(handle_, data, length, nullptr, &overlapped);
    // ERROR_IO_PENDING means that the transfer is under way. One that finished at once has set the
    // event too, so both cases go on to the same wait.
    if (!started && ::GetLastError() != ERROR_IO_PENDING)
        return -1;
    // The driver may still use the buffer and the overlapped record, which live on the stack, so
    // returning right after a time-out would let it write into dead memory. CancelIoEx only asks
    // for the end; the waiting GetOverlappedResult sees it happen. A transfer that completes in
    // between still counts as failed.
    if (::WaitForSingleObject(done_, timeoutMs) != WAIT_OBJECT_0) {
        ::CancelIoEx(handle_, &overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(handle_, &overlapped, &ignored, TRUE);  // the buffer is ours again
        return -1;
    }
    DWORD done = 0;
    if (!::GetOverlappedResult(handle_, &overlapped, &done, FALSE))
        return -1;
    return static_cast<long>(done);
}

bool HidBoardDevice::writeReport(const Report& report)
{
    std::lock_guard lock(mutex_);
    // transfer takes a writable buffer because it serves reads as well, hence the copy.
    Report copy = report;
    return transfer(true, copy.data(), static_cast<DWORD>(copy.size()), kReportWaitMs) ==
           static_cast<long>(copy.size());
}

bool HidBoardDevice::readReport(Report& report)
{
    std::lock_guard lock(mutex_);
    // Only a HID interface has such a queue; on anything else there is nothing to drop.
    ::HidD_FlushQueue(handle_);
    // Room for a report id and 64 data bytes. At most the first 9 are kept, and a shorter report
    // leaves the remaining bytes 0.
    unsigned char buffer[65] = {};
    const long got = transfer(false, buffer, sizeof buffer, kReportWaitMs);
    if (got <= 0)
        return false;
    report = Report{};
    // Report id first, as the driver delivers it.
    std::copy_n(buffer, std::min<size_t>(static_cast<size_t>(got), report.size()), report.begin());
    report[0] = 0;
    return true;
}

int HidBoardDevice::descriptor() const
{
    return HandleToLong(handle_);
}

std::unique_ptr<BoardDevice> HidTransport::open(int address)
{
    std::string problem;
    return openOrExplain(address, problem);
}

std::unique_ptr<BoardDevice> HidTransport::openOrExplain(int address, std::string& problem)
{
    problem.clear();
    if (address < 0 || address > 9)
        return nullptr;
    const std::wstring path = boardPath(address);
    if (path.empty())
        return nullptr;
    // No sharing: while the server has the board, nobody else opens it.
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Read before another call can change it. Not found or not connected means the board went
        // away between the search and the open, so the problem stays empty, as for no board.
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION)
            problem = "in use by another program";
        else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_DEVICE_NOT_CONNECTED)
            problem = quarn::windows::errorText(error);
        return nullptr;
    }
    return std::make_unique<HidBoardDevice>(handle, "HID " + quarn::windows::narrow(path));
}

bool HidTransport::heldByAnother(int address)
{
    // When the open succeeds, the temporary device closes again at the end of the return
    // statement. The comparison depends on the exact text that openOrExplain sets.
    std::string problem;
    return !openOrExplain(address, problem) && problem == "in use by another program";
}

int countHidInterfaces()
{
    bool listed = false;
    const auto paths = hidInterfacePaths(listed);
    return listed ? static_cast<int>(paths.size()) : -1;
}

}  // namespace qnsrv
