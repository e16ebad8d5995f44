// The USB board device over fake interrupt transfers, the search in a stand-in sysfs, the lock on
// the board's usbfs node (a plain file stands in for it) and the crash switch-off's choice between
// a write and the usbfs call.

#include "board/card.h"
#include "board/crash_switch_off.h"
#include "board/usb_transport.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <vector>

namespace qnsrv {
namespace {

using Bytes = std::vector<uint8_t>;

struct FakeUsbLog {
    std::vector<unsigned> readTimeouts;
    std::vector<Bytes> written;
};

// Each read takes the next entry: bytes, or an empty entry for "nothing came in time"; with none
// left, reads time out. `failRead` makes read number N (from 0) fail.
class FakeUsb : public UsbIo {
public:
    FakeUsb(std::deque<Bytes> reads, FakeUsbLog& log) : reads_(std::move(reads)), log_(log) {}

    int failRead = -1;
    int writeResult = -2;  // -2: the length written

    int readIn(uint8_t* data, size_t length, unsigned timeoutMs) override
    {
        log_.readTimeouts.push_back(timeoutMs);
        if (static_cast<int>(log_.readTimeouts.size()) - 1 == failRead)
            return -1;
        if (reads_.empty())
            return 0;
        Bytes next = reads_.front();
        reads_.pop_front();
        const size_t n = std::min(length, next.size());
        if (n > 0)
            std::memcpy(data, next.data(), n);
        return static_cast<int>(n);
    }

    int writeOut(const uint8_t* data, size_t length, unsigned) override
    {
        log_.written.emplace_back(data, data + length);
        return writeResult == -2 ? static_cast<int>(length) : writeResult;
    }

private:
    std::deque<Bytes> reads_;
    FakeUsbLog& log_;
};

// An input report as the board sends it: 8 bytes, no report id.
Bytes payload(uint8_t digIns, uint16_t counter1)
{
    return {digIns, 0, 10, 20, static_cast<uint8_t>(counter1 & 0xFF), static_cast<uint8_t>(counter1 >> 8), 0, 0};
}

Report placed(uint8_t digIns, uint16_t counter1)
{
    return {0, digIns, 0, 10, 20, static_cast<uint8_t>(counter1 & 0xFF), static_cast<uint8_t>(counter1 >> 8), 0, 0};
}

TEST(UsbBoardDeviceTest, ReadSkipsTheReportThatWaitedAndReturnsTheFreshOne)
{
    struct Case {
        const char* name;
        std::deque<Bytes> reads;
        Report expected;
    };
    const Case cases[] = {
        {"a report waited since the last read", {payload(1, 1), payload(0x80, 500)}, placed(0x80, 500)},
        {"nothing waited", {Bytes{}, payload(0x80, 500)}, placed(0x80, 500)},
        {"a short fresh report", {payload(1, 1), Bytes{7, 0, 9}}, Report{0, 7, 0, 9, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbLog log;
        UsbBoardDevice device(std::make_unique<FakeUsb>(c.reads, log));
        Report report{};
        ASSERT_TRUE(device.readReport(report));
        EXPECT_EQ(report, c.expected);
        ASSERT_EQ(log.readTimeouts.size(), 2u);
        EXPECT_EQ(log.readTimeouts[0], UsbBoardDevice::kWaitingReportMs);
        EXPECT_EQ(log.readTimeouts[1], UsbBoardDevice::kReportWaitMs);
    }
}

TEST(UsbBoardDeviceTest, ReadFailsWhenNoFreshReportComesOrTheDeviceFails)
{
    struct Case {
        const char* name;
        std::deque<Bytes> reads;
        int failRead;
    };
    const Case cases[] = {
        {"nothing at all", {}, -1},
        {"only the report that waited", {payload(1, 1)}, -1},
        {"error on the first read", {payload(1, 1), payload(2, 2)}, 0},
        {"error on the second read", {payload(1, 1), payload(2, 2)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbLog log;
        auto usb = std::make_unique<FakeUsb>(c.reads, log);
        usb->failRead = c.failRead;
        UsbBoardDevice device(std::move(usb));
        Report report = placed(9, 9);
        EXPECT_FALSE(device.readReport(report));
        EXPECT_EQ(report, placed(9, 9)) << "a failed read leaves the report alone";
    }
}

TEST(UsbBoardDeviceTest, WriteSendsOneEightByteReportWithoutItsId)
{
    FakeUsbLog log;
    UsbBoardDevice device(std::make_unique<FakeUsb>(std::deque<Bytes>{}, log));
    const Report report{0, 5, 5, 128, 0, 0, 0, 16, 16};
    ASSERT_TRUE(device.writeReport(report));
    ASSERT_EQ(log.written.size(), 1u);
    EXPECT_EQ(log.written[0], Bytes(report.begin() + 1, report.end()));
}

TEST(UsbBoardDeviceTest, FailedOrShortWriteFails)
{
    for (int result : {-1, 0, 7}) {
        SCOPED_TRACE(result);
        FakeUsbLog log;
        auto usb = std::make_unique<FakeUsb>(std::deque<Bytes>{}, log);
        usb->writeResult = result;
        UsbBoardDevice device(std::move(usb));
        EXPECT_FALSE(device.writeReport(Report{0, 5, 0, 0, 0, 0, 0, 16, 16}));
    }
}

// The whole chain from the board's 8-byte reports to the card record.
class FakeUsbTransport : public BoardTransport {
public:
    FakeUsbTransport(Bytes input, FakeUsbLog& log) : input_(std::move(input)), log_(log) {}
    std::unique_ptr<BoardDevice> open(int) override
    {
        return std::make_unique<UsbBoardDevice>(std::make_unique<FakeUsb>(std::deque<Bytes>{payload(0, 0), input_}, log_));
    }

private:
    Bytes input_;
    FakeUsbLog& log_;
};

TEST(UsbBoardDeviceTest, CardReadStoresTheFreshReport)
{
    qn::reset();
    FakeUsbLog log;
    qn::useTransport(std::make_shared<FakeUsbTransport>(Bytes{16, 1, 200, 50, 52, 18, 255, 255}, log));
    g_card.handle = qn::QN_Open(0);
    ASSERT_NE(g_card.handle.load(), nullptr);
    EXPECT_EQ(qn::QN_Read(), 0);
    EXPECT_EQ(g_card.digIns, 16);
    EXPECT_EQ(g_card.anaIn1, 200);
    EXPECT_EQ(g_card.anaIn2, 50);
    EXPECT_EQ(g_card.counter1, 4660);
    EXPECT_EQ(g_card.counter2, 65535);
    qn::reset();
    qn::useTransport(nullptr);
}

// ---- Finding the board: a stand-in for /sys/bus/usb/devices and /dev/bus/usb ----

struct StandInUsb {
    testsupport::TempDir dir;
    std::string sysfs = dir.file("devices");
    std::string usbfs = dir.file("usb");

    StandInUsb()
    {
        std::filesystem::create_directories(sysfs);
        std::filesystem::create_directories(usbfs);
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(usbfs.c_str(), 0755);
    }

    static void write(const std::filesystem::path& file, const std::string& text)
    {
        std::ofstream(file) << text << "\n";
    }

    // A device entry; a negative bus leaves out busnum.
    void device(const std::string& name, const std::string& vendor, const std::string& product, int bus, int devnum)
    {
        const auto entry = std::filesystem::path(sysfs) / name;
        std::filesystem::create_directories(entry);
        write(entry / "idVendor", vendor);
        write(entry / "idProduct", product);
        if (bus >= 0)
            write(entry / "busnum", std::to_string(bus));
        write(entry / "devnum", std::to_string(devnum));
        write(entry / "dev", "189:" + std::to_string((bus - 1) * 128 + devnum - 1));
    }

    // The device's node: a plain file only its owner (root) may read and write.
    std::string node(int bus, int devnum)
    {
        const std::string path = UsbTransport::nodePath(usbfs, bus, devnum);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ::chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        return path;
    }
};

TEST(UsbSearchTest, FindsTheDevicesWithTheIdsInNameOrder)
{
    StandInUsb usb;
    usb.device("1-2", "10cf", "5501", 1, 7);
    usb.device("1-1", "10cf", "5501", 1, 3);
    usb.device("1-1:1.0", "10cf", "5501", 1, 3);  // an interface, not a device
    usb.device("2-1", "10cf", "5500", 2, 2);      // another address
    usb.device("2-2", "046d", "5501", 2, 5);      // another vendor
    usb.device("3-1", "10cf", "5501", -1, 4);     // no bus number: not usable
    const auto found = findUsbDevices(usb.sysfs, 0x10CF, 0x5501);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "1-1");
    EXPECT_EQ(found[0].bus, 1);
    EXPECT_EQ(found[0].device, 3);
    EXPECT_EQ(found[1].name, "1-2");
    EXPECT_TRUE(findUsbDevices(usb.dir.file("absent"), 0x10CF, 0x5501).empty());
}

TEST(UsbSearchTest, NodePathHasThreeDigitBusAndDevice)
{
    EXPECT_EQ(UsbTransport::nodePath("/dev/bus/usb", 1, 4), "/dev/bus/usb/001/004");
    EXPECT_EQ(UsbTransport::nodePath("/dev/bus/usb", 12, 127), "/dev/bus/usb/012/127");
}

// Runs `work` in a child process as user nobody; returns its exit code, or -1 when it did not end
// normally.
template <typename Work>
int runAsNobody(Work work)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(120);
        ::_exit(work());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(UsbBoardNodeTest, SecondOpenerOfTheSameBoardIsRefusedAsInUse)
{
    StandInUsb usb;
    const std::string path = usb.node(1, 4);
    std::string problem;
    auto first = UsbBoardNode::acquire(path, problem);
    ASSERT_NE(first, nullptr) << problem;
    EXPECT_TRUE(problem.empty());
    EXPECT_EQ(UsbBoardNode::acquire(path, problem), nullptr);
    EXPECT_NE(problem.find("in use by another server"), std::string::npos) << problem;

    // Another server process, as root, tries the same node.
    const pid_t other = ::fork();
    if (other == 0) {
        std::string childProblem;
        ::_exit(UsbBoardNode::acquire(path, childProblem) == nullptr ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second process took the held board";

    first.reset();
    EXPECT_NE(UsbBoardNode::acquire(path, problem), nullptr) << problem;
}

TEST(UsbBoardNodeTest, AUserWithoutAccessIsToldWhichGroupIsMissing)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as user nobody";
    StandInUsb usb;
    const std::string path = usb.node(1, 4);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int code = runAsNobody([&] {
        std::string problem;
        const bool refused = UsbBoardNode::acquire(path, problem) == nullptr;
        [[maybe_unused]] const auto sent = ::write(pipeEnds[1], problem.data(), problem.size());
        return refused ? 0 : 1;
    });
    ::close(pipeEnds[1]);
    char text[512] = {};
    [[maybe_unused]] const auto got = ::read(pipeEnds[0], text, sizeof text - 1);
    ::close(pipeEnds[0]);
    EXPECT_EQ(code, 0) << "user nobody opened the board's node";
    EXPECT_NE(std::string(text).find("permission denied"), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("needs the group quarn-board"), std::string::npos) << text;
    std::string problem;
    EXPECT_NE(UsbBoardNode::acquire(path, problem), nullptr) << "the refused user left the board held";
}

TEST(UsbBoardNodeTest, AMissingNodeIsNoBoardAndNoProblem)
{
    StandInUsb usb;
    std::string problem = "stale";
    EXPECT_EQ(UsbBoardNode::acquire(usb.dir.file("usb/001/009"), problem), nullptr);
    EXPECT_TRUE(problem.empty()) << problem;
}

TEST(UsbTransportTest, OpenSaysWhyABoardThatIsThereCannotBeUsed)
{
    StandInUsb usb;
    usb.device("1-1", "10cf", "5502", 1, 4);
    const std::string node = usb.node(1, 4);
    usb.device("1-3", "10cf", "5503", 1, 6);  // listed, but its node is already gone
    UsbTransport transport(usb.sysfs, usb.usbfs, "");
    std::string problem = "stale";

    // Nothing at address 0 or 1: no board, nothing to explain.
    for (int address : {0, 1, 3}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(transport.openOrExplain(address, problem), nullptr);
        EXPECT_TRUE(problem.empty()) << problem;
    }

    // The board at address 2 is held by another server.
    {
        std::string held;
        auto other = UsbBoardNode::acquire(node, held);
        ASSERT_NE(other, nullptr) << held;
        EXPECT_EQ(transport.openOrExplain(2, problem), nullptr);
        EXPECT_NE(problem.find("in use by another server"), std::string::npos) << problem;
    }

    // A node that is no USB device (here a plain file): refused with the reason, the lock let go.
    EXPECT_EQ(transport.openOrExplain(2, problem), nullptr);
    EXPECT_NE(problem.find(node), std::string::npos) << problem;
    EXPECT_NE(problem.find("not a usable USB device"), std::string::npos) << problem;
    std::string again;
    EXPECT_NE(UsbBoardNode::acquire(node, again), nullptr) << "a refused open kept the node locked";

    // Through the board functions, which keep the reason for the log.
    qn::reset();
    qn::useTransport(std::make_shared<UsbTransport>(usb.sysfs, usb.usbfs, ""));
    EXPECT_EQ(qn::QN_Open(2), nullptr);
    EXPECT_NE(qn::QN_OpenProblem(2).find("not a usable USB device"), std::string::npos);
    EXPECT_TRUE(qn::QN_OpenProblem(0).empty());
    qn::reset();
    qn::useTransport(nullptr);
}

// A board just plugged in, whose node udev has not given its group yet, is not there yet rather
// than unusable: no "permission denied" line for a moment at every plug.
TEST(UsbTransportTest, ABoardUdevHasNotSetUpIsNotThereYet)
{
    StandInUsb usb;
    usb.device("1-1", "10cf", "5500", 1, 4);
    const std::string node = usb.node(1, 4);
    const std::string udev = usb.dir.file("udev");
    std::filesystem::create_directories(udev + "/data");
    UsbTransport transport(usb.sysfs, usb.usbfs, udev);
    std::string problem = "stale";
    EXPECT_EQ(transport.openOrExplain(0, problem), nullptr);
    EXPECT_TRUE(problem.empty()) << problem;

    // Set up: the open goes ahead (and this stand-in node is then refused as no USB device).
    StandInUsb::write(udev + "/data/c189:3", "E:ID_VENDOR_ID=10cf");
    EXPECT_EQ(transport.openOrExplain(0, problem), nullptr);
    EXPECT_NE(problem.find("not a usable USB device"), std::string::npos) << problem;

    // Without udev's database (no udev here) nothing is waited for.
    UsbTransport withoutUdev(usb.sysfs, usb.usbfs, usb.dir.file("no-udev"));
    EXPECT_EQ(withoutUdev.openOrExplain(0, problem), nullptr);
    EXPECT_NE(problem.find("not a usable USB device"), std::string::npos) << problem;
}

// ---- The crash switch-off: a write for a socket, the usbfs call for a board's node ----

// Arms the handler in a child process, crashes it, and returns what reached `peer`'s other end.
// SIGILL: the sanitizers leave it to the program's own handler unless told otherwise.
Bytes crashAndCollect(int usbOutEndpoint)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return {0xFF};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        armCrashSwitchOff(ends[1], Report{0, 5, 0, 0, 0, 0, 0, 16, 16}, usbOutEndpoint);
        ::raise(SIGILL);
        ::_exit(0);
    }
    ::close(ends[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Bytes received(16);
    const ssize_t n = ::recv(ends[0], received.data(), received.size(), MSG_DONTWAIT);
    ::close(ends[0]);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGILL)
        return {0xFE};
    received.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return received;
}

TEST(CrashSwitchOffChannelTest, PlainDescriptorGetsOneWriteAndAUsbNodeNone)
{
    EXPECT_EQ(crashAndCollect(-1), (Bytes{0, 5, 0, 0, 0, 0, 0, 16, 16}));
    // The usbfs call fails on a socket, and nothing may be written to a node that takes no write.
    EXPECT_EQ(crashAndCollect(0x01), Bytes{});
}

}  // namespace
}  // namespace qnsrv
