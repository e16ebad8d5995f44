// The board's reports: any 9 bytes as an input report must give readings within the board's
// ranges, through the same read path the input poll uses; a failed read must change nothing; and
// an output report must carry the card record's image whatever values the record holds.

#include <cstdint>
#include <cstring>
#include <memory>

#include "board/card.h"
#include "fuzz_check.h"

namespace {

using qnsrv::g_card;
using qnsrv::qn;
using qnsrv::Report;

// A board that answers the next read with the fuzzer's report, or fails it.
class ScriptedBoard : public qnsrv::BoardDevice {
public:
    bool writeReport(const Report&) override { return true; }
    bool readReport(Report& report) override
    {
        report = next;
        return delivers;
    }

    Report next{};
    bool delivers = true;
};

class ScriptedTransport : public qnsrv::BoardTransport {
public:
    explicit ScriptedTransport(ScriptedBoard*& board) : board_(board) {}
    std::unique_ptr<qnsrv::BoardDevice> open(int) override
    {
        auto board = std::make_unique<ScriptedBoard>();
        board_ = board.get();
        return board;
    }

private:
    ScriptedBoard*& board_;
};

ScriptedBoard* g_board = nullptr;

struct Readings {
    uint8_t digIns;
    int32_t anaIn1, anaIn2, counter1, counter2;
    bool operator==(const Readings&) const = default;
};

Readings currentReadings()
{
    return {g_card.digIns, g_card.anaIn1, g_card.anaIn2, g_card.counter1, g_card.counter2};
}

void checkInputReport(const Report& report, bool delivers)
{
    const Readings before = currentReadings();
    g_board->next = report;
    g_board->delivers = delivers;
    const int32_t result = qn::QN_Read();
    const Readings after = currentReadings();
    if (!delivers) {
        FUZZ_CHECK(result == -1 && after == before);
        return;
    }
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(after.digIns == report[1]);
    FUZZ_CHECK(after.anaIn1 >= 0 && after.anaIn1 <= 255 && after.anaIn1 == report[3]);
    FUZZ_CHECK(after.anaIn2 >= 0 && after.anaIn2 <= 255 && after.anaIn2 == report[4]);
    FUZZ_CHECK(after.counter1 >= 0 && after.counter1 <= 65535);
    FUZZ_CHECK(after.counter2 >= 0 && after.counter2 <= 65535);
    FUZZ_CHECK((after.counter1 & 0xFF) == report[5] && (after.counter1 >> 8) == report[6]);
    FUZZ_CHECK((after.counter2 & 0xFF) == report[7] && (after.counter2 >> 8) == report[8]);
}

// Any record contents, taken from the bytes after the input report.
void checkOutputReport(const uint8_t* data, std::size_t size)
{
    uint8_t bytes[16] = {};
    std::memcpy(bytes, data, size < sizeof(bytes) ? size : sizeof(bytes));
    int32_t code, anaOut1, anaOut2;
    std::memcpy(&code, bytes, 4);
    std::memcpy(&anaOut1, bytes + 4, 4);
    std::memcpy(&anaOut2, bytes + 8, 4);
    g_card.digOuts = bytes[12];
    g_card.setting1 = bytes[13];
    g_card.setting2 = bytes[14];
    g_card.anaOut1 = anaOut1;
    g_card.anaOut2 = anaOut2;

    const Report report = qn::outputReport(code);
    FUZZ_CHECK(report[0] == 0);
    FUZZ_CHECK(report[1] == static_cast<uint8_t>(code));
    FUZZ_CHECK(report[2] == bytes[12]);
    FUZZ_CHECK(report[3] == static_cast<uint8_t>(anaOut1));
    FUZZ_CHECK(report[4] == static_cast<uint8_t>(anaOut2));
    FUZZ_CHECK(report[5] == 0 && report[6] == 0);
    FUZZ_CHECK(report[7] == bytes[13] && report[8] == bytes[14]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qn::useTransport(std::make_shared<ScriptedTransport>(g_board));
    g_card.handle = qn::QN_Open(0);
    FUZZ_CHECK(g_card.handle != nullptr && g_board != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 9)
        return 0;
    Report report;
    std::memcpy(report.data(), data, report.size());
    // A tenth byte with its low bit set stands for a board that fails the read.
    const bool delivers = size < 10 || (data[9] & 1) == 0;
    checkInputReport(report, delivers);
    if (size > 10)
        checkOutputReport(data + 10, size - 10);
    return 0;
}
