// A real click on the tray icon: the built quarn program under Xvfb with a window manager
// (openbox) and a tray host (trayer), clicked with xdotool. Skipped when one of them is missing.
// The left button restores the window; the right one opens the icon's menu (Show, Exit).

#include "quarn_process.h"

#include <chrono>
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

class TrayClick : public QuarnProcess, public ::testing::WithParamInterface<TrayUse> {
protected:
    void SetUp() override
    {
        QuarnProcess::SetUp();
        for (const char* tool : {"Xvfb", "openbox", "trayer", "xdotool"}) {
            if (!onPath(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        xvfb_ = std::make_unique<Process>("/usr/bin/env",
                                          std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24"},
                                          dir.path(), std::vector<std::string>{}, dir.file("xvfb.err"), true);
        const std::string number = xvfb_->readLine(kStartLimit);
        ASSERT_FALSE(number.empty());
        display_ = "DISPLAY=:" + number;
        wm_ = startTool("openbox", {});
        tray_ = startTool("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width",
                                     "60", "--heighttype", "pixel", "--height", "30"});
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

    std::string display_;
    std::unique_ptr<Process> xvfb_, wm_, tray_;
};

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
        kStartLimit));

    // Once hidden, the only visible window of the program is its icon in the tray. The window
    // manager may not have taken the window yet: minimise until it has.
    std::string icon;
    ASSERT_TRUE(waitUntil(
        [&] {
            xdotool({"windowminimize", window});
            const bool hidden = xdotool({"search", "--onlyvisible", "--name", "K8055 Server"}).empty();
            icon = xdotool({"search", "--onlyvisible", "--class", "quarn"});
            return hidden && !icon.empty();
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
    xdotool({"mousemove", "--window", icon, "5", "5", "click", std::to_string(use.button)});
    if (!use.keys.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the menu opens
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

}  // namespace
}  // namespace quarn::testing
