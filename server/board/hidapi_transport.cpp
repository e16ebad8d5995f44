/*
 * Opens a board through hidapi after locking its device node, and exchanges reports through the
 * small HidIo interface. The node is opened twice: once by the lock, whose descriptor also serves
 * the crash switch-off, and once by hidapi for the normal reports. A read empties the queue to
 * reach the newest report and waits only if nothing was queued. Input payloads come without a
 * report id while Report starts with one, so they are shifted by one byte.
 */
#include "board/hidapi_transport.h"

#include <hidapi.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace qnsrv {

namespace {

// An input report without its report id; larger reads are cut to this.
constexpr size_t kInputPayload = 8;
// Bounds the draining of the queue, in case reports arrive faster than they are taken.
constexpr int kMaxQueuedReports = 1024;

// Owns the device and closes it when destroyed; a copy would close it a second time, so copying is
// ruled out.
class HidapiIo : public HidIo {
public:
    explicit HidapiIo(hid_device* device) : device_(device) {}
    ~HidapiIo() override { hid_close(device_); }
    HidapiIo(const HidapiIo&) = delete;
    HidapiIo& operator=(const HidapiIo&) = delete;

    int read(uint8_t* data, size_t length, int timeoutMs) override
    {
        return hid_read_timeout(device_, data, length, timeoutMs);
    }

    int write(const uint8_t* data, size_t length) override { return hid_write(device_, data, length); }

private:
    hid_device* device_;
};

bool initHidapi()
{
    // hid_init is not safe to run twice at once.
    static std::once_flag once;
    static bool ready = false;
    // The result is kept: after a failed hid_init there is no second try, and each later open
    // gives null.
    std::call_once(once, [] { ready = hid_init() == 0; });
    return ready;
}

std::string firstDevicePath(uint16_t vendorId, uint16_t productId)
{
    hid_device_info* devices = hid_enumerate(vendorId, productId);
    // Copied before the list that holds it is freed. Empty when no device matches or the match has
    // no path.
    std::string path = devices && devices->path ? devices->path : "";
    hid_free_enumeration(devices);
    return path;
}

Report placeAfterReportId(const uint8_t* payload, int length)
{
    Report report{};
    // Byte 0 stays 0 as the report id, and a full payload of 8 fills bytes 1 to 8; a shorter one
    // leaves the tail 0. The length must not be negative, as the cast would turn it into a huge
    // count.
    std::copy_n(payload, std::min<size_t>(static_cast<size_t>(length), kInputPayload), report.begin() + 1);
    return report;
}

}  // namespace

std::unique_ptr<BoardNodeLock> BoardNodeLock::acquire(const std::string& nodePath)
{
    const int fd = ::open(nodePath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The lock lasts as long
    // as this open node, so the destructor only has to close it; O_CLOEXEC keeps a started program
    // from inheriting it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<BoardNodeLock>(new BoardNodeLock(fd));
}

BoardNodeLock::~BoardNodeLock()
{
    ::close(fd_);
}

HidBoardDevice::HidBoardDevice(std::unique_ptr<HidIo> io, std::unique_ptr<BoardNodeLock> lock)
    : lock_(std::move(lock)), io_(std::move(io))
{
}

bool HidBoardDevice::writeReport(const Report& report)
{
    std::lock_guard lock(mutex_);
    return io_->write(report.data(), report.size()) >= static_cast<int>(report.size());
}

int HidBoardDevice::descriptor() const
{
    return lock_ ? lock_->descriptor() : -1;
}

bool HidBoardDevice::readReport(Report& report)
{
    std::lock_guard lock(mutex_);
    uint8_t buffer[64];
    bool taken = false;
    // A time limit of 0 returns at once, so each pass takes one queued report and overwrites the
    // one before: of three queued, the third is returned. An error on the way fails the read even
    // after a report was taken.
    for (int i = 0; i < kMaxQueuedReports; ++i) {
        int length = io_->read(buffer, sizeof buffer, 0);
        if (length < 0)
            return false;
        if (length == 0)
            break;
        report = placeAfterReportId(buffer, length);
        taken = true;
    }
    if (taken)
        return true;
    // Here a time-out (0) and an error (-1) both fail the read.
    int length = io_->read(buffer, sizeof buffer, kReportWaitMs);
    if (length <= 0)
        return false;
    report = placeAfterReportId(buffer, length);
    return true;
}

std::unique_ptr<BoardDevice> HidapiTransport::open(int address)
{
    if (address < 0 || address > 9 || !initHidapi())
        return nullptr;
    const std::string path = firstDevicePath(kVendorId, static_cast<uint16_t>(kProductIdBase + address));
    if (path.empty())
        return nullptr;
    // Taken before hidapi opens the device; if that open fails, leaving the function releases the
    // lock.
    auto lock = BoardNodeLock::acquire(path);
    if (!lock)
        return nullptr;
    hid_device* device = hid_open_path(path.c_str());
    if (!device)
        return nullptr;
    return std::make_unique<HidBoardDevice>(std::make_unique<HidapiIo>(device), std::move(lock));
}

bool HidapiTransport::heldByAnother(int address)
{
    if (address < 0 || address > 9 || !initHidapi())
        return false;
    const std::string path = firstDevicePath(kVendorId, static_cast<uint16_t>(kProductIdBase + address));
    if (path.empty())
        return false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    // Only EWOULDBLOCK means another holder; a different flock failure gives false. A free node is
    // locked here for a moment, until the close.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace qnsrv
