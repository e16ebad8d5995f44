// A real click on the tray icon: the built quarn program under Xvfb with a window manager
// (openbox) and a tray host (trayer), clicked with xdotool. Skipped when one of them is missing.

#include "quarn_process.h"

#include <cstdlib>
#include <string>

namespace quarn::testing {
namespace {

bool onPath(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class TrayClick : public QuarnProcess, public ::testing::WithParamInterface<int> {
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

    xdotool({"mousemove", "--window", icon, "5", "5", "click", std::to_string(GetParam())});
    EXPECT_TRUE(waitUntil([&] { return !xdotool({"search", "--onlyvisible", "--name", "K8055 Server"}).empty(); },
                          std::chrono::seconds(10)));
    EXPECT_TRUE(quarn->running()) << readFile(dir.file("quarn.err"));
    EXPECT_EQ(request(pipe, "1"), "0");  // still serving

    quarn->signal(SIGTERM);
    EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
}

INSTANTIATE_TEST_SUITE_P(Buttons, TrayClick, ::testing::Values(1, 3),
                         [](const auto& info) { return info.param == 1 ? std::string("Left") : std::string("Right"); });

}  // namespace
}  // namespace quarn::testing
