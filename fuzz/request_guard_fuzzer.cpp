// The web client's checks of where a request comes from, on any header bytes. The bytes stand for
// what a browser (or anyone) puts in Host, Origin, Referer, Sec-Fetch-Site and X-Quarn, and what an
// administrator writes in the host list: no input may crash the checks, and the rules that keep
// other sites out must hold whatever the text.
//
// Input: the fields host, list, origin, referer, fetch site, own header, separated by LF; a field
// that is missing is unset. The first byte's bits choose the switches and the scheme.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "request_guard.h"

namespace {

using namespace quarn::web;

std::vector<std::string> fields(std::string_view text)
{
    std::vector<std::string> parts;
    while (parts.size() < 6) {
        const std::size_t end = text.find('\n');
        parts.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

const char* field(const std::vector<std::string>& parts, std::size_t index)
{
    return index < parts.size() ? parts[index].c_str() : nullptr;
}

bool given(const char* value)
{
    return value != nullptr && *value != '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    const std::vector<std::string> parts
        = fields(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    RequestFacts request;
    request.host = field(parts, 0);
    request.origin = field(parts, 2);
    request.referer = field(parts, 3);
    request.fetchSite = field(parts, 4);
    request.quarnHeader = field(parts, 5);
    request.https = (flags & 1) != 0;
    GuardSettings settings;
    settings.allowedHosts = field(parts, 1);
    settings.allowUnverified = (flags & 2) != 0 ? "1" : nullptr;
    settings.allowCrossSite = (flags & 4) != 0 ? "1" : nullptr;
    const bool switches = (flags & 8) != 0;

    const Verdict verdict = judge(request, settings, switches);
    const std::string list = given(settings.allowedHosts) ? settings.allowedHosts
                                                          : std::string(kDefaultAllowedHosts);
    const bool listed = hostAllowed(given(request.host) ? request.host : "", list, request.https);

    // The host list decides first, and alone.
    FUZZ_CHECK((verdict == Verdict::HostNotAllowed) == !listed);
    FUZZ_CHECK(hostAllowed(given(request.host) ? request.host : "", "*", request.https));
    // Only a switching request can lack a sign, and never with the switch on.
    if (verdict == Verdict::Unverified) {
        FUZZ_CHECK(switches && settings.allowUnverified == nullptr && settings.allowCrossSite == nullptr);
        FUZZ_CHECK(!given(request.origin) && !given(request.referer) && !given(request.fetchSite)
                   && !given(request.quarnHeader));
    }
    if (settings.allowCrossSite != nullptr)
        FUZZ_CHECK(verdict == Verdict::Serve || verdict == Verdict::HostNotAllowed);
    // A browser's word for another site is never overruled by the other headers.
    if (listed && settings.allowCrossSite == nullptr && request.fetchSite != nullptr
        && (std::string_view(request.fetchSite) == "cross-site" || std::string_view(request.fetchSite) == "same-site"))
        FUZZ_CHECK(verdict == Verdict::FromAnotherSite);
    // Nor is an opaque Origin, which names no host at all.
    if (listed && settings.allowCrossSite == nullptr && request.origin != nullptr
        && std::string_view(request.origin) == "null")
        FUZZ_CHECK(verdict == Verdict::FromAnotherSite);
    // A switching request is served only with a sign of this site or a switch on.
    if (switches && verdict == Verdict::Serve) {
        FUZZ_CHECK(given(request.origin) || given(request.referer) || given(request.fetchSite)
                   || given(request.quarnHeader) || settings.allowUnverified != nullptr
                   || settings.allowCrossSite != nullptr);
    }
    // Every refusal has its page.
    if (verdict != Verdict::Serve)
        FUZZ_CHECK(refusalPage(verdict).starts_with("Status: 403 Forbidden\r\n"));
    return 0;
}
