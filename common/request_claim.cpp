/*
 * Writes and reads the claim that may follow a request's NUL. parseClaim takes words off the front
 * of one shrinking view, so its steps must keep the order in which claimedMessage writes the
 * fields. messageFits lets a message exceed the plain size only when parseClaim accepts what
 * follows the request.
 */
#include "request_claim.h"

#include "pipe_protocol.h"

#include <algorithm>
#include <cstring>

namespace quarn::pipe {

namespace {

constexpr std::string_view kNoAddress = "-";

bool isKind(std::string_view word)
{
    return !word.empty() && word.size() <= kMostKindBytes &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool isAddress(std::string_view word)
{
    return !word.empty() && word.size() <= kMostAddressBytes && word.find(' ') == std::string_view::npos &&
           word.find('\0') == std::string_view::npos;
}

// The next word up to a space or the end; the space is taken too.
std::string_view takeWord(std::string_view& text)
{
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // Without a space, space + 1 would wrap to 0 and leave the last word in the text.
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    return word;
}

// At most `most` bytes of `text`, not ending inside a UTF-8 sequence.
std::string_view cutAtCharacter(std::string_view text, std::size_t most)
{
    if (text.size() <= most)
        return text;
    std::size_t end = most;
    // text[end] is the first byte to be dropped; while it continues a character, the cut moves
    // back. "aé" cut at 2 bytes becomes "a".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

}  // namespace

std::optional<Claim> parseClaim(const char* message, std::size_t length)
{
    const std::size_t request = ::strnlen(message, length);
    // This covers both a message without a NUL and one that ends with it: "3" and its NUL have
    // length 2 and request 1.
    if (request + 1 >= length)
        return std::nullopt;
    std::string_view rest(message + request + 1, length - request - 1);
    rest = rest.substr(0, rest.find('\0'));
    if (takeWord(rest) != kClaimWord)
        return std::nullopt;
    Claim claim;
    const std::string_view kind = takeWord(rest);
    if (!isKind(kind))
        return std::nullopt;
    claim.kind = kind;
    if (rest.empty())
        return claim;
    const std::string_view address = takeWord(rest);
    if (address != kNoAddress) {
        if (!isAddress(address))
            return std::nullopt;
        claim.address = address;
    }
    // The name is all that remains, so it may contain spaces.
    claim.name = rest;
    return claim;
}

bool messageFits(const char* message, std::size_t length)
{
    if (length <= kMessageSize)
        return true;
    return length <= kClaimedMessageSize && ::strnlen(message, length) < kMessageSize &&
           parseClaim(message, length).has_value();
}

std::string claimedMessage(std::string_view request, const Claim& claim)
{
    std::string message(request);
    message += '\0';
    message += kClaimWord;
    message += ' ';
    message += claim.kind;
    message += ' ';
    // The placeholder holds the address's position; without it the name would be read as the
    // address.
    message += isAddress(claim.address) ? std::string_view(claim.address) : kNoAddress;
    std::string name = claim.name;
    std::erase(name, '\0');
    if (!name.empty()) {
        message += ' ';
        // One byte is kept for the closing NUL. After "3", its NUL and "by web - " the message has
        // 11 bytes, which leaves 244 for the name.
        const std::size_t room = kClaimedMessageSize > message.size() + 1 ? kClaimedMessageSize - message.size() - 1 : 0;
        message += cutAtCharacter(name, room);
    }
    message += '\0';
    return message;
}

}  // namespace quarn::pipe
