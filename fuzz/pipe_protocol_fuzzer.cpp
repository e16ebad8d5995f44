// The pipe's wire format: parseNumber over any bytes received, the board words and claims read
// from them, the reply text formatReply writes, which the client parses back, and the trigger
// command that the number becomes, run by the output engine on an in-process virtual board.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/card.h"
#include "board/virtual_board.h"
#include "assembly/server.h"
#include "fuzz_check.h"
#include "core/command_log.h"
#include "pipe_protocol.h"
#include "request_claim.h"
#include "request_words.h"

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

// A board word is read only from text that names one, has its numbers in range, and reads back
// from its own text as the same word, which is exactly the text received up to its NUL.
void checkBoardWord(const uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const auto word = quarn::pipe::parseBoardWord(text, size);
    if (!word)
        return;
    FUZZ_CHECK(quarn::pipe::namesBoardWord(text, size));
    FUZZ_CHECK(word->channel == 1 || word->channel == 2);
    FUZZ_CHECK(word->value >= 0 && word->value <= 255);
    FUZZ_CHECK(word->kind == quarn::pipe::BoardWord::Kind::Analog || word->value == 0);
    const std::string canonical = quarn::pipe::boardWordText(*word);
    FUZZ_CHECK(quarn::pipe::parseBoardWord(canonical.data(), canonical.size()) == word);
    const std::string received(text, ::strnlen(text, size));
    // Only leading zeros may differ from the word's own text.
    std::string withoutZeros;
    std::size_t start = 0;
    while (start <= received.size()) {
        std::size_t end = received.find(' ', start);
        if (end == std::string::npos)
            end = received.size();
        std::string part = received.substr(start, end - start);
        while (part.size() > 1 && part[0] == '0')
            part.erase(0, 1);
        withoutZeros += (start == 0 ? "" : " ") + part;
        start = end + 1;
    }
    FUZZ_CHECK(withoutZeros == canonical);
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

// One server for the whole run, on factory settings (trigger t drives output t alone, every output
// in a group of its own) with every trigger untimed and no pulse timers: nothing runs between two
// inputs, and each input's command is undone before the next.
struct CommandBench {
    std::shared_ptr<qnsrv::VirtualTransport> transport =
        std::make_shared<qnsrv::VirtualTransport>(std::vector<int>{0});
    quarn::Server* server = nullptr;

    CommandBench()
    {
        qnsrv::qn::useTransport(transport);
        server = new quarn::Server;  // never destroyed, as in the server program
        server->state.g_port = quarn::findBoard();
        quarn::applyFactorySettings(server->state);
        for (auto& mode : server->state.g_usetime)
            mode = 0;
        server->prepareCard();
    }
};

CommandBench& bench()
{
    static CommandBench made;
    return made;
}

// The command's trigger by the documented ranges, worked out in 64 bits: 1..8 switch trigger n-1
// on, 10..89 switch trigger n/10-1 off.
struct ExpectedCommand {
    bool on;
    int32_t trigger;  // -1: not a command
};

ExpectedCommand expectedCommand(int32_t number)
{
    const int64_t n = number;
    if (n - 1 >= 0 && n - 1 < quarn::kTriggers)
        return {true, static_cast<int32_t>(n - 1)};
    if (n / 10 - 1 >= 0 && n / 10 - 1 < quarn::kTriggers)
        return {false, static_cast<int32_t>(n / 10 - 1)};
    return {false, -1};
}

void checkCommand(const uint8_t* data, std::size_t size)
{
    CommandBench& b = bench();
    const auto board = b.transport->board(0);
    quarn::OutputEngine& engine = b.server->engine;
    const int32_t number = parseNumber(reinterpret_cast<const char*>(data), size);
    const ExpectedCommand expected = expectedCommand(number);

    FUZZ_CHECK(engine.doCommand(number) == expected.trigger);
    if (expected.on) {
        FUZZ_CHECK(board->digitalOutputs() == (1u << expected.trigger));
        FUZZ_CHECK(engine.doCommand((expected.trigger + 1) * 10) == expected.trigger);
    }
    FUZZ_CHECK(board->digitalOutputs() == 0);
    board->clearTrace();  // the trace would grow with every input
}

}  // namespace

// True when `text` holds no control character and is well-formed UTF-8 (as far as its lead bytes
// and continuation bytes go).
bool isSafeText(const std::string& text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == 0x7F)
            return false;
        const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
        if (length == 0 || at + length > text.size())
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
                return false;
        }
        at += length;
    }
    return true;
}

// A claim after the request's NUL: read only when well-formed, built back into a message that
// reads as the same claim, and whatever it names is recorded as safe text of bounded length.
void checkClaim(const uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const std::string raw(text, size);
    FUZZ_CHECK(isSafeText(quarn::safeText(raw)));
    FUZZ_CHECK(quarn::safeText(raw).size() <= quarn::CommandLog::kMostNameBytes);
    const auto claim = quarn::pipe::parseClaim(text, size);
    if (!claim)
        return;
    FUZZ_CHECK(!claim->kind.empty() && claim->kind.size() <= quarn::pipe::kMostKindBytes);
    FUZZ_CHECK(claim->address.find(' ') == std::string::npos);
    const std::string request(text, ::strnlen(text, size));
    if (request.size() >= kMessageSize)
        return;
    const std::string message = quarn::pipe::claimedMessage(request, *claim);
    FUZZ_CHECK(message.size() <= quarn::pipe::kClaimedMessageSize);
    FUZZ_CHECK(quarn::pipe::messageFits(message.data(), message.size()));
    const auto again = quarn::pipe::parseClaim(message.data(), message.size());
    FUZZ_CHECK(again && again->kind == claim->kind && again->address == claim->address);
    FUZZ_CHECK(claim->name.starts_with(again->name));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    checkRequestParse(data, size);
    checkClaim(data, size);
    checkBoardWord(data, size);
    checkReplyRoundTrip(data, size);
    checkCommand(data, size);
    return 0;
}
