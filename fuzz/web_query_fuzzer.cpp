// The web client on any bytes: the query check, the two pages, the query-string splitting and the
// whole answer for a query. The bytes stand for what a web server hands the program, so every
// step must stay inside its buffers and the OK page must never carry markup from the request.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "web_query.h"

namespace {

using namespace quarn::web;

std::string g_folder;  // this process's own empty folder, where the request socket is missing

constexpr std::string_view kOkHead =
    "<HEAD>\r\n"
    "<META http-equiv='Pragma' content='no-cache'>\r\n"
    "</HEAD>\r\n"
    "<BODY style='color:#ffffff; background-color:#ffffff; font:10pt Arial;'>\r\n"
    "<TABLE width='368' align='center' style='font:10pt Arial; background-color:#00cc00'>\r\n"
    "   <TR>\r\n"
    "      <TD style='text-align:center; font:bold;'>OKAY ";
constexpr std::string_view kErrorHead =
    "<BODY style='color:#ffff00; background-color:#ffffff; font:10pt Arial;'>\r\n"
    "<TABLE width='368' align='center' style='font:10pt Arial; background-color:#000000'>\r\n"
    "   <TR>\r\n"
    "      <TD style='text-align:center; font:bold;'>";
constexpr std::string_view kTail =
    "</TD>\r\n"
    "   </TR>\r\n"
    "</TABLE>\r\n"
    "</BODY>\r\n";
constexpr std::string_view kBadArgument = "BAD ARGUMENT AFTER '?' IN URL";
constexpr std::string_view kCannotConnect = "CAN NOT CONNECT TO SERVER";
constexpr std::string_view kUnknown = "AN UNKNOWN ERROR OCCURRED";

std::string errorPageFor(std::string_view message)
{
    return std::string(kErrorHead) + std::string(message) + std::string(kTail);
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Undoes the five character references; false when the text holds a character that must have
// been escaped, or an "&" that starts none of them.
bool unescape(std::string_view escaped, std::string& text)
{
    static constexpr struct {
        std::string_view reference;
        char character;
    } kReferences[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''},
    };
    text.clear();
    for (std::size_t i = 0; i < escaped.size();) {
        const char c = escaped[i];
        if (c == '<' || c == '>' || c == '"' || c == '\'')
            return false;
        if (c != '&') {
            text += c;
            ++i;
            continue;
        }
        bool known = false;
        for (const auto& entry : kReferences) {
            if (startsWith(escaped.substr(i), entry.reference)) {
                text += entry.character;
                i += entry.reference.size();
                known = true;
                break;
            }
        }
        if (!known)
            return false;
    }
    return true;
}

void checkOkPage(std::string_view text, std::string_view page)
{
    FUZZ_CHECK(startsWith(page, kOkHead) && endsWith(page, kTail));
    const std::string_view body =
        page.substr(kOkHead.size(), page.size() - kOkHead.size() - kTail.size());
    std::string shown;
    FUZZ_CHECK(unescape(body, shown));
    FUZZ_CHECK(shown == text);
}

bool isNoop(std::string_view argument)
{
    return argument.size() == 4 && std::equal(argument.begin(), argument.end(), "noop",
                                              [](char a, char b) { return (a | 0x20) == b; });
}

void checkValidateQuery(std::string_view bytes)
{
    // The argument as a command line delivers it: up to its first NUL, in a buffer of exactly its
    // size, so that ASan sees any read past its end.
    const std::string_view argument = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
    const auto text = std::make_unique<char[]>(argument.size() + 1);
    std::memcpy(text.get(), argument.data(), argument.size());
    text[argument.size()] = '\0';
    // On the heap and exactly 64 bytes: a write past the request buffer is an ASan report.
    const auto request = std::make_unique<MessageBuffer>();
    request->fill('#');

    const int32_t result = validateQuery(text.get(), *request);
    if (result == kQueryNoop) {
        FUZZ_CHECK(isNoop(argument));
        return;
    }
    FUZZ_CHECK(!isNoop(argument));
    if (result == kQueryBad) {
        FUZZ_CHECK(std::all_of(request->begin(), request->end(), [](char c) { return c == '\0'; }));
        return;
    }
    FUZZ_CHECK(result == kQueryGood);
    FUZZ_CHECK(argument.size() < request->size());
    FUZZ_CHECK(argument[0] >= '0' && argument[0] <= '9');
    const int32_t number = quarn::pipe::parseNumber(argument.data(), argument.size());
    FUZZ_CHECK(number >= 1 && number <= 80);
    FUZZ_CHECK(std::string_view(request->data()) == argument);
}

void checkPages(std::string_view bytes)
{
    std::string page;
    writeOkPage(bytes, page);
    checkOkPage(bytes, page);

    int32_t code = 0;
    if (!bytes.empty())
        std::memcpy(&code, bytes.data(), std::min(bytes.size(), sizeof(code)));
    page.clear();
    writeErrorPage(code, page);
    static constexpr std::string_view kMessages[] = {
        kBadArgument, kCannotConnect, "INPUT NUMBER OUT OF RANGE", "OUTPUT GROUP BUSY",
        "GROUP CONFLICT IN SERVER CONFIG", "BOARD NOT CONNECTED", "REFUSED BY OPERATOR"};
    const std::string_view expected = code >= 1 && code <= 7 ? kMessages[code - 1] : kUnknown;
    FUZZ_CHECK(page == errorPageFor(expected));
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// One query word as the web server decodes it; a "%" without two hex digits stays.
std::string decodedWord(std::string_view word)
{
    std::string decoded;
    for (std::size_t i = 0; i < word.size(); ++i) {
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

std::vector<std::string> expectedArguments(std::string_view query)
{
    std::vector<std::string> words;
    if (query.empty() || query.find('=') != std::string_view::npos)
        return words;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= query.size(); ++i) {
        if (i == query.size() || query[i] == '+') {
            words.push_back(decodedWord(query.substr(start, i - start)));
            start = i + 1;
        }
    }
    return words;
}

// The whole answer; the socket path names nothing, so a good trigger number meets no server.
void checkResponse(std::string_view query)
{
    const std::vector<std::string> arguments = argumentsFromQuery(query);
    FUZZ_CHECK(arguments == expectedArguments(query));

    const bool cgi = !query.empty() && (query[0] & 1) != 0;
    const std::string output = respond(arguments, cgi);
    std::string_view page = output;
    if (cgi) {
        FUZZ_CHECK(startsWith(page, "Content-Type: text/html\r\n\r\n"));
        page.remove_prefix(std::string_view("Content-Type: text/html\r\n\r\n").size());
    }
    if (arguments.size() == 1 && isNoop(arguments[0])) {
        checkOkPage(arguments[0], page);
        return;
    }
    FUZZ_CHECK(page == errorPageFor(kBadArgument) || page == errorPageFor(kCannotConnect));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A socket path that cannot exist: no request may reach a server running on this machine.
    const char* base = std::getenv("TMPDIR");
    g_folder = std::string(base && *base ? base : "/tmp") + "/quarn-fuzz-web-XXXXXX";
    FUZZ_CHECK(::mkdtemp(g_folder.data()) != nullptr);
    std::atexit([] { ::rmdir(g_folder.c_str()); });
    ::setenv("QUARN_PIPE", (g_folder + "/no-server").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkValidateQuery(bytes);
    checkPages(bytes);
    checkResponse(bytes);
    return 0;
}
