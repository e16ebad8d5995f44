// The settings file: the 108-line layout in both directions, the all-or-nothing reader, clamping
// at load, and the writer's whole-file replacement.

#include "settings/settings_file.h"

#include "as_user.h"
#include "platform/private_folder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace quarn {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string readBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Binary mode keeps the line ends as given, and the temporary stream is closed before the function
// returns, so a reader called next sees the whole content.
void writeBytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The ending follows the last line too; tests that need a file without a final line end cut it off
// again. CR LF is the default because that is what the writer produces.
std::string join(const Lines& lines, const std::string& ending = "\r\n")
{
    std::string text;
    for (const auto& line : lines)
        text += line + ending;
    return text;
}

// The factory file, built line by line from its plain description.
Lines factoryLines()
{
    Lines lines;
    for (int o = 0; o < 8; ++o)
        lines.push_back("1000");
    for (int o = 0; o < 8; ++o)
        lines.push_back(std::to_string(o));
    for (int o = 0; o < 8; ++o)
        lines.push_back("0");
    for (int t = 0; t < 8; ++t)
        lines.push_back("1");
    for (int block = 0; block < 8; ++block)
        for (int line = 0; line < 8; ++line)
            lines.push_back(line == block ? "1" : "0");
    lines.push_back("1000");
    // The folder is asked for instead of spelled out, so the comparison holds for whatever folder
    // the function gives.
    lines.push_back(factoryLogFolder());
    for (int t = 0; t < 8; ++t)
        lines.push_back("1000");
    lines.push_back("0");
    lines.push_back("0");
    return lines;
}

// A value on every line that differs from the factory value and from its neighbours, all within
// the control ranges so that nothing is clamped.
int32_t distinctOutTime(int o) { return 1010 + 10 * o; }
// Runs from 7 down to 0, so no output keeps its factory group, which is its own index.
int32_t distinctGroup(int o) { return 7 - o; }
int32_t distinctInvert(int o) { return o % 2; }
// Gives 2, 0, 1, 2, 0, 1, 2, 0, so neighbouring triggers always differ.
int32_t distinctMode(int t) { return (t + 2) % 3; }
// The pattern is not symmetric, so mixing up trigger and output would show: trigger 0 switches
// output 1, but trigger 1 does not switch output 0. Trigger 7 wraps round to output 0.
int32_t distinctXbar(int t, int o) { return (o == (t + 1) % 8 || (o == t && t < 4)) ? 1 : 0; }
constexpr int32_t kDistinctPoll = 250;
const std::string kDistinctFolder = "/var/log/quarn inputs";
// Starts at 2000 so that the input times (2000 to 2070) cannot be confused with the output times
// (1010 to 1080).
int32_t distinctInTime(int t) { return 2000 + 10 * t; }
constexpr int16_t kDistinctAna1 = 17;
constexpr int16_t kDistinctAna2 = 255;

Lines distinctLines()
{
    Lines lines;
    for (int o = 0; o < 8; ++o)
        lines.push_back(std::to_string(distinctOutTime(o)));
    for (int o = 0; o < 8; ++o)
        lines.push_back(std::to_string(distinctGroup(o)));
    for (int o = 0; o < 8; ++o)
        lines.push_back(std::to_string(distinctInvert(o)));
    for (int t = 0; t < 8; ++t)
        lines.push_back(std::to_string(distinctMode(t)));
    for (int t = 0; t < 8; ++t)
        for (int o = 0; o < 8; ++o)
            lines.push_back(std::to_string(distinctXbar(t, o)));
    lines.push_back(std::to_string(kDistinctPoll));
    lines.push_back(kDistinctFolder);
    for (int t = 0; t < 8; ++t)
        lines.push_back(std::to_string(distinctInTime(t)));
    lines.push_back(std::to_string(kDistinctAna1));
    lines.push_back(std::to_string(kDistinctAna2));
    return lines;
}

// Checks each element the file sets, with the index in the message, because a reader that is off
// by one line would fail in many places at once.
void expectDistinct(const ServerState& state)
{
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(state.g_outTimes[i], distinctOutTime(i)) << "output " << i;
        EXPECT_EQ(state.g_groups[i], distinctGroup(i)) << "output " << i;
        EXPECT_EQ(state.g_inverts[i], distinctInvert(i)) << "output " << i;
        EXPECT_EQ(state.g_usetime[i], distinctMode(i)) << "trigger " << i;
        EXPECT_EQ(state.g_inTimes[i], distinctInTime(i)) << "trigger " << i;
        for (int o = 0; o < 8; ++o)
            EXPECT_EQ(state.g_xbar[i][o], distinctXbar(i, o)) << "trigger " << i << " output " << o;
    }
    EXPECT_EQ(state.g_InputPollTime, kDistinctPoll);
    EXPECT_EQ(state.g_LogfilePath.get(), kDistinctFolder);
    EXPECT_EQ(state.g_anaOuts[0], kDistinctAna1);
    EXPECT_EQ(state.g_anaOuts[1], kDistinctAna2);
}

// Used after refused files too, where one value taken over from the file before the bad line was
// met would be enough to fail it.
void expectFactory(const ServerState& state)
{
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(state.g_outTimes[i], 1000) << "output " << i;
        EXPECT_EQ(state.g_groups[i], i) << "output " << i;
        EXPECT_EQ(state.g_inverts[i], 0) << "output " << i;
        EXPECT_EQ(state.g_usetime[i], 1) << "trigger " << i;
        EXPECT_EQ(state.g_inTimes[i], 1000) << "trigger " << i;
        for (int o = 0; o < 8; ++o)
            EXPECT_EQ(state.g_xbar[i][o], i == o ? 1 : 0) << "trigger " << i << " output " << o;
    }
    EXPECT_EQ(state.g_InputPollTime, 1000);
    EXPECT_EQ(state.g_LogfilePath.get(), factoryLogFolder());
    EXPECT_EQ(state.g_anaOuts[0], 0);
    EXPECT_EQ(state.g_anaOuts[1], 0);
}

// Every case works in a folder of its own, so that cases can run in parallel.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An unset and an empty TMPDIR both lead to /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-settings-XXXXXX";
        // mkdtemp writes the final name over the six X in the string's own buffer, so the path may
        // be taken from it only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ini_ = dir_ / "quarn.ini";
    }

    void TearDown() override
    {
        // The error_code overloads keep the cleanup from throwing, since some tests end without a
        // quarn.ini whose permissions could be changed.
        std::error_code ignored;
        fs::permissions(ini_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
    }

    // The order of a directory listing is unspecified, so comparing the result with a fixed list
    // works only for folders with at most one entry. The save tests use it to show that no
    // temporary file stays behind.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Puts `bytes` into quarn.ini and reads it into `state`.
    bool readInto(ServerState& state, const std::string& bytes)
    {
        writeBytes(ini_, bytes);
        return iniReader(state, ini_);
    }

    fs::path dir_;
    fs::path ini_;
};

TEST_F(SettingsFileTest, NoFileGivesFactorySettings)
{
    ServerState state;
    // The state first takes the distinct values, so the check at the end proves that the reader
    // resets it and does not merely leave a fresh one alone.
    ASSERT_TRUE(readInto(state, join(distinctLines())));
    fs::remove(ini_);

    EXPECT_FALSE(iniReader(state, ini_));
    expectFactory(state);
}

TEST_F(SettingsFileTest, FileThatCannotBeReadGivesFactorySettings)
{
    fs::create_directory(ini_);  // exists, opens on Linux, but every read fails
    ServerState state;
    EXPECT_FALSE(iniReader(state, ini_));
    expectFactory(state);
}

TEST_F(SettingsFileTest, EveryLineLandsInItsElement)
{
    ServerState state;
    EXPECT_TRUE(readInto(state, join(distinctLines())));
    expectDistinct(state);
    // Reading and then formatting must give back the same text, so the reader and the writer agree
    // on the layout.
    EXPECT_EQ(settingsText(state), join(distinctLines()));
}

// The function spoils a good set of lines in place, so each case has one fault to be refused for.
// The name becomes part of the test's name, where GoogleTest takes letters, digits and
// underscores.
struct MalformedCase {
    const char* name;
    std::function<void(Lines&)> spoil;
};

// Joins the parameter interface to the existing fixture, so the cases get the same folder of their
// own.
class MalformedFileTest : public SettingsFileTest,
                          public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedFileTest, GivesFactorySettingsEverywhere)
{
    Lines lines = distinctLines();
    GetParam().spoil(lines);
    ServerState state;
    EXPECT_FALSE(readInto(state, join(lines)));
    expectFactory(state);
}

void setLine(Lines& lines, int line, std::string text)
{
    lines.at(line - 1) = std::move(text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedFileTest,
    ::testing::Values(
        MalformedCase{"Only107Lines", [](Lines& l) { l.pop_back(); }},
        MalformedCase{"EndsBeforeFolderLine", [](Lines& l) { l.resize(97); }},
        MalformedCase{"EmptyFile", [](Lines& l) { l.clear(); }},
        MalformedCase{"Line50Letters", [](Lines& l) { setLine(l, 50, "abc"); }},
        MalformedCase{"Line107BeyondInt16", [](Lines& l) { setLine(l, 107, "40000"); }},
        MalformedCase{"Line108BelowInt16", [](Lines& l) { setLine(l, 108, "-32769"); }},
        MalformedCase{"EmptyNumberLine", [](Lines& l) { setLine(l, 20, ""); }},
        MalformedCase{"EmptyLastLine", [](Lines& l) { setLine(l, 108, ""); }},
        MalformedCase{"BlanksOnly", [](Lines& l) { setLine(l, 5, " \t "); }},
        MalformedCase{"BeyondInt32", [](Lines& l) { setLine(l, 1, "2147483648"); }},
        MalformedCase{"BelowInt32", [](Lines& l) { setLine(l, 97, "-2147483649"); }},
        MalformedCase{"TwentyDigits", [](Lines& l) { setLine(l, 99, "99999999999999999999"); }},
        MalformedCase{"SignOnly", [](Lines& l) { setLine(l, 9, "-"); }},
        MalformedCase{"TwoSigns", [](Lines& l) { setLine(l, 10, "+-5"); }},
        MalformedCase{"BlankAfterSign", [](Lines& l) { setLine(l, 11, "- 5"); }},
        MalformedCase{"BlankInside", [](Lines& l) { setLine(l, 12, "5 5"); }},
        MalformedCase{"Hexadecimal", [](Lines& l) { setLine(l, 13, "0x10"); }},
        MalformedCase{"DecimalPoint", [](Lines& l) { setLine(l, 14, "1.5"); }},
        MalformedCase{"TrailingLetter", [](Lines& l) { setLine(l, 15, "12a"); }},
        MalformedCase{"OtherWhiteSpace", [](Lines& l) { setLine(l, 16, "5\v"); }},
        MalformedCase{"NulAfterDigits", [](Lines& l) { setLine(l, 18, std::string("1\0", 2)); }},
        MalformedCase{"FullWidthDigit", [](Lines& l) { setLine(l, 19, "\xEF\xBC\x95"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The function picks the element the line should reach. Its result is int32_t so that 16-bit
// analog values and 32-bit settings fit one table.
struct AcceptedCase {
    int line;
    const char* text;
    std::function<int32_t(const ServerState&)> element;
    int32_t expected;
};

TEST_F(SettingsFileTest, AcceptsBlanksSignsAndLeadingZeros)
{
    const AcceptedCase cases[] = {
        {1, " 250 ", [](const ServerState& s) { return s.g_outTimes[0].load(); }, 250},
        {25, "\t-5\t", [](const ServerState& s) { return s.g_usetime[0].load(); }, -5},
        {9, "+7", [](const ServerState& s) { return s.g_groups[0].load(); }, 7},
        {10, "007", [](const ServerState& s) { return s.g_groups[1].load(); }, 7},
        {17, " \t 1 \t ", [](const ServerState& s) { return s.g_inverts[0].load(); }, 1},
        {26, "-2147483648", [](const ServerState& s) { return s.g_usetime[1].load(); }, INT_MIN},
        {40, "2147483647", [](const ServerState& s) { return s.g_xbar[0][7].load(); }, INT_MAX},
        {107, "  200", [](const ServerState& s) { return int32_t{s.g_anaOuts[0].load()}; }, 200},
        {108, "-0", [](const ServerState& s) { return int32_t{s.g_anaOuts[1].load()}; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << " \"" << c.text << "\"");
        Lines lines = distinctLines();
        setLine(lines, c.line, c.text);
        ServerState state;
        EXPECT_TRUE(readInto(state, join(lines)));
        EXPECT_EQ(c.element(state), c.expected);
    }
}

TEST_F(SettingsFileTest, ClampsValuesTheControlsCannotShow)
{
    // The pairs show both ends of a range: times 10 to 600000, groups 0 to 7, poll time 100 to
    // 999999, analog values 0 to 255. The invert flag works differently: anything other than 0
    // becomes 1, so -1 gives 1 and not the lower end 0.
    const AcceptedCase cases[] = {
        {11, "9", [](const ServerState& s) { return s.g_groups[2].load(); }, 7},
        {12, "-1", [](const ServerState& s) { return s.g_groups[3].load(); }, 0},
        {1, "5", [](const ServerState& s) { return s.g_outTimes[0].load(); }, 10},
        {8, "700000", [](const ServerState& s) { return s.g_outTimes[7].load(); }, 600000},
        {99, "0", [](const ServerState& s) { return s.g_inTimes[0].load(); }, 10},
        {106, "2147483647", [](const ServerState& s) { return s.g_inTimes[7].load(); }, 600000},
        {107, "300", [](const ServerState& s) { return int32_t{s.g_anaOuts[0].load()}; }, 255},
        {108, "-3", [](const ServerState& s) { return int32_t{s.g_anaOuts[1].load()}; }, 0},
        {97, "0", [](const ServerState& s) { return s.g_InputPollTime.load(); }, 100},
        {97, "1000000", [](const ServerState& s) { return s.g_InputPollTime.load(); }, 999999},
        {17, "2", [](const ServerState& s) { return s.g_inverts[0].load(); }, 1},
        {18, "-1", [](const ServerState& s) { return s.g_inverts[1].load(); }, 1},
        // Kept: the engine gives these a meaning, and the controls show them without harm.
        {25, "7", [](const ServerState& s) { return s.g_usetime[0].load(); }, 7},
        {26, "-1", [](const ServerState& s) { return s.g_usetime[1].load(); }, -1},
        {33, "5", [](const ServerState& s) { return s.g_xbar[0][0].load(); }, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << " \"" << c.text << "\"");
        Lines lines = distinctLines();
        setLine(lines, c.line, c.text);
        ServerState state;
        // A value outside its control's range does not make the file malformed; the reader still
        // reports success.
        EXPECT_TRUE(readInto(state, join(lines)));
        EXPECT_EQ(c.element(state), c.expected);
    }
}

TEST_F(SettingsFileTest, ClampingKeepsValuesAtTheRangeLimits)
{
    ServerState state;
    // The values set next lie exactly on the limits, so a comparison that is off by one would
    // change the text.
    applyFactorySettings(state);
    state.g_outTimes[0] = 10;
    state.g_outTimes[1] = 600000;
    state.g_inTimes[0] = 10;
    state.g_inTimes[1] = 600000;
    state.g_groups[0] = 7;
    state.g_groups[7] = 0;
    state.g_inverts[0] = 1;
    state.g_InputPollTime = 999999;
    state.g_anaOuts[0] = 255;
    const std::string before = settingsText(state);

    clampToControlRanges(state);
    EXPECT_EQ(settingsText(state), before);

    // There is a single poll time, so its lower limit needs a second pass after the upper one.
    state.g_InputPollTime = 100;
    clampToControlRanges(state);
    EXPECT_EQ(state.g_InputPollTime, 100);
}

TEST_F(SettingsFileTest, ReadsAnyLineEndAndAByteOrderMark)
{
    const Lines lines = distinctLines();
    std::string noFinalEnd = join(lines);
    // Removes the two bytes of the final CR LF; the last number must still be read.
    noFinalEnd.resize(noFinalEnd.size() - 2);
    std::string mixed;
    // Cycles through CR LF, LF and CR. None of these lines is empty, so a lone CR never stands
    // directly before an LF, where the two would count as one line end.
    for (size_t i = 0; i < lines.size(); ++i)
        mixed += lines[i] + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r");
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"CR LF", join(lines)},
        {"LF", join(lines, "\n")},
        {"CR", join(lines, "\r")},
        {"mixed", mixed},
        {"last line without end", noFinalEnd},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + join(lines)},
        {"byte-order mark and LF", "\xEF\xBB\xBF" + join(lines, "\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerState state;
        EXPECT_TRUE(readInto(state, c.bytes));
        expectDistinct(state);
    }
}

// Encodes UTF-8 text as UTF-16 or UTF-32 with its byte-order mark.
std::string encodeWide(const std::string& utf8, int unitSize, bool bigEndian)
{
    // Decodes to code points first, since both wide encodings start from them. The input has to be
    // valid UTF-8, because nothing here checks it.
    std::u32string codePoints;
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. E2 82 AC starts with 2, becomes 0x82 with the second byte and 0x20AC with
        // the third.
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        codePoints += cp;
        i += length;
    }
    std::string bytes;
    // Writes one unit byte by byte. For 0xFEFF in two bytes, big-endian shifts by 8 and then 0 and
    // gives FE FF; little-endian gives FF FE.
    auto put = [&](uint32_t unit) {
        for (int k = 0; k < unitSize; ++k) {
            const int shift = bigEndian ? 8 * (unitSize - 1 - k) : 8 * k;
            bytes += static_cast<char>((unit >> shift) & 0xFF);
        }
    };
    // The mark goes through the same function as the text, so its byte order matches what follows.
    put(0xFEFF);
    for (const char32_t cp : codePoints) {
        // UTF-16 splits code points from 0x10000 up into two surrogates. U+1F600 leaves 0xF600
        // after the subtraction; the upper ten bits 0x3D give D83D and the lower ten 0x200 give
        // DE00.
        if (unitSize == 2 && cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return bytes;
}

TEST_F(SettingsFileTest, ReadsTheUnicodeEncodingTheByteOrderMarkNames)
{
    Lines lines = distinctLines();
    // The characters take two, three and four bytes in UTF-8, and the last one needs a surrogate
    // pair in UTF-16.
    const std::string folder = "/srv/Z\xC3\xBCrich/\xE2\x82\xAC/\xF0\x9F\x98\x80";  // ü, €, an emoji
    setLine(lines, 98, folder);
    // The UTF-32 little-endian mark FF FE 00 00 begins with the UTF-16 one, so a reader has to
    // look for the longer mark first.
    const struct {
        const char* name;
        int unitSize;
        bool bigEndian;
    } cases[] = {
        {"UTF-16 LE", 2, false},
        {"UTF-16 BE", 2, true},
        {"UTF-32 LE", 4, false},
        {"UTF-32 BE", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerState state;
        EXPECT_TRUE(readInto(state, encodeWide(join(lines), c.unitSize, c.bigEndian)));
        // Whatever the file's encoding, the folder is held as UTF-8 in the state.
        EXPECT_EQ(state.g_LogfilePath.get(), folder);
        EXPECT_EQ(state.g_outTimes[0], distinctOutTime(0));
        EXPECT_EQ(state.g_anaOuts[1], kDistinctAna2);
    }
}

TEST_F(SettingsFileTest, BrokenUnicodeGivesFactorySettings)
{
    // Without a final line end the reader must decode right up to the last byte.
    std::string noFinalEnd = join(distinctLines());
    noFinalEnd.resize(noFinalEnd.size() - 2);
    // One byte after an even number of them leaves half a UTF-16 unit directly behind the last
    // digit.
    const std::string halfUnitAtEnd = encodeWide(noFinalEnd, 2, false) + "\x41";
    std::string loneSurrogate = encodeWide(join(distinctLines()), 2, false);
    // Looks for the start of the folder line in little-endian UTF-16. The length is given because
    // the text contains NUL bytes.
    const auto folderAt = loneSurrogate.find(std::string("/\0v\0a\0r", 7));
    ASSERT_NE(folderAt, std::string::npos);
    // The two bytes turn the slash, 0x002F, into the unit 0xDC00.
    loneSurrogate[folderAt] = '\x00';
    loneSurrogate[folderAt + 1] = '\xDC';  // a low surrogate with no high one before it
    // The UTF-32 case overwrites bytes 4 to 7, the first character after the mark, with 0x110000,
    // one more than the highest code point.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"half a unit at the end", halfUnitAtEnd},
        {"lone surrogate", loneSurrogate},
        {"UTF-32 beyond U+10FFFF",
         encodeWide(join(distinctLines()), 4, false).replace(4, 4, std::string("\x00\x00\x11\x00", 4))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerState state;
        EXPECT_FALSE(readInto(state, c.bytes));
        expectFactory(state);
    }
}

TEST_F(SettingsFileTest, IgnoresEverythingAfterLine108)
{
    Lines lines = distinctLines();
    // Odd extra lines hold letters and even ones are empty, both of which would be refused on a
    // number line.
    for (int extra = 109; extra <= 120; ++extra)
        lines.push_back(extra % 2 ? "abc" : "");
    ServerState state;
    EXPECT_TRUE(readInto(state, join(lines)));
    expectDistinct(state);
}

TEST_F(SettingsFileTest, FolderLineIsRawText)
{
    // Unlike a number line, the folder line may be empty. Outer blanks and the tab stay, a number
    // is plain text, and a backslash escapes nothing.
    for (const std::string folder : {"", "  /data with spaces\t ", "-12", "C:\\"}) {
        SCOPED_TRACE("folder \"" + folder + "\"");
        Lines lines = distinctLines();
        setLine(lines, 98, folder);
        ServerState state;
        EXPECT_TRUE(readInto(state, join(lines)));
        EXPECT_EQ(state.g_LogfilePath.get(), folder);
        EXPECT_EQ(state.g_inTimes[0], distinctInTime(0));
    }
}

// The count includes the descriptor the directory iterator itself holds. That is so in both calls,
// so it cancels out in the comparison.
int openDescriptors()
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST_F(SettingsFileTest, ReaderLeavesNoFileOpen)
{
    Lines bad = distinctLines();
    setLine(bad, 50, "abc");
    const int before = openDescriptors();
    ServerState state;
    // One refused and one accepted file, so the file must be closed on both ways out of the
    // reader.
    readInto(state, join(bad));
    readInto(state, join(distinctLines()));
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(SettingsFileTest, FactorySettingsAreWrittenExactly)
{
    ServerState state;
    applyFactorySettings(state);
    const SaveResult result = iniWriter(state, ini_);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(readBytes(ini_), join(factoryLines()));
}

TEST_F(SettingsFileTest, SaveRestartSaveIsByteIdentical)
{
    ServerState first;
    // The values chosen lie inside the control ranges or are kinds the reader keeps; a clamped one
    // would make the second save differ from the first.
    applyFactorySettings(first);
    first.g_outTimes[3] = 123450;
    first.g_groups[0] = 5;
    first.g_inverts[6] = 1;
    first.g_usetime[2] = 0;
    first.g_usetime[4] = -7;  // kept as it is by the reader
    first.g_xbar[7][0] = 1;
    first.g_xbar[1][1] = 9;   // kept as it is by the reader
    first.g_InputPollTime = 100;
    first.g_inTimes[5] = 600000;
    first.g_anaOuts[0] = 255;
    first.g_anaOuts[1] = 1;
    // The outer blanks must survive, as the folder line is not trimmed, and so must the two-byte
    // character.
    first.g_LogfilePath.set(" /home/op/K\xC3\xA4rtchen logs ");
    ASSERT_TRUE(iniWriter(first, ini_).ok);
    const std::string saved = readBytes(ini_);

    // A new state stands for the restarted program, so nothing can carry over except through the
    // file.
    ServerState restarted;
    ASSERT_TRUE(iniReader(restarted, ini_));
    ASSERT_TRUE(iniWriter(restarted, ini_).ok);

    EXPECT_EQ(readBytes(ini_), saved);
    EXPECT_EQ(saved, settingsText(first));
}

TEST_F(SettingsFileTest, SavesToQuarnIniInTheWorkingFolder)
{
    // The working folder belongs to the whole process. It is restored before any check, and the
    // results are kept in variables until then, because a failed assertion in between would leave
    // the process in a folder that TearDown removes.
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    ServerState state;
    applyFactorySettings(state);
    state.g_groups[2] = 6;
    const bool saved = iniWriter(state).ok;
    ServerState restarted;
    const bool read = iniReader(restarted);
    fs::current_path(previous);

    EXPECT_TRUE(saved);
    EXPECT_TRUE(read);
    EXPECT_EQ(restarted.g_groups[2], 6);
    // Reading through the fixture's full path proves that the default name was resolved against
    // the working folder.
    EXPECT_EQ(readBytes(ini_), settingsText(state));
}

TEST_F(SettingsFileTest, FailedSaveOnReadOnlyFileLeavesItIntact)
{
    // Root passes every permission check; the writer still refuses a file without write bits.
    const std::string old = join(distinctLines());
    writeBytes(ini_, old);
    fs::permissions(ini_, fs::perms(0444));
    ServerState state;
    applyFactorySettings(state);

    const SaveResult result = iniWriter(state, ini_);

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ini_.string() + ": Permission denied");
    EXPECT_EQ(readBytes(ini_), old);
    // The refusal must not add write permission to the file either.
    EXPECT_EQ(fs::status(ini_).permissions(), fs::perms(0444));
    EXPECT_EQ(entries(), std::vector<std::string>{"quarn.ini"});
}

TEST_F(SettingsFileTest, FailedSaveIntoAMissingFolder)
{
    const fs::path missing = dir_ / "missing" / "quarn.ini";
    ServerState state;
    applyFactorySettings(state);

    const SaveResult result = iniWriter(state, missing);

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, missing.string() + ": No such file or directory");
    // The writer reports the missing folder and does not create it.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_TRUE(entries().empty());
}

TEST_F(SettingsFileTest, FailedSaveIntoAFolderWithoutWritePermission)
{
    // Root could write here in spite of the folder's mode, so the failure this test waits for
    // would not happen.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may create files in any folder";
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    writeBytes(locked / "quarn.ini", "old");
    // Comes after the old file is written, since the mode also keeps the test itself from creating
    // files there.
    fs::permissions(locked, fs::perms(0555));
    ServerState state;
    applyFactorySettings(state);

    const SaveResult result = iniWriter(state, locked / "quarn.ini");
    // Restored before the checks, so that the folder can be emptied during cleanup whatever they
    // find.
    fs::permissions(locked, fs::perms::owner_all);

    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("Permission denied"), std::string::npos) << result.error;
    EXPECT_EQ(readBytes(locked / "quarn.ini"), "old");
}

TEST_F(SettingsFileTest, SaveReplacesTheFileInOneStep)
{
    const std::string old = join(distinctLines());
    writeBytes(ini_, old);
    // The mode is checked again at the end: the file put in place has to take over the permissions
    // of the one it replaces.
    fs::permissions(ini_, fs::perms(0640));
    // A reader that opened the old file keeps reading it whole: the new file was never
    // written over it, but put in its place.
    const int oldReader = ::open(ini_.c_str(), O_RDONLY);
    ASSERT_GE(oldReader, 0);
    ServerState state;
    applyFactorySettings(state);

    const SaveResult result = iniWriter(state, ini_);

    // 16 bytes more than the old content, so that extra bytes would show up instead of being cut
    // off.
    std::string seenByOldReader(old.size() + 16, '\0');
    // The descriptor was opened before the save and still refers to the old file, even though the
    // name now leads to the new one.
    const ssize_t got = ::pread(oldReader, seenByOldReader.data(), seenByOldReader.size(), 0);
    ::close(oldReader);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_GE(got, 0);
    seenByOldReader.resize(static_cast<size_t>(got));
    EXPECT_EQ(seenByOldReader, old);
    EXPECT_EQ(readBytes(ini_), join(factoryLines()));
    EXPECT_EQ(fs::status(ini_).permissions(), fs::perms(0640));
    EXPECT_EQ(entries(), std::vector<std::string>{"quarn.ini"});
}

// nobody plants quarn.ini in a sticky public folder as a link to a file of the operator's; the
// save replaces the link and never writes into its target.
TEST_F(SettingsFileTest, SaveReplacesALinkPlantedByAnotherUserAndLeavesItsTargetUntouched)
{
    // mkdtemp creates the folder with mode 0700, which would keep another user from reaching the
    // shared folder inside it.
    testsupport::letOthersPass(dir_.string());
    const fs::path operatorsFile = dir_ / "operators-secret";
    writeBytes(operatorsFile, "secret");
    fs::permissions(operatorsFile, fs::perms(0600));
    const fs::path shared = dir_ / "shared";
    ASSERT_TRUE(testsupport::makeStickyPublicFolder(shared.string()));
    const fs::path planted = shared / "quarn.ini";
    // The link is made under the other user's identity, so it belongs to that user; the function
    // returns 0 when symlink succeeds.
    ASSERT_EQ(testsupport::runAsNobody([&] { return ::symlink(operatorsFile.c_str(), planted.c_str()) == 0 ? 0 : 1; }),
              0);
    ServerState state;
    applyFactorySettings(state);

    const SaveResult result = iniWriter(state, planted);

    // The target is checked before the save's result, so these checks run even if the save was
    // refused.
    EXPECT_EQ(readBytes(operatorsFile), "secret");
    EXPECT_EQ(fs::status(operatorsFile).permissions(), fs::perms(0600));
    ASSERT_TRUE(result.ok) << result.error;  // root may replace another user's name in a sticky folder
    EXPECT_FALSE(fs::is_symlink(planted));
    EXPECT_EQ(readBytes(planted), join(factoryLines()));
}

TEST_F(SettingsFileTest, LineBreakInTheLogFolderFailsTheSaveAndKeepsTheOldFile)
{
    const std::string old = join(distinctLines());
    for (const std::string folder : {"/srv/quarn\nlogs", "/srv/quarn\rlogs", "\r\n", "/srv/quarn/\n"}) {
        SCOPED_TRACE(folder);
        writeBytes(ini_, old);
        ServerState state;
        applyFactorySettings(state);
        // The state takes the folder as it is; the check belongs to the save.
        state.g_LogfilePath.set(folder);

        const SaveResult result = iniWriter(state, ini_);

        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find("line break"), std::string::npos) << result.error;
        EXPECT_EQ(readBytes(ini_), old);
        EXPECT_EQ(entries(), std::vector<std::string>{"quarn.ini"});
    }
}

}  // namespace
}  // namespace quarn
