// A settings file that quarn cannot use: the operator is told which line and why, the file is
// never saved over at close, and SAVE on purpose replaces it while keeping it as quarn.ini.bad.

#include "window_fixture.h"

#include <QPushButton>

#include <sys/stat.h>

namespace quarn::windowtest {
namespace {

namespace fs = std::filesystem;

// A good file (factory settings, input file in the test's folder) with line `line` replaced.
std::string fileWithLine(const std::string& good, int line, const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(good);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    lines.at(line - 1) = text + "\r";
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

struct BadFile {
    const char* name;
    std::function<std::string(const std::string& good)> make;
    const char* told;  // what the operator must read
};

const BadFile kBadFiles[] = {
    {"LettersOnLine5", [](const std::string& g) { return fileWithLine(g, 5, "abc"); },
     "settings: quarn.ini, line 5: \"abc\" is not a whole number in range; using the factory settings"},
    {"AnalogOutputOutOfRange", [](const std::string& g) { return fileWithLine(g, 107, "40000"); },
     "quarn.ini, line 107: \"40000\" is not a whole number in range"},
    {"CutShort", [](const std::string& g) { return g.substr(0, g.find("\r\n", 200) + 2); },
     "the file ends before it (108 lines are needed)"},
    {"Empty", [](const std::string&) { return std::string(); },
     "quarn.ini, line 1: the file ends before it"},
    {"DecimalPointInTheMatrix", [](const std::string& g) { return fileWithLine(g, 40, "1.5"); },
     "quarn.ini, line 40: \"1.5\" is not a whole number in range"},
};

class SettingsBadFileTest : public WindowFixture, public ::testing::WithParamInterface<BadFile> {
protected:
    // The factory file the fixture writes, with an analog output and a pulse time of its own so
    // that a file overwritten by factory values is told apart.
    std::string goodFile()
    {
        writeSettings([](ServerState& s) {
            s.g_anaOuts[0] = 77;
            s.g_outTimes[2] = 4321;
        });
        return readFile(dir.file("quarn.ini"));
    }

    void writeBadFile()
    {
        bad = GetParam().make(goodFile());
        std::ofstream(dir.file("quarn.ini"), std::ios::binary | std::ios::trunc) << bad;
    }

    // Starts the window and returns what it wrote on standard error meanwhile.
    std::string startTelling()
    {
        ::testing::internal::CaptureStderr();
        start();
        return ::testing::internal::GetCapturedStderr();
    }

    std::string bad;
};

TEST_P(SettingsBadFileTest, TheOperatorIsToldTheLineAndWhyAndTheCloseLeavesTheFile)
{
    writeBadFile();
    const std::string told = startTelling();
    EXPECT_NE(told.find(GetParam().told), std::string::npos) << told;
    EXPECT_NE(told.find("quarn.ini.bad"), std::string::npos) << told;
    EXPECT_EQ(state().g_anaOuts[0], 0) << "not the factory settings";

    form->close();
    form.reset();
    EXPECT_EQ(readFile(dir.file("quarn.ini")), bad) << "the file was saved over at close";
    EXPECT_FALSE(fs::exists(dir.file("quarn.ini.bad")));
}

TEST_P(SettingsBadFileTest, SaveOnPurposeKeepsTheOldFileBesideAndLaterClosesSaveAsUsual)
{
    writeBadFile();
    startTelling();
    control<QPushButton>(QStringLiteral("bttnSave"))->click();
    EXPECT_EQ(readFile(dir.file("quarn.ini.bad")), bad);
    ServerState saved;
    EXPECT_TRUE(iniReader(saved, dir.file("quarn.ini")));
    EXPECT_EQ(readFile(dir.file("quarn.ini")), settingsText(state()));

    state().g_outTimes[0] = 2500;  // an edit after the save reaches the file at close
    form->close();
    form.reset();
    ServerState closed;
    ASSERT_TRUE(iniReader(closed, dir.file("quarn.ini")));
    EXPECT_EQ(closed.g_outTimes[0], 2500);
    EXPECT_EQ(readFile(dir.file("quarn.ini.bad")), bad) << "the kept file changed";
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsBadFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A first start has no file: nothing to tell, and the close writes the file as always.
TEST_F(WindowFixture, WithoutASettingsFileNothingIsToldAndTheCloseWritesIt)
{
    ::testing::internal::CaptureStderr();
    transport = std::make_shared<qnsrv::VirtualTransport>(std::vector<int>{0});
    qnsrv::qn::useTransport(transport);
    address = findBoard();
    ASSERT_EQ(address, 0);
    board = transport->board(address);
    server = std::make_unique<Server>();
    form = std::make_unique<Form1>(*server, static_cast<int16_t>(address));
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(told.find("settings:"), std::string::npos) << told;
    form->close();
    form.reset();
    ServerState closed;
    EXPECT_TRUE(iniReader(closed, dir.file("quarn.ini")));
    EXPECT_FALSE(fs::exists(dir.file("quarn.ini.bad")));
}

// An old kept file is replaced by the newer one; a link planted at its name is replaced, and its
// target stays untouched.
TEST_F(WindowFixture, SaveReplacesAnOlderKeptFileAndNeverWritesThroughALink)
{
    std::ofstream(dir.file("target"), std::ios::binary) << "untouched";
    fs::create_symlink(dir.file("target"), dir.file("quarn.ini.bad"));
    std::ofstream(dir.file("quarn.ini"), std::ios::binary) << "abc\r\n";
    ::testing::internal::CaptureStderr();
    start();
    ::testing::internal::GetCapturedStderr();
    control<QPushButton>(QStringLiteral("bttnSave"))->click();
    EXPECT_FALSE(fs::is_symlink(dir.file("quarn.ini.bad")));
    EXPECT_EQ(readFile(dir.file("quarn.ini.bad")), "abc\r\n");
    EXPECT_EQ(readFile(dir.file("target")), "untouched");
}

}  // namespace
}  // namespace quarn::windowtest
