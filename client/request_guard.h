#pragma once
// Which web requests quarnweb serves. A browser lets any page load any URL (an image, a form, a
// link with its Referer suppressed), and a page under a name that an attacker points at this
// machine (DNS rebinding) is the same origin as far as the browser knows. So, under CGI:
//  - the Host must be one of the names the administrator lists (QUARN_ALLOWED_HOSTS);
//  - a request that shows any sign of another site is refused;
//  - a request that would switch the board must show that it comes from this site, unless the
//    administrator accepts requests that show nothing either way (QUARN_ALLOW_UNVERIFIED=1);
//  - where the administrator lets only named users switch (QUARN_SWITCH_NEEDS_USER=1), it needs
//    the user that the web server authenticated (REMOTE_USER; never a header).

#include <optional>
#include <string>
#include <string_view>

namespace quarn::web {

// The request as the web server describes it in CGI variables; null where a variable is unset.
struct RequestFacts {
    const char* host = nullptr;       // HTTP_HOST
    const char* origin = nullptr;     // HTTP_ORIGIN
    const char* referer = nullptr;    // HTTP_REFERER
    const char* fetchSite = nullptr;  // HTTP_SEC_FETCH_SITE
    const char* quarnHeader = nullptr;  // HTTP_X_QUARN: only this site's scripts can send it
    bool https = false;               // HTTPS=on or REQUEST_SCHEME=https
    const char* remoteUser = nullptr;  // REMOTE_USER: set by the web server's authentication only
};

// The administrator's choices, from the web server's configuration; null where unset.
struct GuardSettings {
    const char* allowedHosts = nullptr;     // QUARN_ALLOWED_HOSTS
    const char* allowUnverified = nullptr;  // QUARN_ALLOW_UNVERIFIED: "1" opens it
    const char* allowCrossSite = nullptr;   // QUARN_ALLOW_CROSS_SITE: "1" turns every source check off
    const char* switchNeedsUser = nullptr;  // QUARN_SWITCH_NEEDS_USER: "1" lets only named users switch
};

// Both read from the process's environment.
RequestFacts requestFactsFromEnvironment();
GuardSettings guardSettingsFromEnvironment();

enum class Verdict {
    Serve,
    HostNotAllowed,   // the Host is not on the list (or missing)
    FromAnotherSite,  // Origin, Referer or Sec-Fetch-Site names another site
    Unverified,       // a switching request that shows no sign of coming from this site
    NoUser,           // a switching request without an authenticated user, where one is needed
};

// The names served when QUARN_ALLOWED_HOSTS is unset or empty.
inline constexpr std::string_view kDefaultAllowedHosts = "localhost 127.0.0.1 [::1]";

// Whether `host` (a Host header: name or [IPv6], optional port) is on `list`: names separated by
// blanks or commas, each with an optional port (without one, any port); "*" lets every Host in.
bool hostAllowed(std::string_view host, std::string_view list, bool https);

// The host and port of an http or https URL as a browser reads them (the WHATWG URL rules for
// these parts: tabs and newlines dropped, any run of "/" or "\" after the scheme, the host after
// the last "@" before the first "/", "\", "?" or "#", percent-escapes decoded, case folded, IPv4
// numbers in any form a browser takes), as "host" when the port is the scheme's default, else
// "host:port". None for another scheme, for "null" and for what a browser would not parse.
std::optional<std::string> urlHostAndPort(std::string_view url);

// The verdict for one request; `switches` tells whether it would reach the board.
Verdict judge(const RequestFacts& request, const GuardSettings& settings, bool switches);

// The whole CGI answer for a refusal: status 403 and a page in the error page's form.
std::string refusalPage(Verdict verdict);

}  // namespace quarn::web
