// Not a check: saves pictures of both pages for the documentation when QUARN_SCREENSHOT_DIR names
// a folder (scripts/screenshot.sh runs it under Xvfb). Skipped otherwise.

#include "window_fixture.h"

#include <QLabel>
#include <QPixmap>
#include <QTabWidget>

namespace quarn::windowtest {
namespace {

class Screenshots : public WindowFixture {};

TEST_F(Screenshots, BothPages)
{
    const char* folder = std::getenv("QUARN_SCREENSHOT_DIR");
    if (!folder || !*folder)
        GTEST_SKIP() << "QUARN_SCREENSHOT_DIR not set";
    // A board that shows something: one inverted output at rest, inputs 1 and 3 on, a clash.
    writeSettings([](ServerState& s) {
        s.g_inverts[5] = 1;
        s.g_groups[1] = 0;
        s.g_xbar[0][1] = 1;
        s.g_usetime[2] = 2;
        s.g_usetime[3] = 0;
        s.g_InputPollTime = 100;
        s.g_anaOuts[0] = 128;
    });
    start();
    board->setInputs({0x11, 57, 203, 1234, 42});
    ASSERT_TRUE(waitFor([&] { return lampLit(5) && control<QLabel>("lblAnaIn1")->text() == "57"; }));

    auto* tabs = control<QTabWidget>("tabControl1");
    const struct {
        int page;
        const char* file;
    } pages[] = {{0, "operate.png"}, {1, "configure.png"}};
    for (const auto& page : pages) {
        tabs->setCurrentIndex(page.page);
        QTest::qWait(200);
        const QString path = QString::fromLocal8Bit(folder) + "/" + page.file;
        EXPECT_TRUE(form->grab().save(path)) << path.toStdString();
    }
}

}  // namespace
}  // namespace quarn::windowtest
