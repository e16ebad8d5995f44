// The pipe's wire format: parseNumber over any bytes received, and the reply text formatReply
// writes, which the client parses back.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "pipe_protocol.h"

namespace {

using quarn::pipe::formatReply;
using quarn::pipe::kMessageSize;
using quarn::pipe::parseNumber;

// The same reading done by the C library: strtoll on the text up to the first NUL, where a number
// beyond int32 counts as -1.
int32_t referenceNumber(const uint8_t* data, std::size_t size)
{
    const std::size_t end = ::strnlen(reinterpret_cast<const char*>(data), size);
    const std::string text(reinterpret_cast<const char*>(data), end);
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return -1;
    return static_cast<int32_t>(value);
}

void checkRequestParse(const uint8_t* data, std::size_t size)
{
    // The fuzzer's buffer ends exactly after `size` bytes: a read past it is an ASan report.
    const int32_t number = parseNumber(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(number == referenceNumber(data, size));
}

void checkReplyRoundTrip(const uint8_t* data, std::size_t size)
{
    uint32_t bits = 0;
    if (size > 0)
        std::memcpy(&bits, data, size < sizeof(bits) ? size : sizeof(bits));
    const auto code = static_cast<int32_t>(bits);

    // The header promises that 12 bytes hold any reply: "-2147483648" and its NUL.
    char* reply = new char[12];
    const std::size_t length = formatReply(code, reply, 12);
    FUZZ_CHECK(length >= 2 && length <= 12 && length <= kMessageSize);
    FUZZ_CHECK(reply[length - 1] == '\0' && std::strlen(reply) == length - 1);
    FUZZ_CHECK(parseNumber(reply, length) == code);
    FUZZ_CHECK(parseNumber(reply, length - 1) == code);  // a reply cut before its NUL
    delete[] reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    checkRequestParse(data, size);
    checkReplyRoundTrip(data, size);
    return 0;
}
