/*
 * Turns request arguments into a message for the board's server, and the server's reply into an
 * HTML page. argumentsFromQuery splits and decodes a URL query; respond then tries the arguments
 * as a board word, next as a lone "noop" or trigger number, and otherwise writes an error page.
 * What respond sends carries the claim from webClaim when there is one, while callServer and
 * fetchState send the bare request. switchesBoard repeats respond's decisions without sending
 * anything, so the two must change together. Pages are built by appending, so the CGI header has
 * to be written first.
 */
#include "web_query.h"

#include "pipe_exchange.h"
#include "request_claim.h"
#include "request_words.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace quarn::web {

namespace {

// Both bounds are inclusive: validateQuery refuses 0 and 81 before anything is sent.
constexpr int32_t kMinTrigger = 1;
constexpr int32_t kMaxTrigger = 80;
// The whole exchange: a server answers in milliseconds, and a stalled or fake one must not pile up
// CGI processes in the web server.
constexpr std::chrono::seconds kExchangeLimit{10};

using Clock = ExchangeClock;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The loop runs over sizeof(kNoop), which is 5 and so includes the NUL. "noopx" therefore fails at
// the fifth character, and a shorter argument such as "no" fails at its own NUL, before anything
// past its end is read. Case is ignored.
bool isNoop(const char* argument)
{
    static constexpr char kNoop[] = "noop";
    for (std::size_t i = 0; i < sizeof(kNoop); ++i) {
        if (lower(argument[i]) != kNoop[i])
            return false;
    }
    return true;
}

void appendEscaped(std::string_view text, std::string& page)
{
    // One pass over the input, so the "&" of an escape just added is not escaped again.
    for (const char c : text) {
        switch (c) {
        case '&': page += "&amp;"; break;
        case '<': page += "&lt;"; break;
        case '>': page += "&gt;"; break;
        case '"': page += "&quot;"; break;
        case '\'': page += "&#39;"; break;
        default: page += c; break;
        }
    }
}

const char* errorMessage(int32_t code)
{
    switch (code) {
    case 1: return "BAD ARGUMENT AFTER '?' IN URL";
    case 2: return "CAN NOT CONNECT TO SERVER";
    case 3: return "INPUT NUMBER OUT OF RANGE";
    case 4: return "OUTPUT GROUP BUSY";
    case 5: return "GROUP CONFLICT IN SERVER CONFIG";
    case 6: return "BOARD NOT CONNECTED";
    case 7: return "REFUSED BY OPERATOR";
    default: return "AN UNKNOWN ERROR OCCURRED";
    }
}

// 2 - reply, computed wide: the most negative int32 reply would overflow it.
int32_t errorPageForReply(int32_t reply)
{
    // Reply -1 selects page 3, -2 page 4 and -5 page 7; from -6 down the unknown-error text
    // appears. No negative reply gives less than 3, so the texts for 1 and 2 cannot come from a
    // reply. The lowest reply gives 2147483650, which is cut to 2147483647 to fit the return type.
    const int64_t code = 2 - static_cast<int64_t>(reply);
    return static_cast<int32_t>(std::min<int64_t>(code, std::numeric_limits<int32_t>::max()));
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string urlDecode(std::string_view word)
{
    std::string decoded;
    decoded.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        // Both digits must lie inside the word, so a trailing "%4" is copied as it stands. The
        // decoded character is not looked at again: "%2541" becomes "%41", not "A".
        if (word[i] == '%' && i + 2 < word.size() && hexValue(word[i + 1]) >= 0
            && hexValue(word[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(word[i + 1]) * 16 + hexValue(word[i + 2]));
            i += 2;
        } else {
            decoded += word[i];
        }
    }
    return decoded;
}

// The arguments joined by one space, when they make a board word ("analog 1 128", "reset 2").
// A NUL, which only a decoded query word can hold, never makes one.
std::optional<pipe::BoardWord> boardWordOf(const std::vector<std::string>& arguments, std::string& joined)
{
    // A single argument is left to respondTo, even if it decodes to text with a blank in it, such
    // as "reset%202".
    if (arguments.size() < 2)
        return std::nullopt;
    joined.clear();
    for (const std::string& argument : arguments) {
        if (!joined.empty())
            joined += ' ';
        joined += argument;
    }
    if (joined.find('\0') != std::string::npos)
        return std::nullopt;
    return pipe::parseBoardWord(joined.data(), joined.size());
}

// Sends the request and writes the page for the server's reply: the OKAY page with `okText`
// for a reply of 0 or more, else the error page the reply selects.
void exchangeAndAnswer(const MessageBuffer& request, std::string_view okText, std::string& page)
{
    MessageBuffer reply{};
    std::size_t received = 0;
    // The claim goes into the message only; `request` stays as it was, so a caller may pass a view
    // of it as `okText`.
    const std::string message = messageFor(request, webClaim());
    const auto deadline = Clock::now() + kExchangeLimit;
    if (!exchangeMessages(pipe::clientPipePath(), message.data(), message.size(), reply.data(), reply.size(),
                          received, deadline)) {
        writeErrorPage(kPageCannotConnect, page);
        return;
    }
    const int32_t code = pipe::parseNumber(reply.data(), received);
    if (code < 0)
        writeErrorPage(errorPageForReply(code), page);
    else
        writeOkPage(okText, page);
}

// The answer for a board word: the word goes to the server as its own text, whatever leading
// zeros the arguments had.
void respondToWord(const pipe::BoardWord& word, const std::string& joined, std::string& page)
{
    const std::string text = pipe::boardWordText(word);
    MessageBuffer request{};
    // The buffer starts zeroed and at most size() - 1 bytes are copied, so a NUL always ends the
    // text for messageFor to find.
    std::memcpy(request.data(), text.data(), std::min(text.size(), request.size() - 1));
    // The page shows the arguments as they were given, while the server receives the text built
    // from the parsed word.
    exchangeAndAnswer(request, joined, page);
}

// The answer for exactly one argument.
void respondTo(const std::string& argument, std::string& page)
{
    // A decoded query word can hold a NUL, which no command-line argument can: refuse it rather
    // than send a shorter request than the URL named.
    if (argument.find('\0') != std::string::npos) {
        writeErrorPage(kPageBadArgument, page);
        return;
    }
    MessageBuffer request{};
    const int32_t checked = validateQuery(argument.c_str(), request);
    // A noop is answered here without contacting the server, so its OKAY says nothing about
    // whether the server is running. The page repeats it in the case it was typed.
    if (checked == kQueryNoop) {
        writeOkPage(argument, page);
        return;
    }
    if (checked != kQueryGood) {
        writeErrorPage(kPageBadArgument, page);
        return;
    }
    exchangeAndAnswer(request, request.data(), page);
}

}  // namespace

// Sorts one argument into noop, good or bad, and fills `request` for a good one. `argument` must
// be a NUL-terminated string, not null. A noop returns before the buffer is cleared and leaves its
// old content; a bad argument leaves it zeroed.
int32_t validateQuery(const char* argument, MessageBuffer& request)
{
    if (isNoop(argument))
        return kQueryNoop;
    request.fill('\0');
    // This refuses signs, leading blanks and the empty argument, whose first character is its NUL,
    // before the number is parsed.
    if (!isDigit(argument[0]))
        return kQueryBad;
    // The count stops at the buffer's size, so an argument too long to fit yields exactly
    // request.size() and is caught by the length check before the copy.
    const std::size_t length = ::strnlen(argument, request.size());
    const int32_t number = pipe::parseNumber(argument, length);
    if (number < kMinTrigger || number > kMaxTrigger)
        return kQueryBad;
    // The argument and its NUL must fit; nothing is ever copied past the buffer.
    if (length >= request.size())
        return kQueryBad;
    // The argument is copied as written, so "007" keeps its zeros; the extra byte is its NUL.
    std::memcpy(request.data(), argument, length + 1);
    return kQueryGood;
}

std::optional<pipe::Claim> webClaim()
{
    // Being set is enough here, even to an empty value. Without this variable there is no claim,
    // even if REMOTE_USER happens to be in the environment.
    if (!std::getenv("GATEWAY_INTERFACE"))
        return std::nullopt;
    const char* user = std::getenv("REMOTE_USER");
    const char* address = std::getenv("REMOTE_ADDR");
    if ((!user || !*user) && (!address || !*address))
        return std::nullopt;  // nothing to tell: the bytes are the request's alone, as always
    return pipe::Claim{"web", address ? address : "", user ? user : ""};
}

std::string messageFor(const MessageBuffer& request, const std::optional<pipe::Claim>& claim)
{
    // The search stops one short of the buffer's end, so this reads within bounds even if no NUL
    // is there. Without a claim, "12" becomes three bytes: the two digits and the NUL.
    const std::string_view text(request.data(), ::strnlen(request.data(), request.size() - 1));
    if (!claim)
        return std::string(text) + '\0';
    return pipe::claimedMessage(text, *claim);
}

int32_t callServer(const MessageBuffer& request, MessageBuffer& reply, std::size_t& received)
{
    return callServer(pipe::clientPipePath(), request, reply, received);
}

int32_t callServer(const std::string& socketPath, const MessageBuffer& request, MessageBuffer& reply,
                   std::size_t& received)
{
    const auto deadline = Clock::now() + kExchangeLimit;
    // Counts the NUL as part of the message, so "12" sends 3 bytes. Since the search covers size()
    // - 1 bytes at most, the length cannot exceed the buffer.
    const std::size_t length = ::strnlen(request.data(), request.size() - 1) + 1;
    if (!exchangeMessages(socketPath, request.data(), length, reply.data(), reply.size(), received, deadline))
        return -1;
    return 0;
}

void writeErrorPage(int32_t code, std::string& page)
{
    page += "<BODY style='color:#ffff00; background-color:#ffffff; font:10pt Arial;'>\r\n"
            "<TABLE width='368' align='center' style='font:10pt Arial; background-color:#000000'>\r\n"
            "   <TR>\r\n"
            "      <TD style='text-align:center; font:bold;'>";
    // The message is one of the fixed texts in errorMessage, so it needs no escaping.
    page += errorMessage(code);
    page += "</TD>\r\n"
            "   </TR>\r\n"
            "</TABLE>\r\n"
            "</BODY>\r\n";
}

void writeOkPage(std::string_view text, std::string& page)
{
    page += "<HEAD>\r\n"
            "<META http-equiv='Pragma' content='no-cache'>\r\n"
            "</HEAD>\r\n"
            "<BODY style='color:#ffffff; background-color:#ffffff; font:10pt Arial;'>\r\n"
            "<TABLE width='368' align='center' style='font:10pt Arial; background-color:#00cc00'>\r\n"
            "   <TR>\r\n"
            "      <TD style='text-align:center; font:bold;'>OKAY ";
    // This text stems from the request, so it must go through appendEscaped: a "<" in it would
    // otherwise be read as markup.
    appendEscaped(text, page);
    page += "</TD>\r\n"
            "   </TR>\r\n"
            "</TABLE>\r\n"
            "</BODY>\r\n";
}

void writeCgiHeader(std::string& page)
{
    // The empty line ends the headers; whatever is appended after it is the body.
    page += "Content-Type: text/html\r\n"
            "\r\n";
}

std::vector<std::string> argumentsFromQuery(std::string_view query)
{
    std::vector<std::string> arguments;
    // The test runs on the raw query, so "a=1" gives no arguments, while an escaped "%3D" passes
    // and is decoded later.
    if (query.empty() || query.find('=') != std::string_view::npos)
        return arguments;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = query.find('+', start);
        // Splitting comes before decoding, so "%2B" ends up as a plus sign inside an argument
        // instead of separating two. For the last piece `plus` is npos, and substr cuts the
        // oversized length at the end of the query. "analog+1+128" gives three arguments, and "1+"
        // gives "1" and an empty one.
        arguments.push_back(urlDecode(query.substr(start, plus - start)));
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    return arguments;
}

std::string respond(const std::vector<std::string>& arguments, bool cgi)
{
    std::string page;
    page.reserve(512);
    if (cgi)
        writeCgiHeader(page);
    std::string joined;
    // The condition also fills `joined`, which respondToWord needs for the page. Several arguments
    // that form no board word fall through to the bad-argument page, as does an empty list.
    if (const auto word = boardWordOf(arguments, joined))
        respondToWord(*word, joined, page);
    else if (arguments.size() != 1)
        writeErrorPage(kPageBadArgument, page);
    else
        respondTo(arguments.front(), page);
    return page;
}

// True exactly when respond would send the arguments to the server: for a board word or a valid
// trigger number, but not for a noop or a refused argument. If the two drift apart, a request that
// reaches the server could be reported here as one that does not.
bool switchesBoard(const std::vector<std::string>& arguments)
{
    std::string joined;
    if (boardWordOf(arguments, joined))
        return true;
    if (arguments.size() != 1 || arguments.front().find('\0') != std::string::npos)
        return false;
    MessageBuffer request{};
    return validateQuery(arguments.front().c_str(), request) == kQueryGood;
}

bool isStateRequest(const std::vector<std::string>& arguments)
{
    // Unlike "noop", the state word must match in case as well.
    return arguments.size() == 1 && arguments.front() == pipe::kStateWord;
}

bool fetchState(const std::string& socketPath, std::string& document)
{
    const auto deadline = Clock::now() + kExchangeLimit;
    const std::string request = std::string(pipe::kStateWord) + '\0';
    // Allocated at full size so that the exchange has room to write; the resize below cuts it to
    // the bytes received. `document` is assigned only after success, so a failure leaves the
    // caller's string unchanged.
    std::string buffer(kLargestDocument, '\0');
    std::size_t received = 0;
    if (!exchangeMessages(socketPath, request.data(), request.size(), buffer.data(), buffer.size(), received,
                          deadline))
        return false;
    buffer.resize(received);
    document = std::move(buffer);
    return true;
}

StateAnswer respondWithState(bool cgi)
{
    StateAnswer answer;
    std::string document;
    if (fetchState(pipe::clientPipePath(), document)) {
        if (cgi)
            answer.output = "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n";
        answer.output += document + "\n";
        return answer;
    }
    // Outside CGI the exit code is the only sign of failure, as the output stays empty; under CGI
    // the client also gets a 503 with a JSON error.
    answer.exitCode = 1;
    if (cgi) {
        answer.output = "Status: 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                        "Cache-Control: no-store\r\n\r\n"
                        "{\"error\":\"CAN NOT CONNECT TO SERVER\"}\n";
    }
    return answer;
}

// Repeats write until the whole text is out, since one call may take only part: if 300 of 512
// bytes go out, the next call offers the remaining 212. On false, some of the text may already
// have been written. Empty text succeeds without a call.
bool writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, because retrying without progress could loop
        // forever.
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace quarn::web
