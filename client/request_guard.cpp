#include "request_guard.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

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

// The authority of an http or https URL (an Origin or a Referer); none for any other scheme, for
// "null" (a sandboxed or privacy-sensitive context) and for text that is no URL.
std::optional<Authority> urlAuthority(std::string_view url)
{
    const std::size_t marker = url.find("://");
    if (marker == std::string_view::npos)
        return std::nullopt;
    const std::string scheme = lowered(url.substr(0, marker));
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    std::string_view rest = url.substr(marker + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    std::optional<Authority> authority = parseAuthority(rest);
    if (authority && authority->port == defaultPort(scheme == "https"))
        authority->port.clear();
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

RequestFacts requestFactsFromEnvironment()
{
    RequestFacts facts;
    facts.host = std::getenv("HTTP_HOST");
    facts.origin = std::getenv("HTTP_ORIGIN");
    facts.referer = std::getenv("HTTP_REFERER");
    facts.fetchSite = std::getenv("HTTP_SEC_FETCH_SITE");
    facts.quarnHeader = std::getenv("HTTP_X_QUARN");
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
    if (isOne(settings.allowCrossSite))
        return Verdict::Serve;
    if (showsAnotherSite(request, requestAuthority(host, request.https)))
        return Verdict::FromAnotherSite;
    if (switches && !showsThisSite(request) && !isOne(settings.allowUnverified))
        return Verdict::Unverified;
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
    case Verdict::Serve: break;
    }
    return page;
}

}  // namespace quarn::web
