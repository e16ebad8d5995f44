#include "request_guard.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace quarn::web {

namespace {

// A host and its port as a browser writes them in Host, Origin and Referer: the name in lower
// case, the port empty when it is the scheme's default.
struct Authority {
    std::string host;
    std::string port;
    bool operator==(const Authority&) const = default;
};

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool isAddressCharacter(char c)
{
    return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

bool isPort(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::string lowered(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = lower(c);
    return result;
}

// "name", "name:port", "[v6]" or "[v6]:port"; anything else (a user part, a path, a blank) is no
// authority at all.
std::optional<Authority> parseAuthority(std::string_view text)
{
    const std::string whole = lowered(text);
    std::string_view rest(whole);
    Authority authority;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close < 2)
            return std::nullopt;
        for (const char c : rest.substr(1, close - 1)) {
            if (!isAddressCharacter(c))
                return std::nullopt;
        }
        authority.host = std::string(rest.substr(0, close + 1));
        rest.remove_prefix(close + 1);
    } else {
        const std::size_t colon = rest.find(':');
        authority.host = std::string(rest.substr(0, colon));
        if (authority.host.empty())
            return std::nullopt;
        for (const char c : authority.host) {
            if (!isNameCharacter(c))
                return std::nullopt;
        }
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || !isPort(rest.substr(1)))
            return std::nullopt;
        authority.port = std::string(rest.substr(1));
    }
    return authority;
}

std::string_view defaultPort(bool https)
{
    return https ? "443" : "80";
}

// The Host header, its port dropped when it is the request scheme's default.
std::optional<Authority> requestAuthority(const char* host, bool https)
{
    if (host == nullptr)
        return std::nullopt;
    std::optional<Authority> authority = parseAuthority(host);
    if (authority && authority->port == defaultPort(https))
        authority->port.clear();
    return authority;
}

bool isAsciiAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDecimal(char c)
{
    return c >= '0' && c <= '9';
}

int hexDigit(char c)
{
    if (isDecimal(c))
        return c - '0';
    const char l = lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// The text a browser parses: leading and trailing controls and blanks dropped, and every tab and
// newline wherever it is.
std::string urlInput(std::string_view url)
{
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!url.empty() && blank(url.front()))
        url.remove_prefix(1);
    while (!url.empty() && blank(url.back()))
        url.remove_suffix(1);
    std::string text;
    for (const char c : url) {
        if (c != '\t' && c != '\n' && c != '\r')
            text += c;
    }
    return text;
}

// "%XX" decoded; a "%" without two hex digits stays.
std::string percentDecoded(std::string_view text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

bool isForbiddenInDomain(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || std::string_view("#/:<>?@[\\]^|%").find(c) != std::string_view::npos;
}

// One part of an IPv4 address as a browser reads it: decimal, octal after a leading 0, hex
// after 0x; none for anything else.
std::optional<uint64_t> ipv4Number(std::string_view part)
{
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (const char c : part) {
        const int digit = radix == 16 ? hexDigit(c) : isDecimal(c) ? c - '0' : -1;
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
        if (value > 0xffffffffULL)
            return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> labelsOf(std::string_view host)
{
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos)
            return labels;
        start = dot + 1;
    }
}

// Whether a browser reads the host as an IPv4 address: its last label (before one trailing
// dot) is a number.
bool endsInNumber(std::string_view host)
{
    std::vector<std::string_view> labels = labelsOf(host);
    if (labels.back().empty() && labels.size() > 1)
        labels.pop_back();
    const std::string_view last = labels.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), isDecimal))
        return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')
        && std::all_of(last.begin() + 2, last.end(), [](char c) { return hexDigit(c) >= 0; });
}

// The dotted address of a host that ends in a number (127.1, 0x7f.0.0.1, 2130706433).
std::optional<std::string> ipv4Address(std::string_view host)
{
    std::vector<std::string_view> parts = labelsOf(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<uint64_t> numbers;
    for (const std::string_view part : parts) {
        const std::optional<uint64_t> number = part.empty() ? std::nullopt : ipv4Number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    uint64_t address = numbers.back();
    if (address >= (1ULL << (8 * (5 - numbers.size()))))
        return std::nullopt;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
        address += numbers[i] << (8 * (3 - i));
    }
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.'
        + std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
}

// A URL's host as a browser writes it in an origin; none where a browser would fail. Names with
// characters beyond ASCII would need IDNA, which no host on the list needs: they are none.
std::optional<std::string> urlHost(std::string_view text)
{
    if (text.starts_with('[')) {
        if (text.size() < 3 || !text.ends_with(']'))
            return std::nullopt;
        std::string address = lowered(text);
        if (!std::all_of(address.begin() + 1, address.end() - 1, isAddressCharacter))
            return std::nullopt;
        return address;
    }
    std::string host = lowered(percentDecoded(text));
    if (host.empty())
        return std::nullopt;
    for (const char c : host) {
        if (static_cast<unsigned char>(c) >= 0x80 || isForbiddenInDomain(c))
            return std::nullopt;
    }
    if (endsInNumber(host))
        return ipv4Address(host);
    return host;
}

// The authority of an http or https URL (an Origin or a Referer), read as a browser reads it.
std::optional<Authority> urlAuthority(std::string_view url)
{
    const std::string text = urlInput(url);
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !isAsciiAlpha(text[0]))
        return std::nullopt;
    for (const char c : std::string_view(text).substr(1, colon - 1)) {
        if (!isAsciiAlpha(c) && !isDecimal(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    const std::string scheme = lowered(std::string_view(text).substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    // For these schemes any run of slashes and backslashes leads to the authority, and a
    // backslash ends it as a slash does.
    std::string_view rest = std::string_view(text).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    rest = rest.substr(0, rest.find_first_of("/\\?#"));
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    // The port follows the last colon outside an IPv6 address's brackets.
    const std::size_t close = rest.starts_with('[') ? rest.find(']') : 0;
    if (close == std::string_view::npos)
        return std::nullopt;
    const std::size_t portColon = rest.find(':', close);
    const std::optional<std::string> host = urlHost(rest.substr(0, portColon));
    if (!host)
        return std::nullopt;
    Authority authority{*host, {}};
    if (portColon != std::string_view::npos) {
        const std::string_view digits = rest.substr(portColon + 1);
        uint32_t port = 0;
        for (const char c : digits) {
            if (!isDecimal(c))
                return std::nullopt;
            port = port * 10 + static_cast<uint32_t>(c - '0');
            if (port > 65535)
                return std::nullopt;
        }
        if (!digits.empty())
            authority.port = std::to_string(port);
    }
    if (authority.port == defaultPort(scheme == "https"))
        authority.port.clear();
    return authority;
}

// Unset and empty mean the same: the browser said nothing.
const char* given(const char* value)
{
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool isOne(const char* value)
{
    return value != nullptr && std::string_view(value) == "1";
}

// An Origin or Referer that names this request's own host and port.
bool namesThisHost(const char* url, const std::optional<Authority>& self)
{
    if (!self)
        return false;
    const std::optional<Authority> other = urlAuthority(url);
    return other && *other == *self;
}

bool showsAnotherSite(const RequestFacts& request, const std::optional<Authority>& self)
{
    if (const char* site = given(request.fetchSite)) {
        const std::string_view value(site);
        if (value != "same-origin" && value != "none")
            return true;
    }
    if (const char* origin = given(request.origin); origin && !namesThisHost(origin, self))
        return true;
    if (const char* referer = given(request.referer); referer && !namesThisHost(referer, self))
        return true;
    return false;
}

// With no sign of another site left, any one of these shows that this site asked: the browser's
// own word, a page of this host, or the header that only this site's scripts can add (another
// site's would need a CORS preflight, which quarnweb never grants).
bool showsThisSite(const RequestFacts& request)
{
    return given(request.fetchSite) != nullptr || given(request.origin) != nullptr
        || given(request.referer) != nullptr || given(request.quarnHeader) != nullptr;
}

std::string errorTable(std::string_view message)
{
    std::string page = "<BODY style='color:#ffff00; background-color:#ffffff; font:10pt Arial;'>\r\n"
                       "<TABLE width='368' align='center' style='font:10pt Arial; background-color:#000000'>\r\n"
                       "   <TR>\r\n"
                       "      <TD style='text-align:center; font:bold;'>";
    page += message;
    page += "</TD>\r\n"
            "   </TR>\r\n"
            "</TABLE>\r\n"
            "</BODY>\r\n";
    return page;
}

}  // namespace

std::optional<std::string> urlHostAndPort(std::string_view url)
{
    const std::optional<Authority> authority = urlAuthority(url);
    if (!authority)
        return std::nullopt;
    return authority->port.empty() ? authority->host : authority->host + ':' + authority->port;
}

RequestFacts requestFactsFromEnvironment()
{
    RequestFacts facts;
    facts.host = std::getenv("HTTP_HOST");
    facts.origin = std::getenv("HTTP_ORIGIN");
    facts.referer = std::getenv("HTTP_REFERER");
    facts.fetchSite = std::getenv("HTTP_SEC_FETCH_SITE");
    facts.quarnHeader = std::getenv("HTTP_X_QUARN");
    facts.remoteUser = std::getenv("REMOTE_USER");
    const char* https = std::getenv("HTTPS");
    const char* scheme = std::getenv("REQUEST_SCHEME");
    facts.https = (https != nullptr && lowered(https) == "on")
        || (scheme != nullptr && lowered(scheme) == "https");
    return facts;
}

GuardSettings guardSettingsFromEnvironment()
{
    GuardSettings settings;
    settings.allowedHosts = std::getenv("QUARN_ALLOWED_HOSTS");
    settings.allowUnverified = std::getenv("QUARN_ALLOW_UNVERIFIED");
    settings.allowCrossSite = std::getenv("QUARN_ALLOW_CROSS_SITE");
    settings.switchNeedsUser = std::getenv("QUARN_SWITCH_NEEDS_USER");
    return settings;
}

bool hostAllowed(std::string_view host, std::string_view list, bool https)
{
    const std::optional<Authority> self = parseAuthority(host);
    const std::string_view selfPort = self && !self->port.empty() ? std::string_view(self->port)
                                                                  : defaultPort(https);
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t end = std::min(list.find_first_of(" \t,", start), list.size());
        const std::string_view entry = list.substr(start, end - start);
        start = end + 1;
        if (entry.empty())
            continue;
        if (entry == "*")
            return true;
        const std::optional<Authority> allowed = parseAuthority(entry);
        if (!self || !allowed || allowed->host != self->host)
            continue;
        if (allowed->port.empty() || allowed->port == selfPort)
            return true;
    }
    return false;
}

Verdict judge(const RequestFacts& request, const GuardSettings& settings, bool switches)
{
    const char* listed = given(settings.allowedHosts);
    const std::string_view list = listed ? std::string_view(listed) : kDefaultAllowedHosts;
    const char* host = given(request.host);
    if (!hostAllowed(host ? host : "", list, request.https))
        return Verdict::HostNotAllowed;
    if (!isOne(settings.allowCrossSite)) {
        if (showsAnotherSite(request, requestAuthority(host, request.https)))
            return Verdict::FromAnotherSite;
        if (switches && !showsThisSite(request) && !isOne(settings.allowUnverified))
            return Verdict::Unverified;
    }
    // Only the web server sets REMOTE_USER, and only after it has checked the user's password.
    if (switches && isOne(settings.switchNeedsUser) && given(request.remoteUser) == nullptr)
        return Verdict::NoUser;
    return Verdict::Serve;
}

std::string refusalPage(Verdict verdict)
{
    std::string page = "Status: 403 Forbidden\r\n"
                       "Content-Type: text/html\r\n"
                       "\r\n";
    switch (verdict) {
    case Verdict::HostNotAllowed: page += errorTable("HOST NAME NOT ALLOWED"); break;
    case Verdict::FromAnotherSite: page += errorTable("REQUEST FROM ANOTHER SITE REFUSED"); break;
    case Verdict::Unverified: page += errorTable("REQUEST OF UNKNOWN ORIGIN REFUSED"); break;
    case Verdict::NoUser: page += errorTable("NOT ALLOWED TO SWITCH"); break;
    case Verdict::Serve: break;
    }
    return page;
}

}  // namespace quarn::web
