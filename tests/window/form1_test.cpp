// The window on the virtual board: start-up, the output rows, the Configure page, the input panel,
// SAVE, tray, hits and the closing handler.

#include "window_fixture.h"

#include "engine/output_engine.h"
#include "qt_window_calls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTextDocument>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace quarn::windowtest {
namespace {

using qnsrv::TracedReport;

// Tests that need other than the factory settings call writeSettings before start(), because
// start-up is when the tables, the controls and the board take their values. After start(), a
// click or a control change runs its handler on this thread, so its direct effects can be checked
// at once; what passes through the engine's other threads or timers is awaited with waitFor, which
// also serves the window's events.
class Form1Test : public WindowFixture {
protected:
    // Gives the recorded reports with this command, in the order of the trace. Start-up sends
    // reports too, one of them a command 5, so tests that count reports call board->clearTrace()
    // after start().
    std::vector<TracedReport> reportsWithCommand(int command) const
    {
        std::vector<TracedReport> found;
        for (const TracedReport& report : board->trace()) {
            // Byte 1 holds the command. With command 5, byte 2 carries the eight digital lines,
            // bit 0 for output 1, and bytes 3 and 4 the two analog values.
            if (report.bytes[1] == command)
                found.push_back(report);
        }
        return found;
    }

    // Built from the fixture's address, so address 1 gives CARD1-INS.txt.
    std::string inputFile() const { return dir.file("CARD" + std::to_string(address) + "-INS.txt"); }
};

TEST_F(Form1Test, FactorySettingsStartWithTheDiagonalMatrixOutputsModeAndPlainHeaders)
{
    start();
    for (int t = 0; t < 8; ++t) {
        SCOPED_TRACE(t);
        // The trigger digit comes first, then the output digit, both from zero: chk34 is trigger 4
        // with output 5. In the factory matrix trigger t switches output t alone.
        for (int o = 0; o < 8; ++o)
            EXPECT_EQ(control<QCheckBox>(QStringLiteral("chk%1%2").arg(t).arg(o))->isChecked(), t == o);
        EXPECT_TRUE(control<QRadioButton>(QStringLiteral("radIn%1Out").arg(t))->isChecked());
        EXPECT_FALSE(control<QRadioButton>(QStringLiteral("radIn%1Code").arg(t))->isChecked());
        EXPECT_FALSE(control<QRadioButton>(QStringLiteral("radIn%1None").arg(t))->isChecked());
        // In the Outputs mode the trigger's own time box is disabled, yet it still shows its
        // stored 1000 ms.
        EXPECT_FALSE(control<QSpinBox>("nudInTime", t)->isEnabled());
        EXPECT_EQ(control<QSpinBox>("nudInTime", t)->value(), 1000);
        // The header labels count from one, unlike the check boxes and spin boxes of the same
        // trigger, hence t + 1.
        EXPECT_EQ(background(QStringLiteral("lblIn%1").arg(t + 1)), controlColour());
    }
    for (int o = 0; o < 8; ++o) {
        SCOPED_TRACE(o);
        // Output o starts in group o, so no two outputs share a group until a setting or a combo
        // box puts them together.
        EXPECT_EQ(control<QComboBox>("cbxBit", o)->currentIndex(), o);
        EXPECT_EQ(control<QSpinBox>("nudOutTime", o)->value(), 1000);
        EXPECT_FALSE(control<QCheckBox>("chkInv", o)->isChecked());
        EXPECT_FALSE(lampLit(o));
        // The engine's timer must hold the same time as the spin box, or a pulse would last longer
        // or shorter than shown.
        EXPECT_EQ(server->engine.pulseTimer(o)->interval(), 1000);
    }
    EXPECT_EQ(control<QLabel>("lblHits")->text(), "Hits: 0");
    EXPECT_EQ(control<QLabel>("lblPort")->text(), "K8055 Addr: 0");
    EXPECT_EQ(control<QSpinBox>("nudInputPollTime")->value(), 1000);
    EXPECT_EQ(control<QTabWidget>("tabControl1")->currentIndex(), 0);
    EXPECT_FALSE(control<QSystemTrayIcon>("notifyIcon1")->isVisible());

    // Start-up exchange: commands 1, 2 and 5 with every output off.
    const auto trace = board->trace();
    // More reports may already have followed the start-up exchange, so this asks for at least
    // three; it also guards the indexing below.
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace[0].bytes[1], 1);
    EXPECT_EQ(trace[1].bytes[1], 2);
    EXPECT_EQ(trace[2].bytes[1], 5);
    EXPECT_EQ(board->digitalOutputs(), 0);
    // The input file was written once at start.
    EXPECT_EQ(readLines(inputFile()).size(), 9u);
}

TEST_F(Form1Test, BoardsAtOneAndThreeGiveAddressOne)
{
    start({1, 3});
    EXPECT_EQ(address, 1);
    EXPECT_EQ(control<QLabel>("lblPort")->text(), "K8055 Addr: 1");
    // The name is written out here instead of taken from inputFile(), so the digit is checked
    // apart from the fixture's address.
    EXPECT_TRUE(std::filesystem::exists(dir.file("CARD1-INS.txt")));
}

TEST_F(Form1Test, SavedAnalogOutputsAreAtTheBoardFromTheStartUpExchange)
{
    writeSettings([](ServerState& s) {
        s.g_anaOuts[0] = 255;
        s.g_anaOuts[1] = 255;
    });
    start();
    const auto trace = board->trace();
    ASSERT_FALSE(trace.empty());
    // The very first report already carries the saved values. If they came in a later one, the
    // analog outputs would first be driven with something else.
    EXPECT_EQ(trace[0].bytes[3], 255);
    EXPECT_EQ(trace[0].bytes[4], 255);
    EXPECT_EQ(control<QSpinBox>("nudAnaOut1")->value(), 255);
}

// The lamp says whether an output is switched on, as the board page's does: an inverted output
// at rest has its line high and its lamp dark, and lights while its line is low.
TEST_F(Form1Test, AnInvertedOutputIsDrivenOnAtStartUpAndItsLampShowsTheSwitch)
{
    writeSettings([](ServerState& s) {
        s.g_inverts[2] = 1;
        s.g_outTimes[2] = 300;
    });
    start();
    // 0x04 is bit 2, output 3. Comparing the whole byte also shows that the seven other lines stay
    // low.
    ASSERT_TRUE(waitFor([&] { return board->digitalOutputs() == 0x04; }));
    EXPECT_TRUE(control<QCheckBox>("chkInv", 2)->isChecked());
    // A line held high by inversion is not an output in use: no output has an owner, which -1
    // stands for, so no group is taken at rest.
    for (int o = 0; o < 8; ++o)
        EXPECT_EQ(state().g_outOwners[o], -1);

    click("bttnTest2");
    // Lamp and line are tested together in one condition, as both hold at the same time only
    // during the 300 ms pulse.
    ASSERT_TRUE(waitFor([&] { return lampLit(2) && !lineOn(2); })) << "switched on: lamp lit, line low";
    // The pulse's end: the line back high, then the lamp, then the Test button, in that order.
    ASSERT_TRUE(waitFor([&] { return lineOn(2) && control<QPushButton>("bttnTest", 2)->isEnabled(); }));
    EXPECT_FALSE(lampLit(2)) << "an inverted output at rest has a dark lamp";
    for (int o = 0; o < 8; ++o)
        EXPECT_FALSE(lampLit(o)) << o;
}

TEST_F(Form1Test, TestClickLightsTheLampAndLocksTheGroupUntilThePulseEnds)
{
    // Output 4 pulses 500 ms; output 6 shares its group D.
    writeSettings([](ServerState& s) {
        // Index 3 is output 4, whose factory group is also index 3, group D. Moving output 6 there
        // gives it a mate that is never switched on itself.
        s.g_outTimes[3] = 500;
        s.g_groups[5] = 3;
    });
    start();
    // Drops the start-up reports; otherwise the count of two command 5 reports at the end would
    // not hold.
    board->clearTrace();

    click("bttnTest3");
    ASSERT_TRUE(waitFor([&] { return lampLit(3) && lineOn(3); }));
    // A second wait is needed because the button may still be enabled when the lamp and the line
    // are already on.
    ASSERT_TRUE(waitFor([&] { return !control<QPushButton>("bttnTest", 3)->isEnabled(); }));
    for (int k : {3, 5}) {
        EXPECT_FALSE(control<QPushButton>("bttnTest", k)->isEnabled()) << k;
        EXPECT_FALSE(control<QComboBox>("cbxBit", k)->isEnabled()) << k;
    }
    // The invert box is locked for the pulsing output alone. Output 6 shares the group but is not
    // being driven, so its inversion may still be changed.
    EXPECT_FALSE(control<QCheckBox>("chkInv", 3)->isEnabled());
    EXPECT_TRUE(control<QCheckBox>("chkInv", 5)->isEnabled());
    // Outputs in other groups are untouched by the lock.
    for (int k : {0, 1, 2, 4, 6, 7}) {
        EXPECT_TRUE(control<QPushButton>("bttnTest", k)->isEnabled()) << k;
        EXPECT_TRUE(control<QComboBox>("cbxBit", k)->isEnabled()) << k;
    }

    ASSERT_TRUE(waitFor([&] { return !lampLit(3) && !lineOn(3); }));
    // The line and lamp go off before the controls come back, so the button needs its own wait
    // before the checks below.
    ASSERT_TRUE(waitFor([&] { return control<QPushButton>("bttnTest", 3)->isEnabled(); }));
    for (int k : {3, 5}) {
        EXPECT_TRUE(control<QPushButton>("bttnTest", k)->isEnabled()) << k;
        EXPECT_TRUE(control<QComboBox>("cbxBit", k)->isEnabled()) << k;
    }
    EXPECT_TRUE(control<QCheckBox>("chkInv", 3)->isEnabled());

    // One report switched bit 3 on, the next off again, about 500 ms later.
    const auto reports = reportsWithCommand(5);
    // Exactly two: locking and unlocking the controls must not send reports of their own.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].bytes[2], 0x08);
    EXPECT_EQ(reports[1].bytes[2], 0x00);
    const auto pulse = std::chrono::duration_cast<std::chrono::milliseconds>(reports[1].when - reports[0].when);
    // The lower bound leaves 50 ms for a timer that fires early; the upper one is wide so that a
    // busy machine does not fail the test.
    EXPECT_GE(pulse.count(), 450);
    EXPECT_LT(pulse.count(), 2500);
}

TEST_F(Form1Test, ChoosingAHeldGroupDisablesTheOutputsGroupBoxAndTest)
{
    // Ten minutes, so the pulse cannot end by itself while the test runs and the group stays held
    // until command 30.
    writeSettings([](ServerState& s) { s.g_outTimes[2] = 600000; });
    start();
    click("bttnTest2");  // output 3 holds group C
    ASSERT_TRUE(waitFor([&] { return lineOn(2) && !control<QPushButton>("bttnTest", 2)->isEnabled(); }));

    // The change handler runs inside setCurrentIndex and finds group C held, so output 4's
    // controls are already disabled when the call returns.
    control<QComboBox>("cbxBit", 3)->setCurrentIndex(2);  // output 4 into group C
    EXPECT_EQ(state().g_groups[3], 2);
    EXPECT_FALSE(control<QComboBox>("cbxBit", 3)->isEnabled());
    EXPECT_FALSE(control<QPushButton>("bttnTest", 3)->isEnabled());

    // The reply is the zero-based index, 2 for output 3. Switching it off also has to free the
    // controls of output 4, which joined the group after it was taken.
    EXPECT_EQ(runCommand(30), 2);  // output 3 off: group C free again
    ASSERT_TRUE(waitFor([&] { return control<QComboBox>("cbxBit", 3)->isEnabled(); }));
    EXPECT_TRUE(control<QPushButton>("bttnTest", 3)->isEnabled());
}

// The engine takes an output's group lock, then waits for this thread to disable the output's
// group box: a group chosen in that moment must not move the output, or its lock would be lost.
TEST_F(Form1Test, AnOutputThatWentOnKeepsItsGroupWhenItsBoxChangesBeforeItIsDisabled)
{
    writeSettings([](ServerState& s) {
        // Trigger 3 switches output 3 alone, so the command takes a single group lock, that of
        // group C.
        for (int o = 0; o < 8; ++o)
            s.g_xbar[2][o] = o == 2 ? 1 : 0;
        // With mode 0 the output stays on after the command, so the lock is still held when the
        // group box is changed.
        s.g_usetime[2] = 0;
        s.g_groups[2] = 2;
    });
    start();
    std::atomic<bool> done{false};
    int32_t reply = 0;
    // The command needs a thread of its own, as it waits for this thread to serve a window call.
    std::thread worker([&] {
        reply = server->engine.doCommand(3);
        done = true;
    });
    // No events are handled here, so the engine's call to disable the box waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // This loop sleeps instead of using waitFor, because handling events would let the engine
    // disable the box and close the very moment under test. The deadline ends the loop if the lock
    // is never taken.
    while (state().g_outOwners[2] == -1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto* box = control<QComboBox>("cbxBit", 2);
    // The findings go into variables and are asserted after the join. An ASSERT that returned
    // earlier would destroy a joinable std::thread, which ends the program.
    const bool tookTheLock = state().g_outOwners[2] == 2;
    const bool boxStillEnabled = box->isEnabled();
    // Asks for group D while the output holds the lock of group C. The handler has to refuse and
    // put the box back to 2, so that switching off later releases the group that was really
    // locked.
    box->setCurrentIndex(3);
    const int shownGroup = box->currentIndex();
    const int group = state().g_groups[2];

    // Serves the waiting window call at last, which lets the command finish.
    const bool finished = waitFor([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(tookTheLock);
    ASSERT_TRUE(boxStillEnabled);
    EXPECT_EQ(reply, 2);
    EXPECT_EQ(group, 2);
    EXPECT_EQ(shownGroup, 2);
    EXPECT_FALSE(box->isEnabled());

    EXPECT_EQ(runCommand(30), 2);
    // Had the output moved to group D, switching it off would have released the wrong lock and
    // left group C taken for good.
    for (int g = 0; g < 8; ++g)
        EXPECT_EQ(state().g_locker[g], 0) << "group " << g << " still locked with every output off";
    EXPECT_TRUE(box->isEnabled());
}

TEST_F(Form1Test, InvertBoxDrivesTheIdleLineAndLeavesItsLampDark)
{
    start();
    auto* invert = control<QCheckBox>("chkInv", 1);
    // Ticking the box changes the meaning of the line, not the switch: the output stays off, so
    // its line goes high while its lamp stays dark.
    invert->setChecked(true);
    EXPECT_FALSE(lampLit(1));  // at once, on the window's thread
    EXPECT_EQ(state().g_inverts[1], 1);
    ASSERT_TRUE(waitFor([&] { return lineOn(1); }));

    // Clearing the box turns it round again: the output is still off, and its resting line is low
    // once more.
    invert->setChecked(false);
    EXPECT_FALSE(lampLit(1));
    ASSERT_TRUE(waitFor([&] { return !lineOn(1); }));
    EXPECT_EQ(state().g_inverts[1], 0);
}

TEST_F(Form1Test, MatrixTicksColourTheHeaderAtOnce)
{
    // Outputs 1 and 2 share group A.
    writeSettings([](ServerState& s) { s.g_groups[1] = 0; });
    start();
    control<QTabWidget>("tabControl1")->setCurrentIndex(1);
    // Sharing a group is not a clash in itself. Trigger 1 still switches output 1 alone, so its
    // header is plain.
    EXPECT_EQ(background("lblIn1"), controlColour());

    // Trigger 1 now switches outputs 1 and 2, both in group A, and they can never be on together.
    control<QCheckBox>("chk01")->setChecked(true);
    EXPECT_EQ(state().g_xbar[0][1], 1);
    EXPECT_EQ(background("lblIn1"), kClash);
    // Trigger 2 switches output 2 alone; the clash belongs to a trigger, not to the group.
    EXPECT_EQ(background("lblIn2"), controlColour());

    // Output 2 is now the only one left on trigger 1, so a single removal is enough to clear the
    // colour.
    control<QCheckBox>("chk00")->setChecked(false);
    EXPECT_EQ(state().g_xbar[0][0], 0);
    EXPECT_EQ(background("lblIn1"), controlColour());
}

TEST_F(Form1Test, GroupChangesRecolourTheHeadersWhenTheConfigurePageIsSelected)
{
    // Trigger 1 holds outputs 1 and 2, trigger 3 outputs 2 and 3: no clash yet.
    writeSettings([](ServerState& s) {
        s.g_xbar[0][1] = 1;
        s.g_xbar[2][1] = 1;
    });
    start();
    EXPECT_EQ(background("lblIn1"), controlColour());

    control<QComboBox>("cbxBit", 1)->setCurrentIndex(0);  // output 2 into output 1's group
    EXPECT_EQ(background("lblIn1"), controlColour());     // nothing until the page is selected

    // Selecting the page works out the headers afresh from the tables: trigger 1 holds outputs 1
    // and 2, by now both in group A.
    control<QTabWidget>("tabControl1")->setCurrentIndex(1);
    EXPECT_EQ(background("lblIn1"), kClash);
    EXPECT_EQ(background("lblIn3"), controlColour());  // outputs 2 and 3 are in groups A and C
    EXPECT_EQ(background("lblIn2"), controlColour());
}

TEST_F(Form1Test, ModeChangeReleasesOnlyThatTriggersOutputs)
{
    // Triggers 5 and 6 keep their outputs on until told otherwise.
    writeSettings([](ServerState& s) {
        s.g_usetime[4] = 0;
        s.g_usetime[5] = 0;
    });
    start();
    // Trigger 5 replies with the zero-based index 4 and, through the diagonal matrix, switches
    // output 5.
    EXPECT_EQ(runCommand(5), 4);
    EXPECT_EQ(runCommand(6), 5);
    ASSERT_TRUE(waitFor([&] { return lineOn(4) && lineOn(5) && lampLit(4) && lampLit(5); }));

    // Leaving the old mode must release what trigger 5 switched on, as the output would otherwise
    // stay on under a mode that no longer governs it.
    control<QRadioButton>("radIn4Code")->setChecked(true);
    EXPECT_EQ(state().g_usetime[4], 2);
    EXPECT_TRUE(control<QSpinBox>("nudInTime", 4)->isEnabled());

    ASSERT_TRUE(waitFor([&] { return !lineOn(4) && !lampLit(4); }));
    EXPECT_EQ(state().g_outOwners[4], -1);
    // Checked after output 5 has gone off, so a release that wrongly took in all triggers would
    // show here. The owner stays 5, the index of trigger 6.
    EXPECT_TRUE(lineOn(5));
    EXPECT_TRUE(lampLit(5));
    EXPECT_EQ(state().g_outOwners[5], 5);
}

TEST_F(Form1Test, StoredModeOutsideTheThreeLeavesAllButtonsClearAndTheTimeBoxEnabled)
{
    // Unlike the values in the clamping test below, a mode outside the range is kept as it is: 7
    // is still in the table after start-up.
    writeSettings([](ServerState& s) { s.g_usetime[6] = 7; });
    start();
    EXPECT_FALSE(control<QRadioButton>("radIn6Code")->isChecked());
    EXPECT_FALSE(control<QRadioButton>("radIn6Out")->isChecked());
    EXPECT_FALSE(control<QRadioButton>("radIn6None")->isChecked());
    EXPECT_TRUE(control<QSpinBox>("nudInTime", 6)->isEnabled());
    EXPECT_EQ(state().g_usetime[6], 7);
}

TEST_F(Form1Test, OutOfRangeSettingsAreClampedSoTablesControlsAndBoardAgree)
{
    // One value outside the range for each kind of setting: too low goes to the minimum (5 to 10,
    // 50 to 100, -3 to 0), too high to the maximum (700000 to 600000, 9 to 7, 4 to 1, 300 to 255).
    writeSettings([](ServerState& s) {
        s.g_outTimes[0] = 5;
        s.g_inTimes[1] = 700000;
        s.g_groups[2] = 9;
        s.g_inverts[3] = 4;
        s.g_InputPollTime = 50;
        s.g_anaOuts[0] = 300;
        s.g_anaOuts[1] = -3;
    });
    start();
    // A spin box limits its value to its own range without a word, so the table has to be compared
    // with the control as well as with the number. An unclamped table would run the engine with 5
    // while the window showed 10.
    EXPECT_EQ(control<QSpinBox>("nudOutTime", 0)->value(), state().g_outTimes[0].load());
    EXPECT_EQ(state().g_outTimes[0], 10);
    EXPECT_EQ(control<QSpinBox>("nudInTime", 1)->value(), state().g_inTimes[1].load());
    EXPECT_EQ(state().g_inTimes[1], 600000);
    EXPECT_EQ(control<QComboBox>("cbxBit", 2)->currentIndex(), state().g_groups[2].load());
    EXPECT_EQ(state().g_groups[2], 7);
    EXPECT_TRUE(control<QCheckBox>("chkInv", 3)->isChecked());
    EXPECT_EQ(state().g_inverts[3], 1);
    EXPECT_EQ(control<QSpinBox>("nudInputPollTime")->value(), state().g_InputPollTime.load());
    EXPECT_EQ(state().g_InputPollTime, 100);
    // The board takes one byte per analog output; 300 cut to eight bits would give 44, not full
    // scale.
    EXPECT_EQ(board->analogOutput1(), 255);
    EXPECT_EQ(board->analogOutput2(), 0);
    EXPECT_EQ(control<QSpinBox>("nudAnaOut1")->value(), 255);
    EXPECT_EQ(control<QSpinBox>("nudAnaOut2")->value(), 0);
}

TEST_F(Form1Test, CounterResetShowsZeroAtOnceAndInTheInputFile)
{
    // 100 ms is the shortest poll time accepted, which keeps the waits for fresh inputs short.
    writeSettings([](ServerState& s) { s.g_InputPollTime = 100; });
    start();
    // The order is the raw digital byte, the two analog inputs, then the two counters.
    board->setInputs({0x10, 12, 34, 77, 88});
    auto* counter = control<QLabel>("lblCtrVal1");
    ASSERT_TRUE(waitFor([&] { return counter->text() == "77"; }));
    ASSERT_TRUE(waitFor([&] { return readLines(inputFile()).size() == 9 && readLines(inputFile())[5] == "77"; }));
    board->clearTrace();

    // Nothing is awaited after the click: the handler resets the board, the label and the file
    // before it returns.
    click("bttnCtr1Res");
    EXPECT_EQ(counter->text(), "0");
    const auto lines = readLines(inputFile());
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[5], "0");
    // Counter 2 is on the next line and must keep its 88, in the file as on its label.
    EXPECT_EQ(lines[6], "88");
    EXPECT_EQ(control<QLabel>("lblCtrVal2")->text(), "88");
    // Command 3 resets counter 1 and command 4 counter 2.
    EXPECT_EQ(reportsWithCommand(3).size(), 1u);
    // The board's own counter has to be zero too, or the next poll would bring the 77 back.
    EXPECT_EQ(board->inputs().counter1, 0);

    click("bttnCtr2Res");
    EXPECT_EQ(control<QLabel>("lblCtrVal2")->text(), "0");
    EXPECT_EQ(readLines(inputFile())[6], "0");
    EXPECT_EQ(reportsWithCommand(4).size(), 1u);
}

TEST_F(Form1Test, AnalogOutputStepsReachTheBoardOneCommandEach)
{
    start();
    board->clearTrace();
    auto* output1 = control<QSpinBox>("nudAnaOut1");
    // Each step sends its own report before stepUp returns, so the values 1 to 5 are expected one
    // by one and none may be merged or skipped.
    for (int step = 0; step < 5; ++step)
        output1->stepUp();
    auto reports = reportsWithCommand(5);
    ASSERT_EQ(reports.size(), 5u);
    for (int step = 0; step < 5; ++step)
        EXPECT_EQ(reports[step].bytes[3], step + 1);
    EXPECT_EQ(state().g_anaOuts[0], 5);

    // A report carries both analog values, so changing one output has to repeat the other's
    // current 5, or output 1 would drop.
    control<QSpinBox>("nudAnaOut2")->setValue(200);
    reports = reportsWithCommand(5);
    ASSERT_EQ(reports.size(), 6u);
    EXPECT_EQ(reports.back().bytes[3], 5);  // analog output 1 unchanged
    EXPECT_EQ(reports.back().bytes[4], 200);
    EXPECT_EQ(board->analogOutput2(), 200);
}

// A client's analog value and counter reset, through the socket while the window runs: the
// window shows them by the time the client has its reply, the spin box does not hand the value
// back to the board a second time, and SAVE keeps the client's value.
TEST_F(Form1Test, ClientsAnalogValueAndCounterResetShowInTheWindowAndAreSaved)
{
    writeSettings([](ServerState& s) { s.g_InputPollTime = 100; });
    start();
    board->setInputs({0x10, 12, 34, 77, 88});
    ASSERT_TRUE(waitFor([&] { return control<QLabel>("lblCtrVal1")->text() == "77"; }));
    // Must come after the 77 has been shown. With the next poll ten minutes away, a zero on the
    // label can come from the reset alone.
    server->inputs.setPollTime(600000);  // from here on only the reset itself shows a new count
    board->clearTrace();

    // Sends one command as a client would and returns its reply, or an empty string if a socket
    // call fails. It runs on a thread of its own because this thread must keep serving the window
    // while the server works on the request.
    const auto ask = [&](const std::string& text) {
        std::atomic<bool> done{false};
        std::string reply;
        std::thread client([&] {
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The structure starts zeroed and the copy stops one byte short, so the path always
            // ends in a zero.
            std::strncpy(address.sun_path, dir.file("pipe").c_str(), sizeof(address.sun_path) - 1);
            // Zeroed, and read with one byte less than its size, so the reply is a terminated
            // string. The request is sent with its closing zero, hence size() + 1.
            char buffer[64] = {};
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd, text.c_str(), text.size() + 1, MSG_NOSIGNAL) > 0 &&
                ::recv(fd, buffer, sizeof buffer - 1, 0) > 0)
                reply = buffer;
            ::close(fd);
            done = true;
        });
        const bool finished = waitFor([&] { return done.load(); });
        client.join();
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // lambda that returns a string.
        EXPECT_TRUE(finished) << text;
        return reply;
    };

    ASSERT_EQ(ask("analog 1 77"), "0");
    // No waiting here: the window must already show the value when the reply has come.
    EXPECT_EQ(control<QSpinBox>("nudAnaOut1")->value(), 77);
    EXPECT_EQ(control<QSpinBox>("nudAnaOut2")->value(), 0);
    const auto reports = reportsWithCommand(5);
    ASSERT_EQ(reports.size(), 1u) << "the spin box sent the value again";
    EXPECT_EQ(reports[0].bytes[3], 77);
    EXPECT_EQ(board->analogOutput1(), 77);

    ASSERT_EQ(ask("reset 1"), "0");
    EXPECT_EQ(control<QLabel>("lblCtrVal1")->text(), "0");
    EXPECT_EQ(control<QLabel>("lblCtrVal2")->text(), "88");
    EXPECT_EQ(reportsWithCommand(3).size(), 1u);
    EXPECT_EQ(board->inputs().counter1, 0);

    click("bttnSave");
    // Index 106 is the line of analog output 1, and 107 that of output 2.
    EXPECT_EQ(readLines(dir.file("quarn.ini"))[106], "77");
    // The operator's next step starts from the client's value.
    control<QSpinBox>("nudAnaOut1")->stepUp();
    EXPECT_EQ(board->analogOutput1(), 78);
    EXPECT_EQ(state().g_anaOuts[0], 78);
}

TEST_F(Form1Test, InputLampsFollowTheRawInputByte)
{
    writeSettings([](ServerState& s) { s.g_InputPollTime = 100; });
    start();
    struct Case {
        uint8_t raw;
        bool lit[5];  // inputs 1 to 5
    };
    // Bit 0 belongs to input 3, bits 1 to 3 to no input, and the four high bits to the others. So
    // 0x01 lights only lamp 3, 0x0E none, and 0xF1 all five.
    const Case cases[] = {
        {0x01, {false, false, true, false, false}},
        {0x0E, {false, false, false, false, false}},
        {0xF1, {true, true, true, true, true}},
    };
    // Raised before each use, so the cases send 2, 3 and 4, and a label still showing the last
    // case's value is not taken for the new one.
    uint8_t marker = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.raw));
        // A fresh analog value tells that a poll after this change has been shown.
        board->setInputs({c.raw, ++marker, 0, 0, 0});
        const QString shown = QString::number(marker);
        ASSERT_TRUE(waitFor([&] { return control<QLabel>("lblAnaIn1")->text() == shown; }));
        for (int k = 0; k < 5; ++k) {
            const QColor expected = c.lit[k] ? kLampOn : lightestControlColour();
            EXPECT_EQ(background(QStringLiteral("lblInput%1").arg(k + 1)), expected) << "input " << k + 1;
        }
    }
}

// The right button opens the icon's menu instead (operator_access_test.cpp).
TEST_F(Form1Test, HideAndMinimiseGoToTheTrayAndAClickRestores)
{
    start();
    // Replaces the check for a tray, so the result does not depend on the desktop the test runs
    // on.
    form->setTrayProbe([] { return true; });
    auto* tray = control<QSystemTrayIcon>("notifyIcon1");
    const std::function<void()> hideWays[] = {
        [&] { click("bttnHide"); },
        [&] { form->setWindowState(Qt::WindowMinimized); },  // the title bar's minimise box
    };
    const QSystemTrayIcon::ActivationReason clicks[] = {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick,
                                                        QSystemTrayIcon::MiddleClick};
    for (const auto& hideWindow : hideWays) {
        // Two ways of hiding times three kinds of click give six rounds. Each round ends with the
        // window restored, which is where the next one starts.
        for (QSystemTrayIcon::ActivationReason reason : clicks) {
            SCOPED_TRACE(static_cast<int>(reason));
            hideWindow();
            QTest::qWait(100);  // the platform's own report of the state change arrives later
            EXPECT_TRUE(form->isHidden());
            EXPECT_TRUE(tray->isVisible());

            // Qt is still inside the icon's mouse handler when it emits: the icon must outlive it.
            emit tray->activated(reason);
            // Straight after the signal nothing may have changed yet: the restoring is put off
            // until events are handled again.
            EXPECT_TRUE(tray->isVisible());
            EXPECT_TRUE(form->isHidden());

            const bool restored = waitFor([&] { return form->isVisible() && !tray->isVisible(); });
            ASSERT_TRUE(restored) << form->isVisible() << tray->isVisible() << form->isMinimized();
            // A window minimised before it was hidden could come back visible but still minimised.
            EXPECT_FALSE(form->isMinimized());
        }
    }
}

// With no tray host a hidden window could not be brought back.
TEST_F(Form1Test, WithoutATrayHideAndMinimiseLeaveTheWindowMinimised)
{
    start();
    form->setTrayProbe([] { return false; });
    auto* tray = control<QSystemTrayIcon>("notifyIcon1");
    const std::function<void()> hideWays[] = {
        [&] { click("bttnHide"); },
        [&] { form->setWindowState(Qt::WindowMinimized); },
    };
    for (const auto& hideWindow : hideWays) {
        hideWindow();
        // Lets anything put off by the state change run, so a late hide would be noticed.
        QApplication::processEvents();
        EXPECT_TRUE(form->isMinimized());
        EXPECT_FALSE(form->isHidden());
        EXPECT_FALSE(tray->isVisible());
        // Back to normal, so that the second way also starts from an open window.
        form->setWindowState(Qt::WindowNoState);
    }
}

TEST_F(Form1Test, SaveWritesEverySettingShown)
{
    start();
    // One change for each of four kinds of setting: a spin box, a group, a matrix tick and an
    // analog value.
    control<QSpinBox>("nudOutTime", 0)->setValue(2500);
    control<QComboBox>("cbxBit", 7)->setCurrentIndex(0);
    control<QCheckBox>("chk34")->setChecked(true);
    control<QSpinBox>("nudAnaOut2")->setValue(17);
    click("bttnSave");

    const auto lines = readLines(dir.file("quarn.ini"));
    ASSERT_EQ(lines.size(), 108u);
    EXPECT_EQ(lines[0], "2500");
    EXPECT_EQ(lines[15], "0");
    EXPECT_EQ(lines[32 + 8 * 3 + 4], "1");
    EXPECT_EQ(lines[107], "17");
    // Compares the whole file with the tables, which covers the settings not changed above.
    EXPECT_EQ(readFile(dir.file("quarn.ini")), settingsText(state()));
}

TEST_F(Form1Test, FailedSaveShowsAnErrorBoxAndTheServerRunsOn)
{
    start();
    // Made read-only after start-up, so loading works and the later save fails.
    ASSERT_EQ(::chmod(dir.file("quarn.ini").c_str(), 0444), 0);
    const std::string before = readFile(dir.file("quarn.ini"));
    ::setenv("QUARN_NONINTERACTIVE", "0", 1);

    QString shownText;
    QMessageBox::Icon shownIcon = QMessageBox::NoIcon;
    QTimer closer;
    // click() does not return while the error box is open, as the box runs its own event loop. The
    // timer fires inside that loop, notes what the box shows and closes it.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shownText = box->text();
            shownIcon = box->icon();
            box->accept();
        }
    });
    closer.start(20);
    control<QSpinBox>("nudOutTime", 0)->setValue(3000);
    click("bttnSave");
    closer.stop();

    EXPECT_TRUE(shownText.contains("could not be saved")) << shownText.toStdString();
    const QString fullPath = QString::fromStdString(std::filesystem::absolute(dir.file("quarn.ini")).string());
    EXPECT_TRUE(shownText.contains(fullPath)) << shownText.toStdString();
    EXPECT_EQ(shownIcon, QMessageBox::Critical);
    // A failed save must leave the old file whole, not emptied or half written.
    EXPECT_EQ(readFile(dir.file("quarn.ini")), before);
    EXPECT_TRUE(form->isVisible());
    // The new time stays in force in the running server although it could not be saved.
    EXPECT_EQ(state().g_outTimes[0], 3000);
    click("bttnTest0");  // the server still switches outputs
    ASSERT_TRUE(waitFor([&] { return lineOn(0); }));
}

TEST_F(Form1Test, FolderPickerStoresAConfirmedFolderAndKeepsItOnCancel)
{
    start();
    const std::string chosen = dir.file("logs");
    std::filesystem::create_directory(chosen);
    const std::string before = state().g_LogfilePath.get();

    struct Answer {
        bool confirm;
        std::string expected;
    };
    // Cancel goes first, while the stored folder is still the one read into before; after the
    // confirmed round it is the new one.
    for (const Answer& answer : {Answer{false, before}, Answer{true, chosen}}) {
        SCOPED_TRACE(answer.confirm);
        QTimer picker;
        // The picker blocks click() until it is closed, so the answer has to come from a timer
        // running inside the dialog's event loop.
        QObject::connect(&picker, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                if (answer.confirm) {
                    dialog->setDirectory(QString::fromStdString(chosen));
                    static_cast<QDialog*>(dialog)->accept();  // runs the dialog's own accept
                } else {
                    dialog->reject();
                }
            }
        });
        picker.start(20);
        click("btnPickLogDir");
        picker.stop();
        EXPECT_EQ(state().g_LogfilePath.get(), answer.expected);
    }
}

// The folder becomes one line of the settings file: a line break in its name would shift every
// line after it.
TEST_F(Form1Test, FolderPickerRefusesAFolderWhoseNameHoldsALineBreak)
{
    start();
    const std::string before = state().g_LogfilePath.get();
    ::setenv("QUARN_NONINTERACTIVE", "0", 1);
    // Both the line feed and the carriage return must be refused; POSIX allows either in a
    // folder's name.
    for (const char* name : {"a\nb", "a\rb"}) {
        SCOPED_TRACE(name);
        const std::string chosen = dir.file(name);
        ASSERT_TRUE(std::filesystem::create_directory(chosen));
        QString boxText;
        QTimer picker;
        // One timer answers two windows in turn: first the picker, then the message box that
        // refuses the folder.
        QObject::connect(&picker, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                dialog->setDirectory(QString::fromStdString(chosen));
                static_cast<QDialog*>(dialog)->accept();
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                boxText = box->text();
                box->accept();
            }
        });
        picker.start(20);
        click("btnPickLogDir");
        picker.stop();
        EXPECT_TRUE(boxText.contains("line break")) << boxText.toStdString();
        EXPECT_EQ(state().g_LogfilePath.get(), before);
    }
}

TEST_F(Form1Test, HitsLabelCountsPipeConnections)
{
    start();
    const std::string path = dir.file("pipe");
    // Connects and closes without sending a request, so what is counted is the connection, not a
    // command.
    auto connectOnce = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    };
    // waitFor repeats an attempt that could not connect and stops at the first that did, so
    // exactly three connections are made.
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(waitFor([&] { return connectOnce(); }));
    ASSERT_TRUE(waitFor([&] { return control<QLabel>("lblHits")->text() == "Hits: 3"; }));
}

TEST_F(Form1Test, ClosingSavesSwitchesEverythingOffAndDetachesTheWindow)
{
    writeSettings([](ServerState& s) {
        // The output would stay on for ten minutes, so it is certainly on when the window closes
        // and only the closing can switch it off.
        s.g_outTimes[0] = 600000;
        s.g_anaOuts[0] = 40;
    });
    start();
    click("bttnTest0");
    ASSERT_TRUE(waitFor([&] { return lineOn(0); }));
    control<QSpinBox>("nudOutTime", 1)->setValue(4200);  // a change after the last SAVE

    click("bttnExit");
    EXPECT_EQ(board->digitalOutputs(), 0);
    EXPECT_EQ(board->analogOutput1(), 0);
    EXPECT_TRUE(state().g_kill);
    // Once detached, a call for the window is turned down with false, so a server thread does not
    // wait for a window that no longer answers.
    EXPECT_FALSE(form->windowCalls().runOnWindow([] {}));
    EXPECT_EQ(readLines(dir.file("quarn.ini"))[1], "4200");
    EXPECT_EQ(readFile(dir.file("quarn.ini")), settingsText(state()));
}

TEST_F(Form1Test, ReadOnlySettingsStillGiveTheFinalAllOff)
{
    writeSettings([](ServerState& s) { s.g_outTimes[0] = 600000; });
    start();
    click("bttnTest0");
    ASSERT_TRUE(waitFor([&] { return lineOn(0); }));
    // From here on the save made while closing must fail.
    ASSERT_EQ(::chmod(dir.file("quarn.ini").c_str(), 0444), 0);
    const std::string before = readFile(dir.file("quarn.ini"));

    // The failed save must not cut the closing short: the outputs still go off and the server is
    // still told to stop. No timer is here to close an error box, so one would hold the test up.
    form->close();
    EXPECT_EQ(board->digitalOutputs(), 0);
    EXPECT_TRUE(state().g_kill);
    EXPECT_EQ(readFile(dir.file("quarn.ini")), before);
}

// A trigger command that is waiting for the window when the window closes must not switch its
// output on after the final all-off report.
TEST_F(Form1Test, TriggerRacingTheCloseLeavesEveryOutputOff)
{
    writeSettings([](ServerState& s) {
        s.g_outTimes[0] = 600000;
        s.g_outTimes[1] = 600000;
        s.g_xbar[0][1] = 1;  // trigger 1 switches outputs 1 and 2
    });
    start();
    // -100 differs from the expected reply, so the check cannot pass before the command has
    // answered.
    std::atomic<int32_t> result{-100};
    std::thread worker([&] { result = server->engine.doCommand(1); });
    // Without serving the window, the command stops at its first window call, holding mutLocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Closing has to let the waiting command go as well as send the final report; otherwise the
    // join below would never end.
    form->close();
    worker.join();

    // The command still gives trigger 1's usual reply, index 0, although its outputs stay off.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(board->digitalOutputs(), 0);
    const auto trace = board->trace();
    ASSERT_FALSE(trace.empty());
    // The last report of all counts here. A late switch-on would come after the all-off one and
    // show as a bit in byte 2; bytes 3 and 4 are the analog outputs.
    EXPECT_EQ(trace.back().bytes[2], 0);
    EXPECT_EQ(trace.back().bytes[3], 0);
    EXPECT_EQ(trace.back().bytes[4], 0);
}

}  // namespace
}  // namespace quarn::windowtest

namespace quarn::windowtest {
namespace {

// Gives a tool tip as the user reads it, by laying it out as HTML and taking the plain text. A
// name put in without escaping would lose its markup on the way and no longer match.
std::string shownText(const QString& tip)
{
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText().toStdString();
}

// The names beside the settings are tool tips on the lines' labels, shown as text (what looks like
// markup stays as written), above a label's own tip; the labels keep their captions and places.
TEST_F(Form1Test, NamesAreTheLabelsToolTipsShownAsText)
{
    // The stream is a temporary that closes at the end of this statement, so the names are on disk
    // before start(). The first name holds an ampersand, quotes and ready-made entities;
    // unescaped, &lt;b&gt; would be shown as a tag.
    std::ofstream(dir.file("names.ini"), std::ios::binary) << "output.3 = Pump & \"P1\" &lt;b&gt;\n"
                                                            << "input.1 = Door\n"
                                                            << "trigger.5 = Garden\n";
    start();
    // The names count from one, while the output labels count from zero: output.3 belongs to
    // lblBit2. The input and trigger labels count from one, as the names do.
    auto* output = control<QLabel>(QStringLiteral("lblBit2"));
    EXPECT_EQ(output->text(), QStringLiteral("Output 3"));
    EXPECT_EQ(shownText(output->toolTip()), "Pump & \"P1\" &lt;b&gt;");
    EXPECT_EQ(shownText(control<QLabel>(QStringLiteral("lblInput1"))->toolTip()),
              "Door\nTurns green when digital input 1 is on");
    const std::string ownTip = "If this is red, 2 or more outputs on this trigger have the same interlock group letter";
    EXPECT_EQ(shownText(control<QLabel>(QStringLiteral("lblIn5"))->toolTip()), "Garden\n" + ownTip);
    // Trigger 4 has no name, so its tip is compared as stored, without going through HTML: it must
    // be left just as it was.
    EXPECT_EQ(control<QLabel>(QStringLiteral("lblIn4"))->toolTip().toStdString(), ownTip);
    // Output 4 has neither a name nor a tip of its own, so it must not get an empty piece of
    // markup instead.
    EXPECT_EQ(control<QLabel>(QStringLiteral("lblBit3"))->toolTip(), QString());
}

}  // namespace
}  // namespace quarn::windowtest
