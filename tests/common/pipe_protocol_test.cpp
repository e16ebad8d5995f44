#include "pipe_protocol.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using quarn::pipe::formatReply;
using quarn::pipe::parseNumber;
using quarn::pipe::pipePath;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

struct ParseCase {
    std::string bytes;  // may hold NULs
    std::size_t length; // how many bytes the reader may look at
    int32_t expected;
};

ParseCase whole(std::string bytes, int32_t expected)
{
    const std::size_t length = bytes.size();
    return {std::move(bytes), length, expected};
}

std::string operator""_bytes(const char* text, std::size_t size)
{
    return std::string(text, size);
}

TEST(ParseNumber, ReadsLikeAtoiOverTheReceivedBytesOnly)
{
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
        EXPECT_EQ(parseNumber(buffer.data(), buffer.size()), c.expected)
            << "bytes \"" << c.bytes << "\" length " << c.length;
    }
}

TEST(ParseNumber, DigitsBeyondInt32GiveMinusOne)
{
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
        std::fill(std::begin(buffer), std::end(buffer), 'x');
        const std::size_t length = formatReply(c.code, buffer, sizeof(buffer));
        EXPECT_EQ(std::string(buffer, length), c.bytes) << "code " << c.code;
        EXPECT_EQ(buffer[length], 'x') << "code " << c.code << ": wrote past the NUL";
    }
}

TEST(FormatReply, LongestCodeFitsTwelveBytes)
{
    std::vector<char> buffer(12, 'x');
    ASSERT_EQ(formatReply(kMin, buffer.data(), buffer.size()), 12u);
    EXPECT_EQ(std::string(buffer.data(), 12), "-2147483648\0"_bytes);
}

// Sets or clears QUARN_PIPE for one test and restores it afterwards.
class PipePathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* value = std::getenv("QUARN_PIPE"))
            saved_ = value;
    }
    void TearDown() override
    {
        if (saved_)
            setenv("QUARN_PIPE", saved_->c_str(), 1);
        else
            unsetenv("QUARN_PIPE");
    }

    static std::string defaultPath()
    {
        struct stat info{};
        const bool runFolder = stat("/run/quarn", &info) == 0 && S_ISDIR(info.st_mode);
        return runFolder ? "/run/quarn/pipeTank" : "/tmp/pipeTank";
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(PipePathTest, EnvironmentVariableWins)
{
    setenv("QUARN_PIPE", "relative/dir/tank", 1);
    EXPECT_EQ(pipePath(), "relative/dir/tank");
}

TEST_F(PipePathTest, UnsetOrEmptyFallsBackToTheSystemFolders)
{
    unsetenv("QUARN_PIPE");
    EXPECT_EQ(pipePath(), defaultPath());
    setenv("QUARN_PIPE", "", 1);
    EXPECT_EQ(pipePath(), defaultPath());
}

}  // namespace
