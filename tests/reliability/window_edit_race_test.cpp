// The operator edits the configuration in the real window while a trigger command is half way
// through switching its outputs. The engine waits for the window's thread at every output it
// switches, so the window's thread can handle a click between two outputs of one command; here
// the click is handled exactly when the board takes the report that switches the command's
// first output on. Whatever the operator edits, two outputs of one interlock group must never
// be on at the board.

#include "window_fixture.h"

#include <QCheckBox>
#include <QComboBox>

#include <atomic>
#include <vector>

namespace quarn::windowtest {
namespace {

struct EditDuringSwitchOn {
    const char* name;
    // Trigger 3's outputs; trigger 1 holds output 1 (group A) all along.
    std::vector<int> trigger3;
    // Output 6's group at the start.
    int output6Group;
    // The operator's edit, on the window's thread; false when the window does not allow it.
    bool (*edit)(Form1& window);
};

const EditDuringSwitchOn kEdits[] = {
    // Output 6 sits in group A; the operator ticks it into trigger 3.
    {"MatrixBoxTicked", {2}, 0,
     [](Form1& w) {
         auto* box = w.findChild<QCheckBox*>(QStringLiteral("chk25"));
         if (!box || !box->isEnabled())
             return false;
         box->setChecked(true);
         return true;
     }},
    // Trigger 3 also switches output 6 (group F, free); the operator moves output 6 to group A.
    {"GroupChanged", {2, 5}, 5,
     [](Form1& w) {
         auto* box = w.findChild<QComboBox*>(QStringLiteral("cbxBit5"));
         if (!box || !box->isEnabled())
             return false;
         box->setCurrentIndex(0);
         return true;
     }},
};

void PrintTo(const EditDuringSwitchOn& c, std::ostream* out)
{
    *out << c.name;
}

class WindowEditRace : public WindowFixture, public ::testing::WithParamInterface<EditDuringSwitchOn> {};

TEST_P(WindowEditRace, EditWhileATriggerSwitchesNeverPutsTwoOutputsOfOneGroupOn)
{
    const EditDuringSwitchOn& c = GetParam();
    writeSettings([&](ServerState& s) {
        for (int o = 0; o < 8; ++o) {
            s.g_xbar[0][o] = o == 0 ? 1 : 0;
            s.g_xbar[2][o] = 0;
        }
        for (int o : c.trigger3)
            s.g_xbar[2][o] = 1;
        s.g_usetime[0] = 0;
        s.g_usetime[2] = 0;
        s.g_groups[5] = c.output6Group;
    });
    start();
    ASSERT_EQ(runCommand(1, 10000), 0);

    std::atomic<bool> edited{false}, allowed{false};
    board->onOutputReport([&](const qnsrv::TracedReport& report) {
        if ((report.bytes[2] & 0x04) == 0 || edited.exchange(true))
            return;
        QMetaObject::invokeMethod(
            form.get(), [&] { allowed = c.edit(*form); }, Qt::BlockingQueuedConnection);
    });
    const int32_t reply = runCommand(3, 10000);
    board->onOutputReport(nullptr);

    ASSERT_TRUE(edited);
    ASSERT_TRUE(allowed) << "the window did not allow the edit";
    EXPECT_TRUE(reply == 2 || reply == -2) << reply;
    QTest::qWait(200);  // an edit that the window handed on to a thread of its own has landed
    const bool sameGroup = state().g_groups[0] == state().g_groups[5];
    EXPECT_FALSE(sameGroup && lineOn(0) && lineOn(5))
        << "outputs 1 and 6 both on in group " << char('A' + state().g_groups[0]) << ", board outputs 0x" << std::hex
        << int(board->digitalOutputs());
}

INSTANTIATE_TEST_SUITE_P(Edits, WindowEditRace, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::windowtest
