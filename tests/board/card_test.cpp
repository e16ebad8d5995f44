// The card record's board functions over in-process boards.

#include "board/card.h"
#include "board/virtual_board.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qnsrv {
namespace {

// Hands out one device that answers every read with a fixed input report, or fails.
class FixedReportDevice : public BoardDevice {
public:
    // Without a value the device fails both reads and writes.
    explicit FixedReportDevice(std::optional<Report> input) : input_(input) {}
    bool writeReport(const Report&) override { return input_.has_value(); }
    // A failed read leaves the caller's report untouched.
    bool readReport(Report& report) override
    {
        if (!input_)
            return false;
        report = *input_;
        return true;
    }

private:
    std::optional<Report> input_;
};

class FixedReportTransport : public BoardTransport {
public:
    explicit FixedReportTransport(std::optional<Report> input) : input_(input) {}
    // Ignores the address and makes a new device at each open, so unlike the virtual boards it
    // refuses no second open by itself.
    std::unique_ptr<BoardDevice> open(int) override { return std::make_unique<FixedReportDevice>(input_); }

private:
    std::optional<Report> input_;
};

class CardTest : public ::testing::Test {
protected:
    void SetUp() override { qn::reset(); }
    // SetUp() clears the record before each test, but the transport is taken away just here, so a
    // test that expects none relies on the one before it having cleaned up.
    void TearDown() override
    {
        qn::reset();
        qn::useTransport(nullptr);
    }

    // Boards at `addresses`; the one at `open` becomes g_card's board, prepared as start-up does.
    std::shared_ptr<VirtualTransport> openVirtualBoard(std::vector<int> addresses, int open)
    {
        // The transport is returned so that a test can reach the board behind the handle, to set
        // inputs, unplug it or read its trace.
        auto transport = std::make_shared<VirtualTransport>(addresses);
        qn::useTransport(transport);
        // The handle is null when `open` is not among the addresses that the transport has; a test
        // that needs a board must name a present one.
        g_card.handle = qn::QN_Open(open);
        g_card.address = open;
        // These two settings are the pair of 16s that end each expected output report below.
        g_card.setting1 = 16;
        g_card.setting2 = 16;
        return transport;
    }

    static void setInputFields(uint8_t digIns, int32_t ana1, int32_t ana2, int32_t ctr1, int32_t ctr2)
    {
        g_card.digIns = digIns;
        g_card.anaIn1 = ana1;
        g_card.anaIn2 = ana2;
        g_card.counter1 = ctr1;
        g_card.counter2 = ctr2;
    }

    // Compares all five input fields at once, so that a test also notices a field that changed
    // when it should not have.
    static void expectInputFields(uint8_t digIns, int32_t ana1, int32_t ana2, int32_t ctr1, int32_t ctr2)
    {
        EXPECT_EQ(g_card.digIns, digIns);
        EXPECT_EQ(g_card.anaIn1, ana1);
        EXPECT_EQ(g_card.anaIn2, ana2);
        EXPECT_EQ(g_card.counter1, ctr1);
        EXPECT_EQ(g_card.counter2, ctr2);
    }
};

struct WriteCase {
    const char* name;
    int32_t code;
    uint8_t digOuts;
    int32_t anaOut1;
    int32_t anaOut2;
    // The nine bytes sent: report id 0, the command, the digital outputs, the two analog outputs,
    // two zeros and the two settings.
    Report expected;
};

TEST_F(CardTest, WriteSendsTheWholeOutputImageWithEveryCommand)
{
    // Values wider than a byte keep their low 8 bits: 300 - 256 = 44, 511 - 256 = 255, and command
    // 0x105 goes out as 5. The reset rows use outputs other than zero, so a reset that sent an
    // empty image would show.
    const WriteCase cases[] = {
        {"outputs and analog 1", 5, 5, 128, 0, {0, 5, 5, 128, 0, 0, 0, 16, 16}},
        {"counter 1 reset carries the image", 3, 0xA5, 7, 9, {0, 3, 0xA5, 7, 9, 0, 0, 16, 16}},
        {"counter 2 reset carries the image", 4, 0x81, 255, 1, {0, 4, 0x81, 255, 1, 0, 0, 16, 16}},
        {"start-up command 1", 1, 0, 40, 60, {0, 1, 0, 40, 60, 0, 0, 16, 16}},
        {"analog above 255 sent modulo 256", 5, 0, 300, 511, {0, 5, 0, 44, 255, 0, 0, 16, 16}},
        {"command number low 8 bits", 0x105, 1, 0, 0, {0, 5, 1, 0, 0, 0, 0, 16, 16}},
    };
    auto transport = openVirtualBoard({0}, 0);
    ASSERT_NE(g_card.handle.load(), nullptr);
    auto board = transport->board(0);
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the reports of earlier rows, so that the trace holds exactly the one write checked
        // here.
        board->clearTrace();
        g_card.digOuts = c.digOuts;
        g_card.anaOut1 = c.anaOut1;
        g_card.anaOut2 = c.anaOut2;
        EXPECT_EQ(qn::QN_Write(c.code), 0);
        auto trace = board->trace();
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace[0].bytes, c.expected);
    }
}

TEST_F(CardTest, FailedWriteKeepsTheRecordAndTheBoardUnchanged)
{
    auto transport = openVirtualBoard({0}, 0);
    g_card.digOuts = 3;
    ASSERT_EQ(qn::QN_Write(5), 0);
    transport->board(0)->unplug();
    // Differs from the 3 already sent, so the checks below can tell the record from the board:
    // after the failure the record still holds the wanted 7 and the board still shows 3.
    g_card.digOuts = 7;
    EXPECT_EQ(qn::QN_Write(5), -1);
    EXPECT_EQ(g_card.digOuts, 7);
    EXPECT_EQ(transport->board(0)->digitalOutputs(), 3);
}

TEST_F(CardTest, WriteWithoutBoardFails)
{
    // SetUp() has reset the card and nothing was opened, so there is no handle to write to.
    EXPECT_EQ(qn::QN_Write(5), -1);
}

TEST_F(CardTest, ReadStoresTheInputReportFields)
{
    // Counters come low byte first: 52 + 18 * 256 = 4660 and 255 + 255 * 256 = 65535, the highest
    // that two bytes can hold.
    qn::useTransport(std::make_shared<FixedReportTransport>(Report{0, 16, 1, 200, 50, 52, 18, 255, 255}));
    g_card.handle = qn::QN_Open(0);
    ASSERT_NE(g_card.handle.load(), nullptr);
    ASSERT_EQ(qn::QN_Read(), 0);
    // Byte 2 (the 1) belongs to no field.
    expectInputFields(16, 200, 50, 4660, 65535);
}

TEST_F(CardTest, ReadReturnsTheVirtualBoardInputs)
{
    auto transport = openVirtualBoard({1}, 1);
    // Five different values, so two fields that were swapped would show; 256 needs the counter's
    // high byte.
    transport->board(1)->setInputs(BoardInputs{0x1F, 3, 254, 256, 1});
    ASSERT_EQ(qn::QN_Read(), 0);
    expectInputFields(0x1F, 3, 254, 256, 1);
}

TEST_F(CardTest, FailedReadLeavesEveryInputFieldAsItWas)
{
    struct Case {
        const char* name;
        bool withBoard;
    };
    for (Case c : {Case{"unplugged board", true}, Case{"no board", false}}) {
        SCOPED_TRACE(c.name);
        // SetUp() runs once for the whole test, so without this the second case would still have
        // the first one's board.
        qn::reset();
        if (c.withBoard) {
            auto transport = openVirtualBoard({0}, 0);
            // The inputs differ from the values set in the record below, so a read that stored
            // even one of them before failing would be seen.
            transport->board(0)->setInputs(BoardInputs{1, 2, 3, 4, 5});
            transport->board(0)->unplug();
        }
        setInputFields(0x15, 77, 88, 1234, 4321);
        EXPECT_EQ(qn::QN_Read(), -1);
        expectInputFields(0x15, 77, 88, 1234, 4321);
    }
}

// Start-up tries 0, 1, 2 and 3 in turn and keeps the first board that opens.
TEST_F(CardTest, OpenFindsTheLowestPresentAddress)
{
    struct Case {
        std::vector<int> present;
        int expected;  // -1: none
    };
    // {1, 3} gives 1 because the search goes upwards, and {5} gives none because it ends at 3,
    // though a board is present.
    const Case cases[] = {{{2}, 2}, {{1, 3}, 1}, {{0, 1}, 0}, {{3}, 3}, {{}, -1}, {{5}, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.present));
        qn::reset();
        auto transport = std::make_shared<VirtualTransport>(c.present);
        qn::useTransport(transport);
        int found = -1;
        // The test on found ends the search at the first success, so boards at higher addresses
        // are never opened.
        for (int address = 0; address <= 3 && found < 0; ++address) {
            BoardDevice* device = qn::QN_Open(address);
            if (device) {
                found = address;
                g_card.handle = device;
            }
        }
        EXPECT_EQ(found, c.expected);
        // With no board found there is no handle, and the write below could not succeed.
        if (found < 0)
            continue;
        // The handle really is the board at that address.
        ASSERT_EQ(qn::QN_Write(5), 0);
        // The one write must have reached the found board and no other: for {1, 3}, board 1 has
        // one trace entry and board 3 has none.
        for (int address : c.present)
            EXPECT_EQ(transport->board(address)->trace().size(), address == found ? 1u : 0u) << address;
    }
}

TEST_F(CardTest, OpenWithoutTransportOrOutOfRangeGivesNull)
{
    EXPECT_EQ(qn::QN_Open(0), nullptr);
    qn::useTransport(std::make_shared<VirtualTransport>(std::vector<int>{0}));
    // A board at 0 is present, so the null comes from the address asked for and not from an empty
    // transport.
    EXPECT_EQ(qn::QN_Open(-1), nullptr);
    EXPECT_EQ(qn::QN_Open(10), nullptr);
}

TEST_F(CardTest, SecondOpenOfAnOpenBoardFails)
{
    qn::useTransport(std::make_shared<VirtualTransport>(std::vector<int>{0}));
    ASSERT_NE(qn::QN_Open(0), nullptr);
    // The address is present and valid; what refuses it is the device still open from the line
    // above.
    EXPECT_EQ(qn::QN_Open(0), nullptr);
    // Closing every board gives it back.
    qn::reset();
    // Succeeds through the same transport, which shows that the refusal ended with the closing.
    EXPECT_NE(qn::QN_Open(0), nullptr);
}

}  // namespace
}  // namespace qnsrv
