#pragma once
// The read-only requests beside the numeric ones, on the same socket and with the same framing:
// a word followed by its NUL. "state" is answered with one message holding the state document;
// "watch" with the document now and again after each change, until the client closes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::pipe {

inline constexpr std::string_view kStateWord = "state";
inline constexpr std::string_view kWatchWord = "watch";

// True when the request's text (up to its first NUL, or all `length` bytes) is exactly `word`.
inline bool isRequestWord(const char* text, std::size_t length, std::string_view word)
{
    const std::size_t textLength = ::strnlen(text, length);
    return std::string_view(text, textLength) == word;
}

// The requests that change the board beside the trigger numbers, with the same access:
// "analog N V" sets analog output N (1 or 2) to V (0 to 255); "reset N" sets counter N (1 or 2)
// to zero. Words and numbers are separated by exactly one space; numbers are plain decimal
// digits (no sign, no blanks).
inline constexpr std::string_view kAnalogWord = "analog";
inline constexpr std::string_view kResetWord = "reset";

struct BoardWord {
    enum class Kind { Analog, Reset };
    Kind kind = Kind::Analog;
    int32_t channel = 0;  // analog output or counter: 1 or 2
    int32_t value = 0;    // the analog output's new value, 0 to 255; 0 for a reset
    friend bool operator==(const BoardWord&, const BoardWord&) = default;
};

// The board word in the request's text (up to its first NUL, or all `length` bytes); nothing
// when the text is not exactly one of them with every number in its range.
std::optional<BoardWord> parseBoardWord(const char* text, std::size_t length);
// True when the request's text begins with one of the board words' names, well-formed or not:
// such a request is never read as a number.
bool namesBoardWord(const char* text, std::size_t length);
// The word's request text without its NUL: "analog 1 128", "reset 2".
std::string boardWordText(const BoardWord& word);

}  // namespace quarn::pipe
