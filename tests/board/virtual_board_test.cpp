// The virtual board model and its in-process transport.

#include "board/virtual_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qnsrv {
namespace {

constexpr Report kOutputsOn{0, 5, 0x3C, 100, 200, 0, 0, 16, 16};
constexpr BoardInputs kCounting{0x10, 11, 22, 3000, 4000};

struct CommandCase {
    const char* name;
    Report report;
    uint8_t digOuts;
    uint8_t anaOut1;
    uint8_t anaOut2;
    uint16_t counter1;
    uint16_t counter2;
};

TEST(VirtualBoardTest, CommandsChangeOnlyWhatTheyStandFor)
{
    // Every report carries an image that differs from the board's, so a command that wrongly
    // takes the image shows.
    const CommandCase cases[] = {
        {"5 takes outputs and analogs", {0, 5, 0x81, 1, 2, 0, 0, 16, 16}, 0x81, 1, 2, 3000, 4000},
        {"3 resets counter 1 only", {0, 3, 0xFF, 9, 9, 0, 0, 16, 16}, 0x3C, 100, 200, 0, 4000},
        {"4 resets counter 2 only", {0, 4, 0xFF, 9, 9, 0, 0, 16, 16}, 0x3C, 100, 200, 3000, 0},
        {"1 changes nothing", {0, 1, 0xFF, 9, 9, 0, 0, 16, 16}, 0x3C, 100, 200, 3000, 4000},
        {"2 changes nothing", {0, 2, 0xFF, 9, 9, 0, 0, 16, 16}, 0x3C, 100, 200, 3000, 4000},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBoard board;
        ASSERT_TRUE(board.applyOutputReport(kOutputsOn));
        board.setInputs(kCounting);
        ASSERT_TRUE(board.applyOutputReport(c.report));
        EXPECT_EQ(board.digitalOutputs(), c.digOuts);
        EXPECT_EQ(board.analogOutput1(), c.anaOut1);
        EXPECT_EQ(board.analogOutput2(), c.anaOut2);
        EXPECT_EQ(board.inputs().counter1, c.counter1);
        EXPECT_EQ(board.inputs().counter2, c.counter2);
        EXPECT_EQ(board.inputs().digIns, kCounting.digIns);
    }
}

TEST(VirtualBoardTest, InputReportCarriesTheInputsLittleEndian)
{
    VirtualBoard board;
    board.setInputs(BoardInputs{0x1F, 200, 50, 4660, 65535});
    Report report{};
    ASSERT_TRUE(board.readInputReport(report));
    EXPECT_EQ(report, (Report{0, 0x1F, 0, 200, 50, 52, 18, 255, 255}));
}

TEST(VirtualBoardTest, TraceAndObserverSeeEveryOutputReportInOrder)
{
    VirtualBoard board;
    std::vector<TracedReport> observed;
    board.onOutputReport([&](const TracedReport& traced) { observed.push_back(traced); });
    const std::vector<Report> sent = {{0, 1, 0, 0, 0, 0, 0, 16, 16}, {0, 2, 0, 0, 0, 0, 0, 16, 16}, kOutputsOn,
                                      {0, 7, 1, 2, 3, 4, 5, 6, 7}};
    for (const Report& report : sent)
        ASSERT_TRUE(board.applyOutputReport(report));
    auto trace = board.trace();
    ASSERT_EQ(trace.size(), sent.size());
    ASSERT_EQ(observed.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(trace[i].bytes, sent[i]) << i;
        EXPECT_EQ(observed[i].bytes, sent[i]) << i;
        EXPECT_EQ(observed[i].when, trace[i].when) << i;
        if (i > 0) {
            EXPECT_LE(trace[i - 1].when, trace[i].when) << i;
        }
    }
    board.clearTrace();
    EXPECT_TRUE(board.trace().empty());
}

TEST(VirtualBoardTest, UnpluggedBoardRefusesReportsAndKeepsItsState)
{
    VirtualBoard board;
    ASSERT_TRUE(board.applyOutputReport(kOutputsOn));
    board.unplug();
    EXPECT_FALSE(board.plugged());
    EXPECT_FALSE(board.applyOutputReport(Report{0, 5, 0, 0, 0, 0, 0, 16, 16}));
    Report report{};
    EXPECT_FALSE(board.readInputReport(report));
    EXPECT_EQ(board.digitalOutputs(), 0x3C);
    EXPECT_EQ(board.trace().size(), 1u);
}

TEST(VirtualTransportTest, OpensOnlyPresentAddresses)
{
    VirtualTransport transport({1, 3});
    EXPECT_EQ(transport.open(0), nullptr);
    EXPECT_EQ(transport.open(2), nullptr);
    EXPECT_NE(transport.open(1), nullptr);
    EXPECT_NE(transport.open(3), nullptr);
    EXPECT_EQ(transport.board(2), nullptr);
}

TEST(VirtualTransportTest, BoardTakesOneConnectionAtATime)
{
    VirtualTransport transport({0, 1});
    auto first = transport.open(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(transport.open(0), nullptr);
    EXPECT_NE(transport.open(1), nullptr);  // another board is not affected
    first.reset();
    EXPECT_NE(transport.open(0), nullptr);
}

TEST(VirtualTransportTest, DeviceReachesItsBoard)
{
    VirtualTransport transport({2});
    auto device = transport.open(2);
    ASSERT_NE(device, nullptr);
    auto board = transport.board(2);
    board->setInputs(BoardInputs{7, 8, 9, 10, 11});
    Report input{};
    ASSERT_TRUE(device->readReport(input));
    EXPECT_EQ(input, (Report{0, 7, 0, 8, 9, 10, 0, 11, 0}));
    ASSERT_TRUE(device->writeReport(kOutputsOn));
    EXPECT_EQ(board->digitalOutputs(), 0x3C);
}

TEST(VirtualTransportTest, UnpluggedBoardFailsItsDeviceAndRefusesNewOpens)
{
    VirtualTransport transport({0});
    auto device = transport.open(0);
    ASSERT_NE(device, nullptr);
    transport.board(0)->unplug();
    Report report{};
    EXPECT_FALSE(device->readReport(report));
    EXPECT_FALSE(device->writeReport(kOutputsOn));
    device.reset();
    EXPECT_EQ(transport.open(0), nullptr);
}

TEST(VirtualTransportTest, RacingOpensLetExactlyOneThrough)
{
    VirtualTransport transport({0});
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<BoardDevice>> devices(8);
    std::vector<std::thread> threads;
    for (auto& device : devices) {
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            device = transport.open(0);
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    int opened = 0;
    for (const auto& device : devices)
        opened += device != nullptr;
    EXPECT_EQ(opened, 1);
}

TEST(VirtualTransportTest, DeviceOutlivesItsTransport)
{
    auto transport = std::make_unique<VirtualTransport>(std::vector<int>{0});
    auto board = transport->board(0);
    auto device = transport->open(0);
    transport.reset();
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->writeReport(kOutputsOn));
    EXPECT_EQ(board->digitalOutputs(), 0x3C);
}

}  // namespace
}  // namespace qnsrv
