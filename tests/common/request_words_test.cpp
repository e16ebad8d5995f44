/*
 * Checks the requests that are words and not numbers, "analog <board> <value>" and "reset
 * <board>". parseBoardWord is strict and gives a BoardWord or nothing, boardWordText turns a word
 * back into text, and namesBoardWord looks only at how a request begins. The tests run tables of
 * cases through these functions and share no state.
 */
#include "request_words.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using quarn::pipe::BoardWord;
using quarn::pipe::boardWordText;
using quarn::pipe::namesBoardWord;
using quarn::pipe::parseBoardWord;
using Kind = BoardWord::Kind;

std::string operator""_bytes(const char* text, std::size_t size)
{
    return std::string(text, size);
}

// Passes the size explicitly, so bytes after a NUL reach the parser too and it has to stop at the
// NUL by itself.
std::optional<BoardWord> parse(const std::string& bytes)
{
    return parseBoardWord(bytes.data(), bytes.size());
}

TEST(BoardWords, WellFormedWordsAreReadUpToTheirNul)
{
    struct Case {
        std::string bytes;
        BoardWord word;
    };
    // A reset carries no value, so its last field is expected to be 0. Boards are 1 and 2, values
    // 0 to 255.
    const std::vector<Case> cases = {
        {"analog 1 0", {Kind::Analog, 1, 0}},
        {"analog 2 255", {Kind::Analog, 2, 255}},
        {"analog 1 128\0"_bytes, {Kind::Analog, 1, 128}},
        {"analog 2 7\0junk after the NUL"_bytes, {Kind::Analog, 2, 7}},
        {"analog 1 0255", {Kind::Analog, 1, 255}},  // leading zeros are still plain digits
        {"analog 01 9", {Kind::Analog, 1, 9}},
        {"reset 1", {Kind::Reset, 1, 0}},
        {"reset 2\0"_bytes, {Kind::Reset, 2, 0}},
    };
    for (const auto& c : cases) {
        const auto word = parse(c.bytes);
        ASSERT_TRUE(word) << c.bytes;
        EXPECT_EQ(*word, c.word) << c.bytes;
    }
}

TEST(BoardWords, AnythingElseIsNoWord)
{
    // Exactly one space parts the fields, and nothing but a NUL may follow the last one. The
    // twenty nines exceed even 64 bits and must not wrap round into the valid range. The substr
    // case cuts "analog 1 5" to nine bytes, which leaves "analog 1 " without a value.
    const std::vector<std::string> cases = {
        "", "analog", "analog ", "analog 1", "analog 1 ", "analog 0 5", "analog 3 5", "analog 1 256",
        "analog 1 99999999999999999999", "analog 1 -1", "analog 1 +1", "analog +1 1", "analog -1 1",
        "analog  1 5", "analog 1  5", " analog 1 5", "analog 1 5 ", "analog\t1 5", "analog 1\t5",
        "analog 1 5\n", "analog 1 5x", "analog 1 5 6", "analog 1 0x10", "analog 1 1e2", "Analog 1 5",
        "ANALOG 1 5", "analogue 1 5", "analog1 5", "analog 12", "analog 1 5\0"_bytes.substr(0, 9),
        "reset", "reset ", "reset 0", "reset 3", "reset 12", "reset  1", "reset 1 ", "reset 1 0",
        "reset -1", "reset +1", "Reset 1", "reset1", "resets 1", "reset 1x", "1", "10", "state",
        "watch", "noop",
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c), std::nullopt) << '"' << c << '"';
}

TEST(BoardWords, OnlyTheReceivedBytesAreRead)
{
    const std::string bytes = "analog 1 128";
    // Cut short, "analog 1 12" is a different, still valid word; cut shorter it is none.
    EXPECT_EQ(parseBoardWord(bytes.data(), 11), (BoardWord{Kind::Analog, 1, 12}));
    // Nine bytes end just after the second space, so the value is missing although its digits lie
    // right behind in memory.
    EXPECT_EQ(parseBoardWord(bytes.data(), 9), std::nullopt);
}

TEST(BoardWords, TextReadsBackAsTheSameWord)
{
    const std::vector<std::pair<BoardWord, std::string>> cases = {
        {{Kind::Analog, 1, 0}, "analog 1 0"},
        {{Kind::Analog, 2, 255}, "analog 2 255"},
        {{Kind::Reset, 2, 0}, "reset 2"},
    };
    // Checked in both directions: the text must match exactly, without a closing NUL, and must
    // parse to the word it came from.
    for (const auto& [word, text] : cases) {
        EXPECT_EQ(boardWordText(word), text);
        EXPECT_EQ(parse(text), word) << text;
    }
}

TEST(BoardWords, RequestsThatNameAWordAreNeverNumbers)
{
    // The beginning alone decides, so "analog 9 9" and "resetting" count as naming a word although
    // parseBoardWord has no word for them. This lets a caller tell a malformed word from a number;
    // read as a number, text without leading digits would give 0.
    for (const std::string text : {"analog", "analog 9 9", "analogue", "reset", "reset 7", "resetting"})
        EXPECT_TRUE(namesBoardWord(text.data(), text.size())) << text;
    // Case and position matter: a leading space, a capital or a number in front means that no word
    // is named.
    for (const std::string text : {"", "1", " analog 1 5", "12 reset", "state", "Analog 1 5"})
        EXPECT_FALSE(namesBoardWord(text.data(), text.size())) << text;
}

}  // namespace
