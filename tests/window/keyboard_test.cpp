// What keys and the mouse wheel reach: a keystroke or a wheel turn changes only the control the
// operator pointed at, also after a control has disabled itself under the focus.

#include "window_fixture.h"

#include <QComboBox>
#include <QPushButton>
#include <QSpinBox>
#include <QWheelEvent>

namespace quarn::windowtest {
namespace {

// Keystrokes follow the real focus here, so these tests need the window active: Qt reports a focus
// widget only within the active window.
class Keyboard : public WindowFixture {
protected:
    void startActive()
    {
        start();
        QApplication::setActiveWindow(form.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }

    // Types into whatever holds the focus now, as the operator's next keys would.
    static void typeIntoFocus(const QString& keys)
    {
        // A control that disables itself can leave no focus widget; the keys then go to the active
        // window.
        QWidget* target = QApplication::focusWidget();
        if (!target)
            target = QApplication::activeWindow();
        QTest::keyClicks(target, keys);
        // The focus is looked up again because the typed keys may have moved it; Return goes to
        // the control that would commit the value.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : target, Qt::Key_Return);
    }

    // Reads the boxes on screen, not the server state, so a test can compare the two separately.
    std::array<int, 8> outputTimes()
    {
        std::array<int, 8> times{};
        for (int o = 0; o < 8; ++o)
            times[o] = control<QSpinBox>("nudOutTime", o)->value();
        return times;
    }
};

TEST_F(Keyboard, DigitsTypedAfterSpaceOnTestChangeNoPulseTime)
{
    // The pulse must outlast the test, so that output 1 stays on and its Test button stays
    // disabled while keys are typed.
    writeSettings([](ServerState& s) { s.g_outTimes[0] = 600000; });
    startActive();
    auto* test = control<QPushButton>("bttnTest", 0);
    test->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(test->hasFocus());
    const auto before = outputTimes();

    QTest::keyClick(test, Qt::Key_Space);
    // Typing may start only once the button has disabled itself under the focus, since that is
    // when the focus could pass to a time box.
    ASSERT_TRUE(waitFor([&] { return lineOn(0) && !test->isEnabled(); }));
    typeIntoFocus(QStringLiteral("50"));

    EXPECT_EQ(outputTimes(), before);
    for (int o = 0; o < 8; ++o)
        EXPECT_EQ(state().g_outTimes[o], before[o]) << o;
}

TEST_F(Keyboard, SpaceAfterChoosingAHeldGroupByKeyPulsesNothing)
{
    writeSettings([](ServerState& s) { s.g_outTimes[2] = 600000; });
    startActive();
    click("bttnTest2");  // output 3 holds group C
    ASSERT_TRUE(waitFor([&] { return lineOn(2) && !control<QPushButton>("bttnTest", 2)->isEnabled(); }));

    auto* group = control<QComboBox>("cbxBit", 3);  // output 4, group D
    group->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(group->hasFocus());
    // Up lowers the index by one, from 3 (D) to 2 (C).
    QTest::keyClick(group, Qt::Key_Up);  // to C, held by output 3
    ASSERT_EQ(state().g_groups[3], 2);
    ASSERT_FALSE(group->isEnabled());

    // The disabled box may have passed the focus to a neighbour or to nothing, so Space goes
    // wherever it would land now.
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus ? focus : form.get(), Qt::Key_Space);
    QTest::qWait(300);  // a pulse would have reached the board by now
    // 0x04 is bit 2 alone: output 3 still pulses and nothing else came on.
    EXPECT_EQ(board->digitalOutputs(), 0x04);
    for (int o = 0; o < 8; ++o) {
        // Output 3 is skipped because its own pulse owns it; -1 means no owner.
        if (o != 2) {
            EXPECT_EQ(state().g_outOwners[o], -1) << o;
        }
    }
}

TEST_F(Keyboard, WheelChangesOnlyTheBoxThatHasTheFocus)
{
    startActive();
    struct Case {
        const char* name;
        std::function<int(QWidget*)> value;
    };
    const auto spinValue = [](QWidget* w) { return static_cast<QSpinBox*>(w)->value(); };
    const Case cases[] = {
        {"cbxBit2", [](QWidget* w) { return static_cast<QComboBox*>(w)->currentIndex(); }},
        {"nudOutTime4", spinValue},
        {"nudAnaOut1", spinValue},
        {"nudInputPollTime", spinValue},
    };
    auto turnWheel = [](QWidget* widget) {
        const QPointF centre = QPointF(widget->rect().center());
        // An angle delta of 120 is one wheel notch, turned upwards.
        QWheelEvent wheel(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(widget, &wheel);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* box = control<QWidget>(QString::fromLatin1(c.name));
        ASSERT_NE(box, nullptr);
        // Takes the focus off the box of the previous case, so each box starts without it.
        control<QWidget>("bttnSave")->setFocus();
        const int before = c.value(box);

        turnWheel(box);
        EXPECT_EQ(c.value(box), before);
        // The turn must not hand the box the focus either, or the next turn would change it.
        EXPECT_FALSE(box->hasFocus());

        box->setFocus(Qt::TabFocusReason);
        turnWheel(box);
        // Upwards raises a spin box but lowers a list's index, so the starting values need room
        // that way.
        EXPECT_NE(c.value(box), before);
    }
}

}  // namespace
}  // namespace quarn::windowtest
