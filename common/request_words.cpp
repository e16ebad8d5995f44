/*
 * Parses and writes the requests that change the board. Each take helper removes what it matched
 * from the front of a shared view, so parseBoardWord reads strictly left to right and gives
 * nothing at the first mismatch. boardWordText writes the form that parseBoardWord reads back.
 */
#include "request_words.h"

namespace quarn::pipe {

namespace {

// Reads plain decimal digits up to the next space or the end; false when there are none, when
// anything else is there, or when the number passes `max` (leading zeros are still digits).
bool takeNumber(std::string_view& text, int32_t max, int32_t& value)
{
    std::size_t used = 0;
    int64_t number = 0;
    while (used < text.size() && text[used] != ' ') {
        const char c = text[used];
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
        // Testing at each digit keeps a long digit string from overflowing. With max 255, "256"
        // fails at its last digit, while "0007" gives 7.
        if (number > max)
            return false;
        ++used;
    }
    if (used == 0)
        return false;
    value = static_cast<int32_t>(number);
    // The space that ended the number stays for takeSpace. A second one fails in the next
    // takeNumber, which then finds no digits.
    text.remove_prefix(used);
    return true;
}

bool takeWord(std::string_view& text, std::string_view word)
{
    // substr stops at the text's end, so a text shorter than the word compares unequal.
    if (text.substr(0, word.size()) != word)
        return false;
    text.remove_prefix(word.size());
    return true;
}

bool takeSpace(std::string_view& text)
{
    return takeWord(text, " ");
}

bool takeChannel(std::string_view& text, int32_t& channel)
{
    // takeNumber has no lower bound, so 0 is refused here, after channel has already been set.
    return takeNumber(text, 2, channel) && channel >= 1;
}

}  // namespace

std::optional<BoardWord> parseBoardWord(const char* text, std::size_t length)
{
    std::string_view rest(text, ::strnlen(text, length));
    BoardWord word;
    if (takeWord(rest, kAnalogWord)) {
        word.kind = BoardWord::Kind::Analog;
        if (!takeSpace(rest) || !takeChannel(rest, word.channel) || !takeSpace(rest) ||
            !takeNumber(rest, 255, word.value))
            return std::nullopt;
    } else if (takeWord(rest, kResetWord)) {
        word.kind = BoardWord::Kind::Reset;
        if (!takeSpace(rest) || !takeChannel(rest, word.channel))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Leftover text refuses the request, even the single trailing space in "reset 2 ".
    if (!rest.empty())
        return std::nullopt;
    return word;
}

bool namesBoardWord(const char* text, std::size_t length)
{
    const std::string_view whole(text, ::strnlen(text, length));
    return whole.starts_with(kAnalogWord) || whole.starts_with(kResetWord);
}

std::string boardWordText(const BoardWord& word)
{
    if (word.kind == BoardWord::Kind::Reset)
        return std::string(kResetWord) + ' ' + std::to_string(word.channel);
    return std::string(kAnalogWord) + ' ' + std::to_string(word.channel) + ' ' + std::to_string(word.value);
}

}  // namespace quarn::pipe
