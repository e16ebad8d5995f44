// The names file: each kind of line read, each kind of bad line refused with the file and its line
// while the other lines stay, and settings folders with and without a names file.

#include "settings/names_file.h"
#include "settings/settings_file.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Each test puts literal bytes into names.ini in a temporary folder, loads them with loadNames and
// compares both parts of the result: the names and the list of problem texts. The file counts from
// 1 and the arrays from 0, so output.3 is checked at outputs[2]. Most tests go through loadText,
// whose stream is closed at the end of its statement, before loadNames opens the file. The last
// test writes quarn.ini as well and finds the names file through namesFileBeside.
NamesLoad loadText(const TempDir& dir, const std::string& text)
{
    const fs::path file = dir.file("names.ini");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return loadNames(file);
}

TEST(NamesFile, EachKindIsReadAndCommentsBlankLinesAndLineEndsAreSkipped)
{
    TempDir dir;
    // CR LF and LF ends, a byte-order mark, blanks around keys and names and a last line without
    // an end share one text, so the line kinds are also tested next to each other.
    const NamesLoad load = loadText(dir,
                                    "\xEF\xBB\xBF# the pump room\r\n"
                                    "output.3 = Pump\r\n"
                                    "\r\n"
                                    "; old style comment\n"
                                    "input.5=Door   \n"
                                    "  analog_in.2 =  Tank level\n"
                                    "analog_out.1 = Fan \"speed\" & more\n"
                                    "counter.2 = Wasser\xC3\xBC\n"
                                    "trigger.8 = Garden\n"
                                    "output.4 =\n"
                                    "trigger.1 = Last line without an end");
    EXPECT_EQ(load.problems, std::vector<std::string>{});
    EXPECT_EQ(load.names.outputs[2], "Pump");
    EXPECT_EQ(load.names.outputs[3], "");  // an empty name names nothing
    EXPECT_EQ(load.names.inputs[4], "Door");
    EXPECT_EQ(load.names.analogIn[1], "Tank level");
    // Quotes and an ampersand come through unchanged; of the markup characters, just < and > are
    // refused.
    EXPECT_EQ(load.names.analogOut[0], "Fan \"speed\" & more");
    EXPECT_EQ(load.names.counters[1], "Wasser\xC3\xBC");
    EXPECT_EQ(load.names.triggers[7], "Garden");
    EXPECT_EQ(load.names.triggers[0], "Last line without an end");
    // No line mentions output.1, so its name stays empty without a problem being reported.
    EXPECT_EQ(load.names.outputs[0], "");
}

// The line is a std::string because some cases are built by concatenation; the label goes into the
// failure trace.
struct BadLine {
    const char* what;
    std::string line;
    std::string reason;  // the end of the problem's text
};

// Line 2 is the bad one; lines 1 and 3 are used all the same.
TEST(NamesFile, EachBadLineIsRefusedWithTheFileAndItsLineAndTheOthersStay)
{
    // 40 characters of two bytes each; the case below adds an x, which makes 41 characters in 81
    // bytes.
    const std::string fortyUmlauts = [] {
        std::string text;
        for (int i = 0; i < 40; ++i)
            text += "\xC3\xBC";
        return text;
    }();
    // The broken byte forms each break a different UTF-8 rule: C3 lacks its second byte, C0 AF
    // spells a slash in two bytes, ED A0 80 is U+D800 and F4 90 80 80 is U+110000. C2 85 is
    // well-formed but decodes to the control U+0085. A lone carriage return counts as part of the
    // name here, not as a line end. The number cases sit just outside the ranges, such as input.6
    // where input.5 is the last.
    const BadLine cases[] = {
        {"over-long", "output.2 = " + std::string(41, 'x'), "the name is longer than 40 characters"},
        {"over-long in characters", "output.2 = " + fortyUmlauts + "x", "the name is longer than 40 characters"},
        {"control character", "output.2 = Pu\x01mp", "the name holds a control character"},
        {"tab inside", "output.2 = Pu\tmp", "the name holds a control character"},
        {"carriage return inside", "output.2 = Pu\rmp", "the name holds a control character"},
        {"delete", "output.2 = Pump\x7F", "the name holds a control character"},
        {"C1 control", "output.2 = Pump\xC2\x85", "the name holds a control character"},
        {"escape sequence", "output.2 = \x1B[31mRed", "the name holds a control character"},
        {"invalid byte", "output.2 = Pump\xFF", "the name is not valid UTF-8"},
        {"cut sequence", "output.2 = Pump\xC3", "the name is not valid UTF-8"},
        {"overlong form", "output.2 = \xC0\xAF", "the name is not valid UTF-8"},
        {"surrogate", "output.2 = \xED\xA0\x80", "the name is not valid UTF-8"},
        {"past U+10FFFF", "output.2 = \xF4\x90\x80\x80", "the name is not valid UTF-8"},
        {"markup", "output.2 = <b>Pump</b>", "the name holds markup (< or >)"},
        {"script", "output.2 = <script>alert(1)</script>", "the name holds markup (< or >)"},
        {"text direction override", "output.2 = Pump\xE2\x80\xAE", "the name holds a text direction control"},
        {"unknown kind", "relay.2 = Pump", "unknown line kind (output, input, analog_in, analog_out, counter or trigger)"},
        {"number 0", "output.0 = Pump", "no output \"0\" (output.1 to output.8)"},
        {"number past the last", "input.6 = Door", "no input \"6\" (input.1 to input.5)"},
        {"two digits", "output.10 = Pump", "no output \"10\" (output.1 to output.8)"},
        {"no number", "counter = Meter", "no counter \"\" (counter.1 to counter.2)"},
        {"no equals sign", "output.2 Pump", "no \"=\" (write kind.number = name)"},
        {"named twice", "output.1 = Again", "output.1 is named twice"},
    };
    for (const BadLine& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const NamesLoad load = loadText(dir, "output.1 = Good\n" + c.line + "\ntrigger.8 = Last\n");
        // Comparing the whole list also proves that a bad line gives one problem, not several.
        EXPECT_EQ(load.problems, std::vector<std::string>{dir.file("names.ini") + ", line 2: " + c.reason});
        // For the line that names output.1 again, this shows that the first name wins; for
        // output.10 it shows that the number is not cut down to 1.
        EXPECT_EQ(load.names.outputs[0], "Good");
        EXPECT_EQ(load.names.outputs[1], "");
        // input.6 must not be moved to the last valid input, input.5.
        EXPECT_EQ(load.names.inputs[4], "");
        EXPECT_EQ(load.names.triggers[7], "Last");
    }
}

TEST(NamesFile, FortyCharactersAreTakenHoweverManyBytes)
{
    // 40 characters of four bytes are 160 bytes, so a limit counted in bytes would refuse this
    // name.
    TempDir dir;
    std::string name;
    for (int i = 0; i < 40; ++i)
        name += "\xF0\x9F\x92\xA7";  // a four-byte character
    const NamesLoad load = loadText(dir, "output.1 = " + name + "\n");
    EXPECT_EQ(load.problems, std::vector<std::string>{});
    EXPECT_EQ(load.names.outputs[0], name);
}

TEST(NamesFile, AnOversizedFileIsNotReadAtAll)
{
    TempDir dir;
    std::string text = "output.1 = Pump\n";
    // The loop stops at the first size above the limit, so the file is too large by no more than
    // one filler line. The first line is a good one, which makes the empty name below meaningful.
    while (text.size() <= kNamesFileMaxBytes)
        text += "# filler filler filler filler filler filler filler filler\n";
    const NamesLoad load = loadText(dir, text);
    // The refusal concerns the file as a whole, so its text carries no line number.
    EXPECT_EQ(load.problems, std::vector<std::string>{dir.file("names.ini") + ": larger than 65536 bytes; no names used"});
    EXPECT_EQ(load.names.outputs[0], "");
}

// Names live beside quarn.ini, never in it: a settings folder from before (no names file) loads
// as it did with no names and no complaint, and one with a names file gives the same settings.
TEST(NamesFile, SettingsFoldersWithAndWithoutNamesGiveTheSameSettings)
{
    // Two values differ from the factory settings, so a reader that fell back to those would not
    // pass the comparison below.
    ServerState written;
    applyFactorySettings(written);
    written.g_outTimes[2] = 4321;
    written.g_xbar[1][6] = 1;
    for (const bool withNames : {false, true}) {
        SCOPED_TRACE(withNames ? "with names.ini" : "settings alone");
        TempDir dir;
        const fs::path settings = dir.file("quarn.ini");
        ASSERT_TRUE(iniWriter(written, settings).ok);
        if (withNames)
            std::ofstream(dir.file("names.ini"), std::ios::binary) << "output.3 = Pump\n";
        ServerState read;
        ASSERT_TRUE(iniReader(read, settings));
        EXPECT_EQ(settingsText(read), settingsText(written));
        EXPECT_EQ(namesFileBeside(settings), fs::path(dir.file("names.ini")));
        // In the first round there is no names.ini, and loadNames must treat that as no names
        // rather than as a problem.
        const NamesLoad load = loadNames(namesFileBeside(settings));
        EXPECT_EQ(load.problems, std::vector<std::string>{});
        EXPECT_EQ(load.names.outputs[2], withNames ? "Pump" : "");
    }
}

}  // namespace
}  // namespace quarn
