/*
 * Checks how received bytes become a number, how a result code becomes a reply, and which path the
 * client and the server each choose. The number and reply tests run tables of cases through free
 * functions and share no state. The path rules are tested first with PipePlaces values filled in
 * by hand, which leaves the environment alone, and then through the real process environment,
 * where set() notes a variable's old value in saved_ before it changes it.
 */
#include "pipe_protocol.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using quarn::pipe::formatReply;
using quarn::pipe::parseNumber;
using quarn::pipe::clientPipePath;
using quarn::pipe::PipePlaces;
using quarn::pipe::serverPipePath;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Keeps the bytes and the readable length apart, so that a case can hold more bytes than the
// parser is told about.
struct ParseCase {
    std::string bytes;  // may hold NULs
    std::size_t length; // how many bytes the reader may look at
    int32_t expected;
};

ParseCase whole(std::string bytes, int32_t expected)
{
    // Taken before the move: the braces below are evaluated left to right, so bytes.size() there
    // would ask a string already moved from.
    const std::size_t length = bytes.size();
    return {std::move(bytes), length, expected};
}

// Takes the size from the compiler, so NULs inside a literal are kept: "3\0"_bytes is two bytes
// long, where a string built from the bare pointer would stop after the "3". The literal's own
// terminator is not counted.
std::string operator""_bytes(const char* text, std::size_t size)
{
    return std::string(text, size);
}

TEST(ParseNumber, ReadsLikeAtoiOverTheReceivedBytesOnly)
{
    // "12\0" "34" is written in two pieces because "\034" in one literal would be a single octal
    // escape. Text with no leading number gives 0, the same result as a real "0". The last case
    // has 55 zeros before nine digits, so a parser that judged overflow by the count of digits
    // would fail it.
    const std::vector<ParseCase> cases = {
        whole("3", 3),
        whole("3\0"_bytes, 3),
        whole(" 12", 12),
        whole("\t\n\v\f\r 42", 42),
        whole("+7", 7),
        whole("-5", -5),
        whole("7abc", 7),
        whole("1 2", 1),
        whole("12.9", 12),
        whole("abc", 0),
        whole("", 0),
        whole(" ", 0),
        whole("-", 0),
        whole("+-3", 0),
        whole("- 3", 0),
        whole("0x1F", 0),
        whole("12\0" "34"_bytes, 12),
        whole("\0" "99"_bytes, 0),
        {"1234", 2, 12},
        {"-987", 1, 0},
        {"   5", 3, 0},
        {"5", 0, 0},
        whole(std::string(55, '0') + "123456789", 123456789),
    };
    for (const auto& c : cases) {
        // An exact-size copy without a terminator, so a read past `length` is a memory error
        // under the address sanitizer.
        const std::vector<char> buffer(c.bytes.begin(), c.bytes.begin() + c.length);
        // For a length of 0 the vector is empty and data() may be null, so the parser must not
        // touch the pointer then.
        EXPECT_EQ(parseNumber(buffer.data(), buffer.size()), c.expected)
            << "bytes \"" << c.bytes << "\" length " << c.length;
    }
}

TEST(ParseNumber, DigitsBeyondInt32GiveMinusOne)
{
    // The limit depends on the sign: 2147483648 is one too many, yet fits with a minus before it.
    // Overflow gives -1 in both directions and is not clamped to the nearest limit. In the last
    // two cases only ten of the eleven digits count: 2147483647 is still kMax, 2147483648 is
    // already past it.
    const std::vector<ParseCase> cases = {
        whole("2147483647", kMax),
        whole("2147483648", -1),
        whole("-2147483648", kMin),
        whole("-2147483649", -1),
        whole("+2147483648", -1),
        whole("4294967299", -1),            // 3 once wrapped to 32 bits
        whole("18446744073709551619", -1),  // 3 once wrapped to 64 bits
        whole("-18446744073709551617", -1),
        whole(std::string(64, '9'), -1),
        whole("-" + std::string(63, '9'), -1),
        whole(std::string(40, '0') + "2147483647", kMax),  // leading zeros are no overflow
        whole("99999999999999999999abc", -1),
        {"21474836470", 10, kMax},  // the digit past the length does not count
        {"21474836480", 10, -1},
    };
    for (const auto& c : cases) {
        const std::vector<char> buffer(c.bytes.begin(), c.bytes.begin() + c.length);
        EXPECT_EQ(parseNumber(buffer.data(), buffer.size()), c.expected)
            << "bytes \"" << c.bytes << "\" length " << c.length;
    }
}

TEST(FormatReply, WritesDecimalTextAndNulAndCountsTheNul)
{
    struct Case {
        int32_t code;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {0, "0\0"_bytes},
        {2, "2\0"_bytes},
        {7, "7\0"_bytes},
        {-1, "-1\0"_bytes},
        {-2, "-2\0"_bytes},
        {-3, "-3\0"_bytes},
        {10, "10\0"_bytes},
        {kMax, "2147483647\0"_bytes},
        {kMin, "-2147483648\0"_bytes},
    };
    for (const auto& c : cases) {
        char buffer[quarn::pipe::kMessageSize];
        // The filler makes a byte written after the NUL visible; a zeroed buffer would hide a
        // second NUL.
        std::fill(std::begin(buffer), std::end(buffer), 'x');
        const std::size_t length = formatReply(c.code, buffer, sizeof(buffer));
        // Built from the returned length and not up to the first NUL, so the comparison covers the
        // NUL itself and a wrong count fails.
        EXPECT_EQ(std::string(buffer, length), c.bytes) << "code " << c.code;
        EXPECT_EQ(buffer[length], 'x') << "code " << c.code << ": wrote past the NUL";
    }
}

// The longest reply is a sign, ten digits and the NUL, which makes 12. The buffer has exactly that
// size, so this also pins that formatReply asks for no spare room.
TEST(FormatReply, LongestCodeFitsTwelveBytes)
{
    std::vector<char> buffer(12, 'x');
    ASSERT_EQ(formatReply(kMin, buffer.data(), buffer.size()), 12u);
    EXPECT_EQ(std::string(buffer.data(), 12), "-2147483648\0"_bytes);
}

// Sets QUARN_PIPE and XDG_RUNTIME_DIR for one test and restores them afterwards.
class PipePathTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // A null value removes the variable, while "" leaves it set but empty; the code under test may
    // meet either.
    void set(const std::string& name, const char* value)
    {
        // The old value is copied into saved_ before setenv runs, because the pointer from getenv
        // may not outlive a change to the environment.
        if (const char* old = std::getenv(name.c_str()))
            saved_.emplace_back(name, old);
        else
            saved_.emplace_back(name, std::nullopt);
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }

private:
    // nullopt marks a variable that was not set at all, which an empty string could not tell from
    // one set to nothing.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PipePaths, ClientNeverLeavesTheSystemFolderWhileTheServerFallsBackToItsSession)
{
    struct Case {
        const char* what;
        PipePlaces places;
        std::string client;
        std::string server;
    };
    // Client and server part in one row only: with no QUARN_PIPE, no /run/quarn and a session
    // folder, the server goes to /run/user/7/quarn/pipeTank while the client stays at
    // /run/quarn/pipeTank. QUARN_PIPE is used as it stands, even when it is relative.
    const Case cases[] = {
        {"QUARN_PIPE wins over everything", {"relative/dir/tank", true, "/run/user/7"},
         "relative/dir/tank", "relative/dir/tank"},
        {"QUARN_PIPE without /run/quarn", {"/srv/tank", false, "/run/user/7"}, "/srv/tank", "/srv/tank"},
        {"/run/quarn exists", {"", true, "/run/user/7"}, "/run/quarn/pipeTank", "/run/quarn/pipeTank"},
        {"no /run/quarn, a session", {"", false, "/run/user/7"}, "/run/quarn/pipeTank",
         "/run/user/7/quarn/pipeTank"},
        {"no /run/quarn, no session", {"", false, ""}, "/run/quarn/pipeTank", "/run/quarn/pipeTank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clientPipePath(c.places), c.client);
        EXPECT_EQ(serverPipePath(c.places), c.server);
        // rfind from position 0 can match only at the very start, so npos means that the path does
        // not begin with /tmp/.
        EXPECT_EQ(c.client.rfind("/tmp/", 0), std::string::npos);
    }
}

TEST_F(PipePathTest, TheEnvironmentIsReadAndARelativeRuntimeFolderIgnored)
{
    set("QUARN_PIPE", "");
    set("XDG_RUNTIME_DIR", "relative/run");
    // Only the two fields that come from the environment are compared. The relative runtime folder
    // must arrive as "", the same as having no session.
    const PipePlaces relative = PipePlaces::current();
    EXPECT_EQ(relative.fromEnvironment, "");
    EXPECT_EQ(relative.runtimeFolder, "");

    set("QUARN_PIPE", "/srv/tank");
    set("XDG_RUNTIME_DIR", "/run/user/7");
    const PipePlaces absolute = PipePlaces::current();
    EXPECT_EQ(absolute.fromEnvironment, "/srv/tank");
    EXPECT_EQ(absolute.runtimeFolder, "/run/user/7");
    // Without an argument the functions go by the environment as it is now. QUARN_PIPE is set
    // here, so the result does not depend on whether the machine running the test has a
    // /run/quarn.
    EXPECT_EQ(clientPipePath(), "/srv/tank");
    EXPECT_EQ(serverPipePath(), "/srv/tank");
}

}  // namespace
