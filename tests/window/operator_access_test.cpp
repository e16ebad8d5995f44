// The window without a mouse and from the tray: every control reached by Tab in a sensible order
// with a focus mark that shows, Ctrl+Tab between the pages, the Off (release) of an output that a
// "stays on" trigger holds, the tray icon's menu and tooltip, and no maximise button.

#include "window_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>

#include <set>

namespace quarn::windowtest {
namespace {

class OperatorAccess : public WindowFixture {
protected:
    void startActive()
    {
        start();
        QApplication::setActiveWindow(form.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }

    QTabWidget* tabs() { return control<QTabWidget>(QStringLiteral("tabControl1")); }

    // The widgets that Tab visits, in order, from the tab bar round to it again.
    std::vector<QWidget*> tabCycle()
    {
        QTabBar* bar = tabs()->tabBar();
        bar->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(waitFor([&] { return bar->hasFocus(); }));
        std::vector<QWidget*> visited;
        for (int i = 0; i < 400; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* now = QApplication::focusWidget();
            if (!now || now == bar)
                break;
            visited.push_back(now);
        }
        return visited;
    }

    static size_t indexOf(const std::vector<QWidget*>& order, QWidget* widget)
    {
        return static_cast<size_t>(std::find(order.begin(), order.end(), widget) - order.begin());
    }

    // Pixels of `colour` in the widget as it is drawn now.
    static int pixelsOf(QWidget* widget, const QColor& colour)
    {
        const QImage image = widget->grab().toImage();
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                count += image.pixelColor(x, y).rgb() == colour.rgb() ? 1 : 0;
        }
        return count;
    }
};

TEST_F(OperatorAccess, TabReachesEveryControlOfBothPagesInRowOrder)
{
    startActive();
    const auto operate = tabCycle();
    for (int o = 0; o < 8; ++o) {
        SCOPED_TRACE(o);
        // Row by row: Test, time, group, invert.
        const size_t test = indexOf(operate, control<QWidget>("bttnTest", o));
        ASSERT_LT(test, operate.size());
        ASSERT_LT(test + 3, operate.size());
        EXPECT_EQ(operate[test + 1], control<QWidget>("nudOutTime", o));
        EXPECT_EQ(operate[test + 2], control<QWidget>("cbxBit", o));
        EXPECT_EQ(operate[test + 3], control<QWidget>("chkInv", o));
    }
    for (const char* name : {"nudInputPollTime", "btnPickLogDir", "bttnCtr1Res", "bttnCtr2Res", "nudAnaOut1",
                             "nudAnaOut2", "bttnSave", "bttnHide", "bttnExit"})
        EXPECT_LT(indexOf(operate, control<QWidget>(QString::fromLatin1(name))), operate.size()) << name;

    tabs()->setCurrentIndex(1);
    const auto configure = tabCycle();
    for (int t = 0; t < 8; ++t) {
        SCOPED_TRACE(t);
        // Trigger by trigger: its eight output boxes, its time (enabled in the Trigger mode
        // only), its mode.
        const size_t first = indexOf(configure, control<QWidget>(QStringLiteral("chk%1%2").arg(t).arg(0)));
        ASSERT_LT(first + 9, configure.size());
        for (int o = 1; o < 8; ++o)
            EXPECT_EQ(configure[first + o], control<QWidget>(QStringLiteral("chk%1%2").arg(t).arg(o))) << o;
        size_t next = first + 8;
        if (control<QWidget>("nudInTime", t)->isEnabled()) {
            EXPECT_EQ(configure[next++], control<QWidget>("nudInTime", t));
        }
        QWidget* mode = configure[next];
        EXPECT_TRUE(qobject_cast<QRadioButton*>(mode) && mode->objectName().startsWith(QStringLiteral("radIn%1").arg(t)))
            << mode->objectName().toStdString();
    }
    // A time box that is enabled is reached too.
    auto* mode = control<QRadioButton>(QStringLiteral("radIn4Code"));
    mode->setChecked(true);
    const auto again = tabCycle();
    EXPECT_EQ(again[indexOf(again, control<QWidget>(QStringLiteral("chk47"))) + 1], control<QWidget>("nudInTime", 4));

    // A box reached by keys is switched by Space, as a click would.
    auto* box = control<QCheckBox>(QStringLiteral("chk35"));
    box->setFocus(Qt::TabFocusReason);
    const bool before = box->isChecked();
    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_NE(box->isChecked(), before);
    EXPECT_EQ(state().g_xbar[3][5], box->isChecked() ? 1 : 0);
}

TEST_F(OperatorAccess, CtrlTabTurnsThePagesFromInsideAPage)
{
    startActive();
    struct Step {
        const char* from;  // the control that holds the focus
        QKeyCombination keys;
        int page;
    };
    const Step steps[] = {
        {"chkInv3", Qt::CTRL | Qt::Key_Tab, 1},
        {"chk52", Qt::CTRL | Qt::Key_Tab, 0},
        {"nudOutTime4", Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, 1},
        {"radIn6None", Qt::CTRL | Qt::Key_PageUp, 0},
        {"cbxBit1", Qt::CTRL | Qt::Key_PageDown, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.from);
        QWidget* from = control<QWidget>(QString::fromLatin1(step.from));
        from->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitFor([&] { return from->hasFocus(); }));
        QTest::keyClick(from, step.keys.key(), step.keys.keyboardModifiers());
        EXPECT_EQ(tabs()->currentIndex(), step.page);
        EXPECT_TRUE(tabs()->tabBar()->hasFocus());
    }
}

// The focus mark is a solid frame in the highlight colour, on the tab bar and on the small boxes
// that had none to speak of.
TEST_F(OperatorAccess, FocusedControlsShowAFrameInTheHighlightColour)
{
    startActive();
    const QColor highlight = form->palette().color(QPalette::Active, QPalette::Highlight);
    QWidget* unfocused = control<QWidget>("bttnSave");
    for (QWidget* widget : {static_cast<QWidget*>(tabs()->tabBar()), control<QWidget>("chkInv0"),
                            control<QWidget>("bttnTest2")}) {
        SCOPED_TRACE(widget->objectName().toStdString());
        unfocused->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitFor([&] { return unfocused->hasFocus(); }));
        const int without = pixelsOf(widget, highlight);
        widget->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitFor([&] { return widget->hasFocus(); }));
        const int with = pixelsOf(widget, highlight);
        // A 2-pixel frame round even the smallest mark (a 13-pixel box) is over 80 pixels.
        EXPECT_GE(with - without, 80) << "with " << with << ", without " << without;
    }
}

// Every Tab stop of both pages, the link above them included, shows the same frame when it has
// the focus; the drop-down lists and the link showed none.
TEST_F(OperatorAccess, EveryTabStopShowsTheFrame)
{
    startActive();
    const QColor highlight = form->palette().color(QPalette::Active, QPalette::Highlight);
    for (int page : {0, 1}) {
        tabs()->setCurrentIndex(page);
        const auto stops = tabCycle();
        ASSERT_GT(stops.size(), 40u);
        if (page == 0) {
            EXPECT_LT(indexOf(stops, control<QWidget>(QStringLiteral("linkLabel1"))), stops.size());
        }
        QWidget* bar = tabs()->tabBar();
        for (QWidget* widget : stops) {
            SCOPED_TRACE(widget->objectName().toStdString());
            bar->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(waitFor([&] { return bar->hasFocus(); }));
            const int without = pixelsOf(widget, highlight);
            widget->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(waitFor([&] { return widget->hasFocus(); }));
            const int with = pixelsOf(widget, highlight);
            // A 2-pixel frame round even the smallest mark (a 13-pixel box) is over 80 pixels.
            EXPECT_GE(with - without, 80) << "with " << with << ", without " << without;
        }
    }
    // The link's frame is the 2-pixel frame round the whole link, as on a button.
    auto* link = control<QWidget>(QStringLiteral("linkLabel1"));
    link->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return link->hasFocus(); }));
    const QImage image = link->grab().toImage();
    const int middle = image.height() / 2;
    for (int x : {0, 1, image.width() - 2, image.width() - 1}) {
        EXPECT_EQ(image.pixelColor(x, middle).rgb(), highlight.rgb()) << "column " << x;
    }
    EXPECT_NE(image.pixelColor(2, middle).rgb(), highlight.rgb());
}

// Tab reaches a trigger's mode at its selected button, so that Space changes nothing; the arrow
// keys move the selection within the trigger's three buttons, and only there.
TEST_F(OperatorAccess, TabLandsOnTheSelectedModeAndArrowsMoveIt)
{
    writeSettings([](ServerState& s) {
        for (int t = 0; t < 8; ++t)
            s.g_usetime[t] = t % 3;  // None, Outputs, Trigger, None, ...
        s.g_usetime[0] = 0;  // trigger 1 stays on
    });
    startActive();
    tabs()->setCurrentIndex(1);
    const auto stops = tabCycle();
    const char* suffixes[] = {"None", "Out", "Code"};
    for (int t = 0; t < 8; ++t) {
        SCOPED_TRACE(t);
        int reached = 0;
        for (QWidget* widget : stops) {
            if (widget->objectName().startsWith(QStringLiteral("radIn%1").arg(t))) {
                ++reached;
                EXPECT_EQ(widget->objectName(), QStringLiteral("radIn%1%2").arg(t).arg(suffixes[t % 3]));
            }
        }
        EXPECT_EQ(reached, 1);
    }

    // Trigger 1 holds output 1 on; Space on its mode as Tab reaches it keeps the mode and the output.
    ASSERT_EQ(runCommand(1), 0);
    ASSERT_TRUE(waitFor([&] { return lineOn(0); }));
    auto* none = control<QRadioButton>(QStringLiteral("radIn0None"));
    const size_t at = indexOf(stops, none);
    ASSERT_LT(at, stops.size());
    stops[at - 1]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(stops[at - 1], Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), none);
    QTest::keyClick(none, Qt::Key_Space);
    QTest::qWait(300);  // a release would have reached the board by now
    EXPECT_TRUE(none->isChecked());
    EXPECT_EQ(state().g_usetime[0], 0);
    EXPECT_TRUE(lineOn(0));

    // Up moves the selection to Outputs (the mode changes, as a click would), Down back to None;
    // Up and Down stop in the trigger's own column.
    auto* outputs = control<QRadioButton>(QStringLiteral("radIn0Out"));
    QTest::keyClick(none, Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), outputs);
    EXPECT_TRUE(outputs->isChecked());
    EXPECT_EQ(state().g_usetime[0], 1);
    QTest::keyClick(outputs, Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), none);
    EXPECT_TRUE(none->isChecked());
    QTest::keyClick(none, Qt::Key_Down);
    EXPECT_TRUE(QApplication::focusWidget()->objectName().startsWith(QStringLiteral("radIn0")))
        << QApplication::focusWidget()->objectName().toStdString();
    // Tab from the mode leaves the trigger for the next one's boxes.
    QWidget* mode = QApplication::focusWidget();
    QTest::keyClick(mode, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), control<QWidget>(QStringLiteral("chk10")));
}

// Ctrl+PgUp and Ctrl+PgDown name a side and stop at the first and last page; Ctrl+Tab and
// Ctrl+Shift+Tab go round.
TEST_F(OperatorAccess, CtrlPageKeysStopAtTheEndsCtrlTabGoesRound)
{
    startActive();
    struct Step {
        int from;
        QKeyCombination keys;
        int page;
    };
    const Step steps[] = {
        {0, Qt::CTRL | Qt::Key_PageUp, 0},
        {1, Qt::CTRL | Qt::Key_PageDown, 1},
        {0, Qt::CTRL | Qt::Key_PageDown, 1},
        {1, Qt::CTRL | Qt::Key_PageUp, 0},
        {1, Qt::CTRL | Qt::Key_Tab, 0},
        {0, Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(QKeySequence(step.keys).toString().toStdString() + " from page " + std::to_string(step.from));
        tabs()->setCurrentIndex(step.from);
        QWidget* bar = tabs()->tabBar();
        bar->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitFor([&] { return bar->hasFocus(); }));
        QTest::keyClick(bar, step.keys.key(), step.keys.keyboardModifiers());
        EXPECT_EQ(tabs()->currentIndex(), step.page);
    }
}

class ReleaseOnTheRow : public OperatorAccess {
protected:
    // Trigger 1 stays on (None) with outputs 3 and 6; trigger 2 stays on with output 5; trigger 3
    // is timed (Trigger, 60 s) with output 8. Every output in a group of its own.
    void startWithTriggers()
    {
        writeSettings([](ServerState& s) {
            for (int o = 0; o < 8; ++o) {
                s.g_groups[o] = o;
                for (int t = 0; t < 8; ++t)
                    s.g_xbar[t][o] = 0;
            }
            s.g_xbar[0][2] = s.g_xbar[0][5] = 1;
            s.g_xbar[1][4] = 1;
            s.g_xbar[2][7] = 1;
            s.g_usetime[0] = 0;
            s.g_usetime[1] = 0;
            s.g_usetime[2] = 2;
            s.g_inTimes[2] = 60000;
            s.g_outTimes[1] = 300;
        });
        startActive();
    }

    QPushButton* rowButton(int output) { return control<QPushButton>("bttnTest", output); }
    bool offersRelease(int output)
    {
        return rowButton(output)->isEnabled() && rowButton(output)->text() == QStringLiteral("Off");
    }
};

TEST_F(ReleaseOnTheRow, OffReleasesOnlyTheStaysOnTriggerThatHoldsTheRow)
{
    startWithTriggers();
    ASSERT_EQ(runCommand(1), 0);  // as from the web
    ASSERT_EQ(runCommand(2), 1);
    ASSERT_EQ(runCommand(3), 2);
    ASSERT_TRUE(waitFor([&] { return lineOn(2) && lineOn(5) && lineOn(4) && lineOn(7); }));
    ASSERT_TRUE(waitFor([&] { return offersRelease(2) && offersRelease(5) && offersRelease(4); }));
    // A timed trigger ends by itself: its row stays as it was, disabled.
    EXPECT_FALSE(rowButton(7)->isEnabled());
    EXPECT_EQ(rowButton(7)->text(), QStringLiteral("Test"));

    // Off on output 6's row releases trigger 1: outputs 3 and 6, nothing of triggers 2 and 3.
    QTest::mouseClick(rowButton(5), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !lineOn(2) && !lineOn(5); }));
    EXPECT_TRUE(lineOn(4));
    EXPECT_TRUE(lineOn(7));
    for (int output : {2, 5}) {
        EXPECT_TRUE(waitFor([&] {
            return rowButton(output)->text() == QStringLiteral("Test") && rowButton(output)->isEnabled();
        })) << output;
    }
    EXPECT_TRUE(offersRelease(4));
    EXPECT_EQ(state().g_outOwners[2], -1);

    // The released group is free again: the web may switch trigger 1 on once more.
    EXPECT_EQ(runCommand(1), 0);
    EXPECT_TRUE(waitFor([&] { return lineOn(2) && offersRelease(2); }));

    // Space on a focused Off does the same as a click.
    rowButton(4)->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return rowButton(4)->hasFocus(); }));
    QTest::keyClick(rowButton(4), Qt::Key_Space);
    EXPECT_TRUE(waitFor([&] { return !lineOn(4); }));
    EXPECT_TRUE(lineOn(2));
}

// A test pulse holds its output in the name of the trigger with the output's number; that
// trigger staying on must not turn the pulse's Test button into an Off.
TEST_F(ReleaseOnTheRow, ATestPulseOffersNoRelease)
{
    startWithTriggers();  // trigger 2 (index 1) stays on
    QTest::mouseClick(rowButton(1), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return lineOn(1); }));
    EXPECT_TRUE(waitFor([&] { return !rowButton(1)->isEnabled(); }));
    EXPECT_EQ(rowButton(1)->text(), QStringLiteral("Test"));
    // Once the pulse is over, a switch-on by trigger 2 itself offers its Off.
    ASSERT_TRUE(waitFor([&] { return !lineOn(1) && rowButton(1)->isEnabled(); }));
    ASSERT_EQ(runCommand(2), 1);
    EXPECT_TRUE(waitFor([&] { return lineOn(4) && offersRelease(4); }));
}

TEST_F(OperatorAccess, TrayMenuShowsTheWindowAndExitSwitchesEverythingOff)
{
    writeSettings([](ServerState& s) {
        s.g_usetime[0] = 0;  // trigger 1 stays on
    });
    start();
    form->setTrayProbe([] { return true; });
    auto* tray = control<QSystemTrayIcon>(QStringLiteral("notifyIcon1"));
    auto* menu = control<QMenu>(QStringLiteral("trayMenu"));
    ASSERT_NE(menu, nullptr);
    // The window places the menu itself (beside the icon); the toolkit's own would go over it.
    EXPECT_EQ(tray->contextMenu(), nullptr);
    QStringList captions;
    for (QAction* action : menu->actions())
        captions << action->text();
    EXPECT_EQ(captions, (QStringList{QStringLiteral("Show"), QStringLiteral("Exit")}));

    // The right button opens the menu and leaves the window where it is.
    click(QStringLiteral("bttnHide"));
    ASSERT_TRUE(waitFor([&] { return form->isHidden() && tray->isVisible(); }));
    emit tray->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(waitFor([&] { return menu->isVisible(); }));
    QTest::qWait(200);
    EXPECT_TRUE(form->isHidden());

    menu->hide();
    menu->actions().at(0)->trigger();
    EXPECT_TRUE(waitFor([&] { return form->isVisible() && !tray->isVisible(); }));

    ASSERT_EQ(runCommand(1), 0);
    ASSERT_TRUE(waitFor([&] { return board->digitalOutputs() != 0; }));
    bool closed = false;
    QObject::connect(form.get(), &Form1::closed, [&] { closed = true; });
    menu->actions().at(1)->trigger();
    EXPECT_TRUE(waitFor([&] { return closed; }));
    EXPECT_EQ(board->digitalOutputs(), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("quarn.ini")));
}

TEST_F(OperatorAccess, TrayTooltipShowsTheBoardsAddressAndWhetherItIsConnected)
{
    writeSettings([](ServerState& s) { s.g_InputPollTime = 100; });
    start({2});
    auto* tray = control<QSystemTrayIcon>(QStringLiteral("notifyIcon1"));
    EXPECT_EQ(tray->toolTip(), QStringLiteral("K8055 Server\nBoard address 2: connected"));
    board->unplug();
    EXPECT_TRUE(waitFor([&] { return tray->toolTip().endsWith(QStringLiteral("Board address 2: not connected")); },
                        10000))
        << tray->toolTip().toStdString();
    board->plug();
    EXPECT_TRUE(waitFor([&] { return tray->toolTip().endsWith(QStringLiteral("Board address 2: connected")); }, 15000))
        << tray->toolTip().toStdString();
}

// The window cannot be resized, so it offers no maximise button.
TEST_F(OperatorAccess, TheFixedSizeWindowHasNoMaximiseButton)
{
    start();
    EXPECT_FALSE(form->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(form->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
}

}  // namespace
}  // namespace quarn::windowtest
