// The window shows a board that does not answer: a line and the title say since when, the lamps
// are greyed, and everything is as before once the board is back.

#include "board_status.h"
#include "window_fixture.h"

#include <QGraphicsEffect>
#include <QLabel>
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

    // A Test click does nothing while the board is away.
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

}  // namespace
}  // namespace quarn::windowtest
