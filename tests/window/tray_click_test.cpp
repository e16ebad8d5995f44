// A real click on the tray icon: the built quarn program under Xvfb with a window manager
// (openbox) and a tray host (trayer), clicked with xdotool. Skipped when one of them is missing.
// The left button restores the window; the right one opens the icon's menu (Show, Exit).

#include "quarn_process.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quarn::testing {
namespace {

bool onPath(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct TrayUse {
    const char* name;
    int button;
    std::vector<std::string> keys;  // typed into the menu the click opened
    bool exits;                     // Exit: the program ends as by the window's EXIT
};

void PrintTo(const TrayUse& use, std::ostream* out)
{
    *out << use.name;
}

// Xvfb with openbox and trayer, and the helpers to drive the program there as a user would.
class TrayDesktop : public QuarnProcess {
protected:
    static constexpr int kScreenHeight = 768;
    static constexpr int kTrayHeight = 30;

    void SetUp() override
    {
        QuarnProcess::SetUp();
        for (const char* tool : {"Xvfb", "openbox", "trayer", "xdotool", "xprop"}) {
            if (!onPath(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        xvfb_ = std::make_unique<Process>("/usr/bin/env",
                                          std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1024x" + std::to_string(kScreenHeight) + "x24"},
                                          dir.path(), std::vector<std::string>{}, dir.file("xvfb.err"), true);
        const std::string number = xvfb_->readLine(kStartLimit);
        ASSERT_FALSE(number.empty());
        display_ = "DISPLAY=:" + number;
        // One after the other, each once it is ready: a window mapped while openbox is still
        // starting may never be managed (it stays unmapped, and the test would wait for nothing).
        // Openbox runs its start-up command once it manages windows.
        const std::string ready = dir.file("openbox.ready");
        wm_ = startTool("openbox", {"--startup", "touch " + ready});
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(ready); }, kStartLimit));
        tray_ = startTool("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width",
                                     "60", "--heighttype", "pixel", "--height", std::to_string(kTrayHeight)});
        ASSERT_TRUE(waitUntil([&] { return xprop({"-name", "panel", "WM_STATE"}).find("window state") != std::string::npos; },
                              kStartLimit))
            << "openbox never took trayer's panel";
    }

    // Runs xprop and returns what it prints.
    std::string xprop(const std::vector<std::string>& args)
    {
        Process run("/usr/bin/env", withArgs("xprop", args), dir.path(), {display_}, dir.file("xprop.err"), true);
        std::string all;
        for (std::string line; !(line = run.readLine(std::chrono::seconds(5))).empty();)
            all += line + "\n";
        run.waitExit(std::chrono::seconds(5));
        return all;
    }

    std::unique_ptr<Process> startTool(const std::string& tool, const std::vector<std::string>& args)
    {
        return std::make_unique<Process>("/usr/bin/env", withArgs(tool, args), dir.path(),
                                         std::vector<std::string>{display_}, dir.file(tool + ".err"));
    }

    static std::vector<std::string> withArgs(const std::string& tool, const std::vector<std::string>& args)
    {
        std::vector<std::string> all{tool};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // Runs xdotool and returns the first line it prints.
    std::string xdotool(const std::vector<std::string>& args)
    {
        Process run("/usr/bin/env", withArgs("xdotool", args), dir.path(), {display_}, dir.file("xdotool.err"), true);
        const std::string line = run.readLine(std::chrono::seconds(5));
        run.waitExit(std::chrono::seconds(5));
        return line;
    }

    std::unique_ptr<Process> startInTray(bool interactive = false)
    {
        std::vector<std::string> env{"QT_QPA_PLATFORM=xcb", display_, "QUARN_PIPE=" + dir.file("pipe"),
                                     "XDG_RUNTIME_DIR=" + dir.path()};
        if (!interactive)
            env.push_back("QUARN_NONINTERACTIVE=1");
        auto quarn = std::make_unique<Process>(quarnBinary(), std::vector<std::string>{"--simulate"}, dir.path(), env,
                                               dir.file("quarn.err"));
        EXPECT_TRUE(waitListening(dir.file("pipe")));
        return quarn;
    }

    std::string visibleWindow() { return xdotool({"search", "--onlyvisible", "--name", "K8055 Server"}); }

    bool waitShown(std::string& window, std::chrono::milliseconds limit = kStartLimit)
    {
        return waitUntil([&] { return !(window = visibleWindow()).empty(); }, limit);
    }

    // The window is hidden and the only visible window of the program is its icon, embedded in
    // the tray at the bottom right of the screen (until then it sits at the top left and takes
    // no clicks).
    bool hiddenInTray(std::string& icon)
    {
        icon = xdotool({"search", "--onlyvisible", "--class", "quarn"});
        return visibleWindow().empty() && !icon.empty() && geometry(icon)["Y"] >= kScreenHeight - kTrayHeight;
    }

    std::map<std::string, int> geometry(const std::string& window)
    {
        Process run("/usr/bin/env", withArgs("xdotool", {"getwindowgeometry", "--shell", window}), dir.path(),
                    {display_}, dir.file("xdotool.err"), true);
        std::map<std::string, int> values;
        for (std::string line; !(line = run.readLine(std::chrono::seconds(5))).empty();) {
            const auto equals = line.find('=');
            if (equals != std::string::npos && line.compare(0, equals, "WINDOW") != 0)
                values[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
        }
        run.waitExit(std::chrono::seconds(5));
        return values;
    }

    // A click on HIDE. The layout's positions are those of a 641 x 406 window scaled by the font
    // (form1_layout.cpp): HIDE's centre is at (467, 374) of them, the tab bar taken as 26 high.
    void clickHide(const std::string& window)
    {
        auto size = geometry(window);
        const int x = size["WIDTH"] * 467 / 641 + 2, y = size["HEIGHT"] * 374 / 406;
        xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
    }

    void clickIcon(const std::string& icon, int x, int y, int button)
    {
        xdotool({"mousemove", "--window", icon, std::to_string(x), std::to_string(y), "click", std::to_string(button)});
    }

    // The right button on the icon at height `y`; returns the menu's window once it is shown.
    std::string openMenu(const std::string& icon, int y)
    {
        clickIcon(icon, 5, y, 3);
        std::string menu;
        waitUntil(
            [&] {
                Process run("/usr/bin/env", withArgs("xdotool", {"search", "--onlyvisible", "--class", "quarn"}),
                            dir.path(), {display_}, dir.file("xdotool.err"), true);
                for (std::string line; !(line = run.readLine(std::chrono::seconds(5))).empty();) {
                    if (line != icon)
                        menu = line;
                }
                run.waitExit(std::chrono::seconds(5));
                return !menu.empty();
            },
            std::chrono::seconds(10));
        return menu;
    }

    std::string display_;
    std::unique_ptr<Process> xvfb_, wm_, tray_;
};

class TrayClick : public TrayDesktop, public ::testing::WithParamInterface<TrayUse> {};

TEST_P(TrayClick, RestoresTheWindowAndTheServerRunsOn)
{
    writeSettings(settingsText(settings()));
    const std::string pipe = dir.file("pipe");
    auto quarn = std::make_unique<Process>(
        quarnBinary(), std::vector<std::string>{"--simulate"}, dir.path(),
        std::vector<std::string>{"QT_QPA_PLATFORM=xcb", display_, "QUARN_NONINTERACTIVE=1", "QUARN_PIPE=" + pipe,
                                 "XDG_RUNTIME_DIR=" + dir.path()},
        dir.file("quarn.err"));
    ASSERT_TRUE(waitListening(pipe));
    std::string window;
    ASSERT_TRUE(waitUntil(
        [&] { return !(window = xdotool({"search", "--onlyvisible", "--name", "K8055 Server"})).empty(); },
        kStartLimit))
        << readFile(dir.file("quarn.err"));

    // Once hidden, the only visible window of the program is its icon in the tray. The window
    // manager may not have taken the window yet: minimise until it has.
    std::string icon;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (!visibleWindow().empty())
                xdotool({"windowminimize", window});
            return hiddenInTray(icon);
        },
        std::chrono::seconds(10)));

    // The window manager sees the fixed-size window without a maximise action.
    if (onPath("xprop")) {
        Process xprop("/usr/bin/env", withArgs("xprop", {"-id", window, "_NET_WM_ALLOWED_ACTIONS"}), dir.path(),
                      {display_}, dir.file("xprop.err"), true);
        const std::string actions = xprop.readLine(std::chrono::seconds(5));
        xprop.waitExit(std::chrono::seconds(5));
        EXPECT_NE(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;
        EXPECT_EQ(actions.find("MAXIMIZE"), std::string::npos) << actions;
    }

    const TrayUse& use = GetParam();
    if (use.keys.empty()) {
        clickIcon(icon, 5, 5, use.button);
    } else {
        ASSERT_FALSE(openMenu(icon, 5).empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the menu takes the keyboard
        std::vector<std::string> keys{"key", "--delay", "100"};
        keys.insert(keys.end(), use.keys.begin(), use.keys.end());
        xdotool(keys);
    }
    if (use.exits) {
        EXPECT_EQ(quarn->waitExit(kExitLimit), 1) << readFile(dir.file("quarn.err"));
        const int fd = connectTo(pipe);
        EXPECT_LT(fd, 0) << "still listening after Exit";
        if (fd >= 0)
            ::close(fd);
        return;
    }
    EXPECT_TRUE(waitUntil([&] { return !xdotool({"search", "--onlyvisible", "--name", "K8055 Server"}).empty(); },
                          std::chrono::seconds(10)));
    EXPECT_TRUE(quarn->running()) << readFile(dir.file("quarn.err"));
    EXPECT_EQ(request(pipe, "1"), "0");  // still serving

    quarn->signal(SIGTERM);
    EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
}

INSTANTIATE_TEST_SUITE_P(Buttons, TrayClick,
                         ::testing::Values(TrayUse{"Left", 1, {}, false}, TrayUse{"MenuShow", 3, {"Down", "Return"}, false},
                                           TrayUse{"MenuExit", 3, {"Down", "Down", "Return"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class PutAway { Hide, Minimise };
enum class BringBack { LeftClick, MenuShow };
struct RestoreWay {
    const char* name;
    PutAway away;
    BringBack back;
};

void PrintTo(const RestoreWay& way, std::ostream* out)
{
    *out << way.name;
}

class TrayRestore : public TrayDesktop, public ::testing::WithParamInterface<RestoreWay> {};

// One click (or Show) restores the window, every time: the window is shown and stays. A window
// that the desktop puts back into the tray does so within milliseconds of showing.
TEST_P(TrayRestore, EveryRestoreShowsTheWindowAndItStays)
{
    constexpr int kRounds = 8;
    constexpr auto kStays = std::chrono::milliseconds(1500);
    writeSettings(settingsText(settings()));
    auto quarn = startInTray();
    std::string window;
    ASSERT_TRUE(waitShown(window));
    const RestoreWay& way = GetParam();
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The window manager may not have taken the window yet: put it away until it is.
        std::string icon;
        ASSERT_TRUE(waitUntil(
            [&] {
                if (!visibleWindow().empty()) {
                    if (way.away == PutAway::Hide)
                        clickHide(window);
                    else
                        xdotool({"windowminimize", window});
                }
                return hiddenInTray(icon);
            },
            std::chrono::seconds(10)));
        auto place = geometry(icon);
        if (way.back == BringBack::LeftClick) {
            clickIcon(icon, 5, 5, 1);
        } else {
            ASSERT_FALSE(openMenu(icon, place["HEIGHT"] - 3).empty());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the menu takes the keyboard
            xdotool({"key", "--delay", "100", "Down", "Return"});
        }
        ASSERT_TRUE(waitShown(window, std::chrono::seconds(10))) << "the window did not come back";
        std::this_thread::sleep_for(kStays);
        ASSERT_FALSE(visibleWindow().empty()) << "the window went back into the tray";
        ASSERT_TRUE(quarn->running()) << readFile(dir.file("quarn.err"));
    }
    EXPECT_EQ(request(dir.file("pipe"), "1"), "0");
    quarn->signal(SIGTERM);
    EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, TrayRestore,
                         ::testing::Values(RestoreWay{"HideThenClick", PutAway::Hide, BringBack::LeftClick},
                                           RestoreWay{"HideThenShow", PutAway::Hide, BringBack::MenuShow},
                                           RestoreWay{"MinimiseThenClick", PutAway::Minimise, BringBack::LeftClick}),
                         [](const auto& info) { return std::string(info.param.name); });

// The menu opens beside the icon: a click on the part of the icon above the right click that
// opened it once landed on Exit, and the program ended with nobody asking.
TEST_F(TrayDesktop, AClickOnTheIconWhileItsMenuIsOpenDoesNotExit)
{
    writeSettings(settingsText(settings()));
    auto quarn = startInTray();
    std::string window, icon;
    ASSERT_TRUE(waitShown(window));
    ASSERT_TRUE(waitUntil(
        [&] {
            if (!visibleWindow().empty())
                clickHide(window);
            return hiddenInTray(icon);
        },
        std::chrono::seconds(10)));
    auto place = geometry(icon);
    const std::string menu = openMenu(icon, place["HEIGHT"] - 3);  // low on the icon
    ASSERT_FALSE(menu.empty());
    auto shown = geometry(menu);
    const bool apart = shown["Y"] + shown["HEIGHT"] <= place["Y"] || shown["Y"] >= place["Y"] + place["HEIGHT"] ||
                       shown["X"] + shown["WIDTH"] <= place["X"] || shown["X"] >= place["X"] + place["WIDTH"];
    EXPECT_TRUE(apart) << "menu at " << shown["X"] << "," << shown["Y"] << " " << shown["WIDTH"] << "x"
                       << shown["HEIGHT"] << ", icon at " << place["X"] << "," << place["Y"];

    clickIcon(icon, 5, 1, 1);  // high on the icon
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(quarn->running()) << readFile(dir.file("quarn.err"));
    EXPECT_EQ(request(dir.file("pipe"), "1"), "0");
    // The tray works on as before.
    ASSERT_TRUE(waitUntil([&] { return hiddenInTray(icon); }, std::chrono::seconds(5)));
    clickIcon(icon, 5, 5, 1);
    EXPECT_TRUE(waitShown(window, std::chrono::seconds(10)));
    quarn->signal(SIGTERM);
    EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
}

// A message box that closes while the window is in the tray leaves the program running: the
// window's closing is the only end, not the last visible window's.
TEST_F(TrayDesktop, ANoticeClosedWhileTheWindowIsInTheTrayEndsNothing)
{
    const std::string folder = dir.file("inputs");
    std::filesystem::create_directory(folder);
    settings().g_LogfilePath.set(folder);
    settings().g_InputPollTime = 100;
    writeSettings(settingsText(settings()));
    auto quarn = startInTray(true);
    std::string window, icon;
    ASSERT_TRUE(waitShown(window));
    ASSERT_TRUE(waitUntil(
        [&] {
            if (!visibleWindow().empty())
                clickHide(window);
            return hiddenInTray(icon);
        },
        std::chrono::seconds(10)));

    std::filesystem::remove_all(folder);  // the next input file cannot be written: a notice
    std::string box;
    ASSERT_TRUE(waitUntil([&] { return !(box = xdotool({"search", "--onlyvisible", "--name", "^quarn$"})).empty(); },
                          std::chrono::seconds(10)))
        << readFile(dir.file("quarn.err"));
    xdotool({"windowactivate", "--sync", box});
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return xdotool({"search", "--onlyvisible", "--name", "^quarn$"}).empty(); },
                          std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(quarn->running()) << readFile(dir.file("quarn.err"));
    EXPECT_TRUE(hiddenInTray(icon));
    EXPECT_EQ(request(dir.file("pipe"), "1"), "0");
    quarn->signal(SIGTERM);
    EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
}

}  // namespace
}  // namespace quarn::testing
