#pragma once
// The read-only requests beside the numeric ones, on the same socket and with the same framing:
// a word followed by its NUL. "state" is answered with one message holding the state document;
// "watch" with the document now and again after each change, until the client closes.

#include <cstddef>
#include <cstring>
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

}  // namespace quarn::pipe
