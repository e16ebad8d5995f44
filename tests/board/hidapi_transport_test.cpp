// The HID board device over a fake HID layer, and the lock on the board's device node.

#include "board/card.h"
#include "board/hidapi_transport.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <vector>

namespace qnsrv {
namespace {

using Bytes = std::vector<uint8_t>;

// Kept outside FakeHid because the device under test owns the fake; the test can still look here
// after giving it away. It must outlive the device, so the tests declare it first.
struct FakeHidLog {
    std::vector<int> readTimeouts;
    std::vector<Bytes> written;
};

// Reports already queued are returned at once; `arriving` ones come only to a read that waits.
class FakeHid : public HidIo {
public:
    FakeHid(std::deque<Bytes> queued, std::deque<Bytes> arriving, FakeHidLog& log)
        : queued_(std::move(queued)), arriving_(std::move(arriving)), log_(log)
    {
    }

    // 0 cannot stand for a forced failure. A read that times out is made by leaving both queues
    // empty instead.
    int failReadsWith = 0;  // non-zero: every read returns this
    int writeResult = -2;   // -2: the length written

    int read(uint8_t* data, size_t length, int timeoutMs) override
    {
        // Noted before anything else, so that failing reads are recorded as well.
        log_.readTimeouts.push_back(timeoutMs);
        if (failReadsWith)
            return failReadsWith;
        // Queued reports come first whatever the timeout. With none queued, a timeout of 0 gets
        // nothing, and any other timeout, negative ones included, gets an arriving report.
        std::deque<Bytes>* source = !queued_.empty() ? &queued_ : timeoutMs != 0 ? &arriving_ : nullptr;
        if (!source || source->empty())
            return 0;
        Bytes next = source->front();
        source->pop_front();
        // Never writes beyond the caller's buffer; the rest of a longer report is lost, as it has
        // already left the queue.
        size_t n = std::min(length, next.size());
        std::memcpy(data, next.data(), n);
        return static_cast<int>(n);
    }

    int write(const uint8_t* data, size_t length) override
    {
        log_.written.emplace_back(data, data + length);
        // Returning another number than the length lets a test play an error or a short write,
        // though the bytes are logged either way.
        return writeResult == -2 ? static_cast<int>(length) : writeResult;
    }

private:
    std::deque<Bytes> queued_;
    std::deque<Bytes> arriving_;
    FakeHidLog& log_;
};

// An unnumbered input report as hidapi returns it: 8 bytes, no report id.
Bytes payload(uint8_t digIns, uint16_t counter1)
{
    // The counter goes low byte first: 300 becomes 44, 1, as 44 + 1 * 256 = 300.
    return {digIns, 0, 10, 20, static_cast<uint8_t>(counter1 & 0xFF), static_cast<uint8_t>(counter1 >> 8), 0, 0};
}

// The same report as payload() after the device has placed it: nine bytes, moved up by one behind
// report id 0.
Report placed(uint8_t digIns, uint16_t counter1)
{
    return {0, digIns, 0, 10, 20, static_cast<uint8_t>(counter1 & 0xFF), static_cast<uint8_t>(counter1 >> 8), 0, 0};
}

TEST(HidBoardDeviceTest, ReadTakesTheNewestOfAFullQueueWithoutWaiting)
{
    // Reports 1 to 64 carry their own number in both fields, so the one returned tells its place
    // in the queue. The arriving 0xEE report would come back if the device waited although reports
    // were queued.
    std::deque<Bytes> stale;
    for (uint16_t i = 1; i <= 64; ++i)
        stale.push_back(payload(static_cast<uint8_t>(i), i));
    FakeHidLog log;
    HidBoardDevice device(std::make_unique<FakeHid>(stale, std::deque<Bytes>{payload(0xEE, 999)}, log));

    Report report{};
    ASSERT_TRUE(device.readReport(report));
    // 64 is the last one queued; 1 would mean that the oldest report was taken.
    EXPECT_EQ(report, placed(64, 64));
    for (int timeout : log.readTimeouts)
        EXPECT_EQ(timeout, 0) << "a queued report must not wait for the next one";

    // The queue is drained now, so the next read waits for the report that arrives.
    log.readTimeouts.clear();
    // The arriving report is handed out just to a read with a timeout other than 0, so success
    // here proves that the device waited.
    ASSERT_TRUE(device.readReport(report));
    EXPECT_EQ(report, placed(0xEE, 999));
    EXPECT_NE(log.readTimeouts.back(), 0);
}

TEST(HidBoardDeviceTest, ReadWaitsForTheNextReportWhenNoneIsQueued)
{
    FakeHidLog log;
    HidBoardDevice device(std::make_unique<FakeHid>(std::deque<Bytes>{}, std::deque<Bytes>{payload(3, 300)}, log));
    Report report{};
    ASSERT_TRUE(device.readReport(report));
    EXPECT_EQ(report, placed(3, 300));
    ASSERT_FALSE(log.readTimeouts.empty());
    // A first look without waiting, then a read that waits. The order matters: waiting first would
    // be wasted time whenever a report is already there.
    EXPECT_EQ(log.readTimeouts.front(), 0);
    EXPECT_NE(log.readTimeouts.back(), 0);
}

TEST(HidBoardDeviceTest, ReadFailsWhenNothingArrivesOrTheDeviceFails)
{
    struct Case {
        const char* name;
        int failReadsWith;
    };
    // With 0 the fake has no forced result, and its two empty queues make each read return 0. With
    // -1 each read reports an error. Both must end as a failed readReport().
    for (Case c : {Case{"no report in time", 0}, Case{"device error", -1}}) {
        SCOPED_TRACE(c.name);
        FakeHidLog log;
        auto hid = std::make_unique<FakeHid>(std::deque<Bytes>{}, std::deque<Bytes>{}, log);
        hid->failReadsWith = c.failReadsWith;
        HidBoardDevice device(std::move(hid));
        Report report = placed(1, 1);
        EXPECT_FALSE(device.readReport(report));
    }
}

TEST(HidBoardDeviceTest, ErrorWhileDrainingFailsTheRead)
{
    FakeHidLog log;
    // One report is queued, yet each read returns -1, so the error must not be taken for a queue
    // that is merely empty.
    auto hid = std::make_unique<FakeHid>(std::deque<Bytes>{payload(1, 1)}, std::deque<Bytes>{}, log);
    hid->failReadsWith = -1;
    HidBoardDevice device(std::move(hid));
    Report report{};
    EXPECT_FALSE(device.readReport(report));
}

TEST(HidBoardDeviceTest, WriteSendsNineBytesWithReportIdZeroFirst)
{
    FakeHidLog log;
    HidBoardDevice device(std::make_unique<FakeHid>(std::deque<Bytes>{}, std::deque<Bytes>{}, log));
    const Report report{0, 5, 5, 128, 0, 0, 0, 16, 16};
    // The fake's default result is the full length, which the device must take as success.
    ASSERT_TRUE(device.writeReport(report));
    ASSERT_EQ(log.written.size(), 1u);
    // Compares length and content: the report id 0 is sent as the first of the nine bytes and not
    // stripped.
    EXPECT_EQ(log.written[0], Bytes(report.begin(), report.end()));
}

TEST(HidBoardDeviceTest, FailedOrShortWriteFails)
{
    // An error, nothing written, and 8 of the 9 bytes: just the full length counts as written.
    for (int result : {-1, 0, 8}) {
        SCOPED_TRACE(result);
        FakeHidLog log;
        auto hid = std::make_unique<FakeHid>(std::deque<Bytes>{}, std::deque<Bytes>{}, log);
        hid->writeResult = result;
        HidBoardDevice device(std::move(hid));
        EXPECT_FALSE(device.writeReport(Report{0, 5, 0, 0, 0, 0, 0, 16, 16}));
    }
}

// The whole chain from an 8-byte HID payload to the card record.
class FakeHidTransport : public BoardTransport {
public:
    FakeHidTransport(Bytes input, FakeHidLog& log) : input_(std::move(input)), log_(log) {}
    // Each open makes a new device with the one report already queued, so the first read finds it
    // without waiting.
    std::unique_ptr<BoardDevice> open(int) override
    {
        return std::make_unique<HidBoardDevice>(
            std::make_unique<FakeHid>(std::deque<Bytes>{input_}, std::deque<Bytes>{}, log_));
    }

private:
    Bytes input_;
    FakeHidLog& log_;
};

TEST(HidBoardDeviceTest, CardReadStoresAPayloadPlacedAfterTheReportId)
{
    qn::reset();
    FakeHidLog log;
    // Without the shift behind the report id each field would be read one byte off. Placed
    // rightly, 16 is the digital inputs, the 1 belongs to no field, 200 and 50 are the analog
    // inputs, and 52 + 18 * 256 gives 4660.
    qn::useTransport(std::make_shared<FakeHidTransport>(Bytes{16, 1, 200, 50, 52, 18, 255, 255}, log));
    g_card.handle = qn::QN_Open(0);
    ASSERT_NE(g_card.handle.load(), nullptr);
    EXPECT_EQ(qn::QN_Read(), 0);
    EXPECT_EQ(g_card.digIns, 16);
    EXPECT_EQ(g_card.anaIn1, 200);
    EXPECT_EQ(g_card.anaIn2, 50);
    EXPECT_EQ(g_card.counter1, 4660);
    EXPECT_EQ(g_card.counter2, 65535);
    // The open device and the transport both refer to the local log, so they are let go before it
    // goes out of scope.
    qn::reset();
    qn::useTransport(nullptr);
}

// Stands in for a board's hidraw node, which only the users allowed to use the board may open:
// a file in the test's folder that only its owner (root) may read and write.
struct StandInNode {
    // Must stay above path, whose initial value is made from it; members are initialised in the
    // order they are declared.
    testsupport::TempDir dir;
    std::string path = dir.file("hidraw-stand-in");

    bool made() const
    {
        // O_EXCL makes this fail if the file is already there, so its mode is surely the 0600
        // asked for. The folder is then opened to 0755, so that a refusal to another user comes
        // from the node itself and not from the folder around it.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd >= 0 && ::close(fd) == 0 && ::chmod(dir.path().c_str(), 0755) == 0;
    }
};

// Runs `work` in a child process as user nobody; returns its exit code, or -1 when it did not end
// normally.
template <typename Work>
int runAsNobody(Work work)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // The groups go first and the user last, because after setuid() the process may no longer
        // change its groups. Exit code 120 sets a failed switch apart from the results of `work`.
        // _exit() ends the child without running the exit handlers it inherited from the test
        // program.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(120);
        ::_exit(work());
    }
    int status = 0;
    // Checked from left to right: status has a meaning just after a fork and a wait that both
    // succeeded.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(BoardNodeLockTest, SecondOpenerOfTheSameBoardIsRefused)
{
    StandInNode node;
    ASSERT_TRUE(node.made());
    auto first = BoardNodeLock::acquire(node.path);
    ASSERT_NE(first, nullptr);
    EXPECT_GE(first->descriptor(), 0);
    // The refusal must hold inside one process too. POSIX record locks, which belong to the
    // process, would let this second attempt through.
    EXPECT_EQ(BoardNodeLock::acquire(node.path), nullptr);

    // Another server process, as root, tries the same node.
    const pid_t other = ::fork();
    // The child reports through its exit code, 0 for refused, as its own test expectations would
    // never reach the parent.
    if (other == 0)
        ::_exit(BoardNodeLock::acquire(node.path) == nullptr ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second process took the held board";

    // The child has been waited for, so no inherited copy of the first lock's descriptor is still
    // open when it is released here.
    first.reset();
    EXPECT_NE(BoardNodeLock::acquire(node.path), nullptr);
}

// Any user can create and hold a lock file in the world-writable /run/lock; the board must not
// care.
TEST(BoardNodeLockTest, AnotherUsersLockFileInRunLockDoesNotStopTheBoard)
{
    const std::string lockFile = "/run/lock/quarn-k8055-board0.lock";
    if (::getuid() != 0 || ::access("/run/lock", W_OK) != 0)
        GTEST_SKIP() << "needs root and a writable /run/lock";
    // Remembered so that the clean-up removes the lock file just when this test made it.
    const bool existed = ::access(lockFile.c_str(), F_OK) == 0;
    StandInNode node;
    ASSERT_TRUE(node.made());

    // Two pipes keep the processes in step: `held` tells the test that the child has its lock, and
    // `release` tells the child to end. Each side closes the ends it does not use, because a
    // reader sees the end of a pipe just when every copy of its write end is closed.
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(held[0]);
        ::close(release[1]);
        // Just the child becomes nobody; the test itself stays root for the acquire below.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(120);
        const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CREAT, 0644);
        // LOCK_NB makes a lock file held by someone else end the child with 121 instead of
        // blocking it, and the test with it.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            ::_exit(121);
        const char byte = 1;
        if (::write(held[1], &byte, 1) != 1)
            ::_exit(122);
        char ignored;
        // Blocks until the test closes its end of the pipe, and the lock stays held all that time.
        [[maybe_unused]] const auto got = ::read(release[0], &ignored, 1);  // until the test is done
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char byte = 0;
    // Waits for the child's byte. If the child ended early, the read returns 0 instead of hanging,
    // as the test has closed its own copy of the write end.
    const bool holding = ::read(held[0], &byte, 1) == 1;

    // Must come between the byte and the closing of `release`, the span in which the child surely
    // holds the lock file.
    auto lock = BoardNodeLock::acquire(node.path);

    ::close(release[1]);
    ::close(held[0]);
    int status = -1;
    ::waitpid(holder, &status, 0);
    if (!existed)
        ::unlink(lockFile.c_str());
    // Checked after the clean-up, since a failing ASSERT returns at once and would leave the child
    // and the lock file behind. The status is the raw one from waitpid(): exit code 121 shows as
    // 121 * 256 = 30976.
    ASSERT_TRUE(holding) << "user nobody could not hold the lock file, status " << status;
    EXPECT_NE(lock, nullptr) << "the board was not opened while another user held the lock file";
}

TEST(BoardNodeLockTest, AUserWhoCannotOpenTheNodeCannotHoldTheBoard)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as user nobody";
    StandInNode node;
    ASSERT_TRUE(node.made());
    // Just 0 passes: 1 means that nobody got the lock, 120 that the switch of user failed, and -1
    // that the child did not end normally.
    EXPECT_EQ(runAsNobody([&] { return BoardNodeLock::acquire(node.path) == nullptr ? 0 : 1; }), 0);
    // Root can still take the board, so the refused attempt left nothing held and the node was
    // usable all along.
    EXPECT_NE(BoardNodeLock::acquire(node.path), nullptr);
}

TEST(BoardNodeLockTest, MissingNodeFails)
{
    testsupport::TempDir dir;
    // Makes sure that the folder exists, so that the file alone is what is missing.
    ASSERT_TRUE(dir.valid());
    EXPECT_EQ(BoardNodeLock::acquire(dir.file("absent")), nullptr);
}

TEST(BoardNodeLockTest, DeviceHoldsItsLockUntilDestroyedAndOffersItsDescriptor)
{
    StandInNode node;
    ASSERT_TRUE(node.made());
    FakeHidLog log;
    auto lock = BoardNodeLock::acquire(node.path);
    ASSERT_NE(lock, nullptr);
    // Read before the move below, after which `lock` is null.
    const int fd = lock->descriptor();
    auto device = std::make_unique<HidBoardDevice>(
        std::make_unique<FakeHid>(std::deque<Bytes>{}, std::deque<Bytes>{}, log), std::move(lock));
    EXPECT_EQ(device->descriptor(), fd);
    // The device now owns the lock, so the board stays refused although the test's own pointer is
    // empty.
    EXPECT_EQ(BoardNodeLock::acquire(node.path), nullptr);
    // Destroying the device is the one release in this test; nothing else gives the node back for
    // the last acquire.
    device.reset();
    EXPECT_NE(BoardNodeLock::acquire(node.path), nullptr);
}

}  // namespace
}  // namespace qnsrv
