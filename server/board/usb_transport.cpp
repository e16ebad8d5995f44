/*
 * Finds boards in sysfs, takes their usbfs nodes and exchanges reports with them through libusb
 * interrupt transfers. Opening leads from the address to a product id, a sysfs entry, a locked
 * node, a wrapped handle and a claimed interface; a failed step releases what the earlier ones
 * took. A null result with an empty problem means there is no board to open now, while a text
 * means one was found but could not be opened.
 */
#include "board/usb_transport.h"

#include <libusb.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace qnsrv {

namespace {

// A report without its report id.
constexpr size_t kPayload = 8;

// The process's one libusb context. It never scans for devices (the boards are found in sysfs and
// their nodes opened here), so it needs no netlink socket and starts no thread of its own.
libusb_context* usbContext()
{
    static libusb_context* context = [] {
        libusb_context* made = nullptr;
        // With a null context the option becomes the default for contexts made later, so it has to
        // be set before libusb_init.
        libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
        return libusb_init(&made) == 0 ? made : nullptr;
    }();
    return context;
}

// The interface claimed on a wrapped usbfs node. The node's descriptor stays the caller's.
class LibusbIo : public UsbIo {
public:
    // Takes over an open handle whose interface 0 is already claimed, since the destructor
    // releases the one and closes the other.
    LibusbIo(libusb_device_handle* handle, uint8_t inEndpoint, size_t inPacket, uint8_t outEndpoint)
        : handle_(handle), in_(inEndpoint), inPacket_(inPacket), out_(outEndpoint)
    {
    }
    ~LibusbIo() override
    {
        // With automatic detaching, releasing gives the interface back to its kernel driver.
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
    }
    LibusbIo(const LibusbIo&) = delete;
    LibusbIo& operator=(const LibusbIo&) = delete;

    // One packet, one report: a transfer longer than the endpoint's packet size would not end at a
    // full packet and would run the following reports together. A zero-length packet (with which
    // a device may end a report that fills its packet) carries no report: the next packet does.
    int readIn(uint8_t* data, size_t length, unsigned timeoutMs) override
    {
        using namespace std::chrono;
        // One deadline covers all the tries, so empty packets cannot stretch the wait: with 100 ms
        // allowed and an empty packet after 30, the next transfer gets at most 70.
        const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
        unsigned left = timeoutMs;
        for (;;) {
            int done = 0;
            const int result =
                libusb_interrupt_transfer(handle_, in_, data, static_cast<int>(std::min(length, inPacket_)), &done, left);
            // Running out of time is not an error: a result of 0 says that no report came, while
            // -1 means the transfer failed.
            if (result == LIBUSB_ERROR_TIMEOUT)
                return done;
            if (result != 0)
                return -1;
            if (done > 0)
                return done;
            const auto remaining = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            // libusb takes a timeout of 0 as no limit, so a used-up deadline must return here
            // instead of being passed on.
            if (remaining <= 0)
                return 0;
            left = static_cast<unsigned>(remaining);
        }
    }
    int writeOut(const uint8_t* data, size_t length, unsigned timeoutMs) override
    {
        const int sent = transfer(out_, const_cast<uint8_t*>(data), length, timeoutMs);
        return sent > 0 ? sent : -1;
    }

private:
    int transfer(uint8_t endpoint, uint8_t* data, size_t length, unsigned timeoutMs)
    {
        int done = 0;
        const int result = libusb_interrupt_transfer(handle_, endpoint, data, static_cast<int>(length), &done, timeoutMs);
        if (result == LIBUSB_ERROR_TIMEOUT)
            return done;
        return result == 0 ? done : -1;
    }

    libusb_device_handle* handle_;
    uint8_t in_;
    size_t inPacket_;
    uint8_t out_;
};

std::optional<std::string> readLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::optional<int> readNumber(const std::filesystem::path& file)
{
    const auto text = readLine(file);
    // At most four digits are accepted, which keeps std::stoi within range: "007" gives 7, while
    // "-1", "12a" and "12345" give nullopt.
    if (!text || text->empty() || text->size() > 4 || !std::all_of(text->begin(), text->end(), ::isdigit))
        return std::nullopt;
    return std::stoi(*text);
}

std::string hex4(uint16_t value)
{
    // sysfs shows ids as four lower-case hex digits, so the padding matters for the text
    // comparison: 0x5a becomes 005a.
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string userName()
{
    const passwd* user = ::getpwuid(::geteuid());
    return user && user->pw_name ? std::string(user->pw_name) : "uid " + std::to_string(::geteuid());
}

// The interface's interrupt endpoints: IN and OUT addresses, and the IN endpoint's packet size.
bool interruptEndpoints(libusb_device_handle* handle, uint8_t& in, size_t& inPacket, uint8_t& out)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != 0 || !config)
        return false;
    bool foundIn = false;
    bool foundOut = false;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_INTERRUPT)
                continue;
            if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN && !foundIn) {
                in = endpoint.bEndpointAddress;
                // The low 11 bits hold the packet size: 0x0808 gives 8. A size of 0 leaves foundIn
                // false, because readIn could never receive a byte with it.
                inPacket = endpoint.wMaxPacketSize & 0x7FF;
                foundIn = inPacket > 0;
            } else if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT && !foundOut) {
                out = endpoint.bEndpointAddress;
                foundOut = true;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return foundIn && foundOut;
}

}  // namespace

std::unique_ptr<UsbBoardNode> UsbBoardNode::acquire(const std::string& nodePath, std::string& problem)
{
    problem.clear();
    // O_CLOEXEC keeps the descriptor out of programs the server starts; an inherited copy would
    // hold the lock after this one is closed.
    const int fd = ::open(nodePath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // errno is saved first because building the message calls functions that may change it.
        // ENOENT, ENODEV and ENXIO leave the problem empty: the board is gone.
        const int error = errno;
        if (error == EACCES)
            problem = "permission denied on " + nodePath + ": the server's user " + userName() +
                      " needs the group quarn-board";
        else if (error == EPERM)
            problem = "the device policy refuses " + nodePath + " (the unit needs DeviceAllow=char-usb_device rw)";
        else if (error != ENOENT && error != ENODEV && error != ENXIO)
            problem = nodePath + ": " + std::strerror(error);
        return nullptr;
    }
    // The lock belongs to this open of the node, so a second open conflicts even within the same
    // process. LOCK_NB refuses at once instead of waiting for the holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        problem = error == EWOULDBLOCK ? "in use by another server (" + nodePath + " is locked)"
                                       : "cannot lock " + nodePath + ": " + std::strerror(error);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<UsbBoardNode>(new UsbBoardNode(fd, nodePath));
}

UsbBoardNode::~UsbBoardNode()
{
    ::close(fd_);
}

UsbBoardDevice::UsbBoardDevice(std::unique_ptr<UsbIo> io, std::unique_ptr<UsbBoardNode> node, int outEndpoint,
                               std::string where)
    : node_(std::move(node)), io_(std::move(io)), outEndpoint_(outEndpoint), where_(std::move(where))
{
}

UsbBoardDevice::~UsbBoardDevice()
{
    // The interface goes back before the node's lock: the next holder finds it free.
    io_.reset();
}

bool UsbBoardDevice::writeReport(const Report& report)
{
    std::lock_guard lock(mutex_);
    // Byte 0 is the report id and is not sent; bytes 1 to 8 go out, and a shorter write counts as
    // failed.
    return io_->writeOut(report.data() + 1, kPayload, kReportWaitMs) == static_cast<int>(kPayload);
}

bool UsbBoardDevice::readReport(Report& report)
{
    std::lock_guard lock(mutex_);
    uint8_t waiting[64];
    uint8_t fresh[64];
    // The first read removes a report that was already waiting and may be out of date; finding
    // none is fine. Only the second supplies the answer, so there 0 is a failure too.
    const int waitingLength = io_->readIn(waiting, sizeof waiting, kWaitingReportMs);
    if (waitingLength < 0)
        return false;
    const int freshLength = io_->readIn(fresh, sizeof fresh, kReportWaitMs);
    if (freshLength <= 0)
        return false;
    // Clearing first pads a short packet with zeros: 5 bytes fill report[1] to report[5] and leave
    // 6 to 8 at 0. Bytes past the eighth are dropped.
    report = Report{};
    std::copy_n(fresh, std::min(static_cast<size_t>(freshLength), kPayload), report.begin() + 1);
    return true;
}

int UsbBoardDevice::descriptor() const
{
    return node_ ? node_->descriptor() : -1;
}

std::vector<UsbDeviceEntry> findUsbDevices(const std::string& sysfsDevices, uint16_t vendorId, uint16_t productId)
{
    namespace fs = std::filesystem;
    std::vector<UsbDeviceEntry> found;
    std::error_code error;
    // With the error code, a directory that cannot be read yields an empty list, and an error on
    // the way ends the loop with what was found so far.
    for (fs::directory_iterator it(sysfsDevices, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Interfaces ("1-1:1.0") and root hubs' own entries carry no device ids of a board.
        if (name.empty() || name[0] == '.' || name.find(':') != std::string::npos)
            continue;
        if (readLine(it->path() / "idVendor") != hex4(vendorId) || readLine(it->path() / "idProduct") != hex4(productId))
            continue;
        const auto bus = readNumber(it->path() / "busnum");
        const auto device = readNumber(it->path() / "devnum");
        if (bus && device)
            found.push_back({name, *bus, *device, readLine(it->path() / "dev").value_or("")});
    }
    // Directory order is unspecified, so sorting makes the choice of the first entry repeatable.
    // Names compare as text: 1-10 comes before 1-2.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
}

UsbTransport::UsbTransport(std::string sysfsDevices, std::string usbfsRoot, std::string udevRoot)
    : sysfsDevices_(std::move(sysfsDevices)), usbfsRoot_(std::move(usbfsRoot)), udevRoot_(std::move(udevRoot))
{
}

bool UsbTransport::setUp(const UsbDeviceEntry& entry) const
{
    std::error_code error;
    const std::filesystem::path data = std::filesystem::path(udevRoot_) / "data";
    // Where udev keeps its database, a device's record shows that udev has handled it: number
    // 189:3 is looked up as data/c189:3. Without that directory the device counts as ready.
    if (udevRoot_.empty() || !std::filesystem::is_directory(data, error))
        return true;
    return !entry.number.empty() && std::filesystem::exists(data / ("c" + entry.number), error);
}

std::string UsbTransport::nodePath(const std::string& usbfsRoot, int bus, int device)
{
    // Bus 1, device 7 gives /001/007. readNumber allows four digits at most, so the longest tail
    // it leads to is 10 characters and fits.
    char tail[16];
    std::snprintf(tail, sizeof tail, "/%03d/%03d", bus, device);
    return usbfsRoot + tail;
}

std::unique_ptr<BoardDevice> UsbTransport::open(int address)
{
    std::string problem;
    return openOrExplain(address, problem);
}

std::unique_ptr<BoardDevice> UsbTransport::openOrExplain(int address, std::string& problem)
{
    problem.clear();
    if (address < 0 || address > 9)
        return nullptr;
    const auto devices = findUsbDevices(sysfsDevices_, kVendorId, static_cast<uint16_t>(kProductIdBase + address));
    if (devices.empty())
        return nullptr;
    // When several boards share the address, the first name is taken and the others are not tried,
    // even if this one fails to open.
    const UsbDeviceEntry& entry = devices.front();
    if (!setUp(entry))
        return nullptr;
    // The lock comes before libusb touches the device, so a board another server holds is refused
    // before its interface is disturbed.
    auto node = UsbBoardNode::acquire(nodePath(usbfsRoot_, entry.bus, entry.device), problem);
    if (!node)
        return nullptr;
    char where[48];
    std::snprintf(where, sizeof where, "USB bus %03d device %03d", entry.bus, entry.device);

    libusb_context* context = usbContext();
    if (!context) {
        problem = "libusb could not start";
        return nullptr;
    }
    libusb_device_handle* handle = nullptr;
    // The handle borrows the node's descriptor, so it must be closed before the node is.
    int result = libusb_wrap_sys_device(context, static_cast<intptr_t>(node->descriptor()), &handle);
    if (result != 0 || !handle) {
        if (result != LIBUSB_ERROR_NO_DEVICE)
            problem = node->path() + " is not a usable USB device: " + libusb_error_name(result);
        return nullptr;
    }
    uint8_t in = 0;
    size_t inPacket = 0;
    uint8_t out = 0;
    if (!interruptEndpoints(handle, in, inPacket, out)) {
        // Until a LibusbIo owns the handle, each failing path has to close it by hand.
        libusb_close(handle);
        problem = "the device at " + node->path() + " lacks the board's interrupt endpoints";
        return nullptr;
    }
    // Whatever kernel driver holds the interface lets it go now and gets it back on release.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    result = libusb_claim_interface(handle, 0);
    if (result != 0) {
        libusb_close(handle);
        if (result == LIBUSB_ERROR_BUSY)
            problem = "in use by another program (it holds the board's interface)";
        else if (result != LIBUSB_ERROR_NO_DEVICE)
            problem = std::string("cannot claim the board's interface: ") + libusb_error_name(result);
        return nullptr;
    }
    return std::make_unique<UsbBoardDevice>(std::make_unique<LibusbIo>(handle, in, inPacket, out), std::move(node), out, where);
}

}  // namespace qnsrv
