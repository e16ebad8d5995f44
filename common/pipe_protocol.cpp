/*
 * Converts between message text and numbers, keeping no state and allocating nothing.
 */
#include "pipe_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quarn::pipe {

namespace {
bool isAtoiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

int32_t parseNumber(const char* text, std::size_t length)
{
    std::size_t i = 0;
    // Past the end this gives NUL, which stops each loop below without a bounds test of its own.
    auto at = [&](std::size_t k) { return k < length ? text[k] : '\0'; };
    while (isAtoiSpace(at(i)))
        ++i;
    bool negative = false;
    if (at(i) == '+' || at(i) == '-') {
        negative = at(i) == '-';
        ++i;
    }
    int64_t value = 0;
    // The magnitude is built first and negated last, so negatives reach one further: "-2147483648"
    // is accepted, "2147483648" gives -1. Testing after each digit keeps the 64-bit value from
    // overflowing.
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : std::numeric_limits<int32_t>::max();
    for (; at(i) >= '0' && at(i) <= '9'; ++i) {
        value = value * 10 + (at(i) - '0');
        if (value > limit)
            return -1;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

std::size_t formatReply(int32_t code, char* buffer, std::size_t size)
{
    const int written = std::snprintf(buffer, size, "%d", static_cast<int>(code));
    return static_cast<std::size_t>(written) + 1;
}

}  // namespace quarn::pipe
