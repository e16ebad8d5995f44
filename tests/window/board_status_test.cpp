// The window shows a board that does not answer: a line and the title say since when, the lamps
// are greyed, and everything is as before once the board is back.

#include "board_status.h"
#include "window_fixture.h"

#include <QGraphicsEffect>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

namespace quarn::windowtest {
namespace {

using BoardStatusTest = WindowFixture;

TEST_F(BoardStatusTest, AnAbsentBoardIsShownWithItsTimeAndTheLampsGreyedUntilItIsBack)
{
    writeSettings([](ServerState& s) { s.g_InputPollTime = 100; });
    start();
    auto* status = form->findChild<BoardStatus*>();
    ASSERT_NE(status, nullptr);
    auto* line = control<QLabel>(QStringLiteral("lblBoardAway"));
    ASSERT_NE(line, nullptr);
    const QString title = form->windowTitle();
    EXPECT_FALSE(line->isVisible());
    EXPECT_EQ(control<QWidget>(QStringLiteral("lblBit0"))->graphicsEffect(), nullptr);

    board->unplug();
    ASSERT_TRUE(waitFor([&] { return status->showsAway(); })) << "the window never showed the absence";
    EXPECT_TRUE(line->isVisible());
    const QString expected = BoardStatus::awayText(address, state().board.sinceMs());
    EXPECT_EQ(line->text(), expected);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Board 0 not connected since \\d\\d:\\d\\d:\\d\\d$"))
                    .match(line->text())
                    .hasMatch())
        << line->text().toStdString();
    EXPECT_TRUE(form->windowTitle().startsWith(title)) << form->windowTitle().toStdString();
    EXPECT_TRUE(form->windowTitle().endsWith(expected)) << form->windowTitle().toStdString();
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(control<QWidget>("lblBit", i)->graphicsEffect(), nullptr) << "output lamp " << i;
    for (int i = 1; i <= 5; ++i)
        EXPECT_NE(control<QWidget>("lblInput", i)->graphicsEffect(), nullptr) << "input lamp " << i;

    // A Test click does nothing while the board is away (the button is disabled).
    click(QStringLiteral("bttnTest0"));
    QTest::qWait(300);
    EXPECT_FALSE(lampLit(0));
    EXPECT_EQ(state().g_outOwners[0], -1);

    board->plug();
    ASSERT_TRUE(waitFor([&] { return !status->showsAway(); })) << "the absence stayed on the window";
    EXPECT_FALSE(line->isVisible());
    EXPECT_EQ(form->windowTitle(), title);
    EXPECT_EQ(control<QWidget>(QStringLiteral("lblBit0"))->graphicsEffect(), nullptr);
    EXPECT_EQ(control<QWidget>(QStringLiteral("lblInput5"))->graphicsEffect(), nullptr);
    click(QStringLiteral("bttnTest0"));
    EXPECT_TRUE(waitFor([&] { return lampLit(0) && lineOn(0); }));
}

// As on the board page: what cannot work while the board is away is disabled, with the reason in
// its tooltip and the line on the page; once the board is back each button is as its output's
// group allows (a held group keeps its Test disabled, a "stays on" trigger's row offers Off again).
TEST_F(BoardStatusTest, TestAndResetAreDisabledWithTheReasonWhileTheBoardIsAway)
{
    writeSettings([](ServerState& s) {
        s.g_InputPollTime = 100;
        for (int o = 0; o < 8; ++o) {
            s.g_groups[o] = o;
            for (int t = 0; t < 8; ++t)
                s.g_xbar[t][o] = 0;
        }
        s.g_groups[1] = 2;  // outputs 2 and 3 share a group
        s.g_xbar[0][2] = 1;
        s.g_usetime[0] = 0;  // trigger 1 keeps output 3 on
    });
    start();
    auto* status = form->findChild<BoardStatus*>();
    ASSERT_NE(status, nullptr);
    std::vector<QPushButton*> tests;
    for (int o = 0; o < 8; ++o)
        tests.push_back(control<QPushButton>("bttnTest", o));
    std::vector<QPushButton*> resets{control<QPushButton>("bttnCtr1Res"), control<QPushButton>("bttnCtr2Res")};
    ASSERT_EQ(runCommand(1), 0);
    ASSERT_TRUE(waitFor([&] { return lineOn(2) && tests[2]->isEnabled() && tests[2]->text() == "Off"; }));
    ASSERT_FALSE(tests[1]->isEnabled());  // its group is held
    QApplication::setActiveWindow(form.get());
    tests[0]->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return tests[0]->hasFocus(); }));

    board->unplug();
    ASSERT_TRUE(waitFor([&] { return status->showsAway(); }));
    for (QPushButton* button : tests) {
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
        EXPECT_TRUE(button->toolTip().startsWith(status->text())) << button->toolTip().toStdString();
    }
    for (QPushButton* button : resets) {
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
        EXPECT_TRUE(button->toolTip().startsWith(status->text())) << button->toolTip().toStdString();
    }
    // The focus left the disabled Test for its lamp, not for the time box next to it.
    EXPECT_EQ(QApplication::focusWidget(), control<QWidget>("lblBit", 0));

    board->plug();
    ASSERT_TRUE(waitFor([&] { return !status->showsAway(); }));
    EXPECT_TRUE(waitFor([&] { return lineOn(2); }));  // the trigger's output is on again
    for (int o : {0, 3, 4, 5, 6, 7}) {
        EXPECT_TRUE(tests[o]->isEnabled()) << o;
        EXPECT_EQ(tests[o]->toolTip(), QStringLiteral("Click to test output %1").arg(o + 1));
    }
    EXPECT_FALSE(tests[1]->isEnabled());
    EXPECT_TRUE(tests[2]->isEnabled());
    EXPECT_EQ(tests[2]->text(), QStringLiteral("Off"));
    EXPECT_TRUE(tests[2]->toolTip().startsWith(QStringLiteral("Release trigger 1")));
    for (QPushButton* button : resets) {
        EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
        EXPECT_FALSE(button->toolTip().contains(QStringLiteral("not connected")));
    }

    // They work again: Reset clears a counter, Off releases the trigger.
    board->setInputs({0, 0, 0, 17, 0});
    ASSERT_TRUE(waitFor([&] { return control<QLabel>("lblCtrVal1")->text() == "17"; }));
    QTest::mouseClick(resets[0], Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return control<QLabel>("lblCtrVal1")->text() == "0"; }));
    QTest::mouseClick(tests[2], Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !lineOn(2); }));
}

}  // namespace
}  // namespace quarn::windowtest
