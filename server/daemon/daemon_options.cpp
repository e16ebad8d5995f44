/*
 * Turns quarnd's argument list into a DaemonOptions in one pass, stopping at the first argument it
 * cannot accept. Each turn of the loop splits off a value, matches the name, stores the result and
 * then records the raw arguments for a service's command line. When an option is repeated, the
 * later value replaces the earlier one.
 */
#include "daemon_options.h"

#include <charconv>
#include <sstream>

namespace quarn::daemon {

// The literals join into one string, and each branch of the #ifdef supplies its own ending and
// semicolon.
const char* const kUsage =
    "usage: quarnd [--settings FILE] [--address N] [--simulate[=LIST]] [--no-client-controls]\n"
    "  --settings FILE   settings to read (default quarn.ini in the working folder); never written\n"
    "  --address N       the board at address N (0 to 3) instead of the lowest one present\n"
    "  --simulate[=LIST] in-process virtual boards at the addresses in LIST (default 0)\n"
    "  --no-client-controls  refuse clients' analog output and counter reset requests\n"
    "  --help, -h        print this text and exit\n"
    "  --rules FILE      local rules to run (quarnd(8), RULES); a bad file stops the start\n"
    "  --no-rules        run no rules, whatever --rules says\n"
#ifdef _WIN32
    "  --install-service register quarnd as the Windows service \"quarnd\", started automatically\n"
    "                    with the other options given here; settings need a full path\n"
    "  --remove-service  remove that service\n"
    "environment: QUARN_PIPE (request pipe), QUARN_BOARD_SIM (k8055sim)\n";
#else
    "environment: QUARN_PIPE (request socket), QUARN_BOARD_SIM (k8055sim folder), NOTIFY_SOCKET\n";
#endif

namespace {

// Accepts a decimal number only when it fills the whole text: "2" passes, while "2x", "+2" and "
// 2" fail. `value` may already be overwritten when the range check fails, so callers must give up
// on false.
bool parseWhole(const std::string& text, int min, int max, int& value)
{
    const char* end = text.data() + text.size();
    auto [last, status] = std::from_chars(text.data(), end, value);
    return !text.empty() && status == std::errc() && last == end && value >= min && value <= max;
}

// Appends as it goes: "0,2" gives {0, 2}, while "0,7" returns false with 0 already added.
bool parseAddressList(const std::string& text, std::vector<int>& addresses)
{
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        int address = 0;
        if (!parseWhole(item, 0, 3, address))
            return false;
        addresses.push_back(address);
    }
    return true;
}

}  // namespace

std::optional<DaemonOptions> parseDaemonOptions(const std::vector<std::string>& args, std::string& error)
{
    DaemonOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        // Remembers where this option began, since `i` moves on when the value is a separate
        // argument.
        const size_t first = i;
        std::string name = args[i];
        std::optional<std::string> value;
        // Only the first "=" splits, so a file name may itself contain one.
        if (const size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.erase(equals);
        }
        // --settings and --address take the next argument when no "=" gave them one.
        const bool needsValue = name == "--settings" || name == "--address" || name == "--rules";
        if (needsValue && !value && i + 1 < args.size())
            value = args[++i];

        if ((name == "--help" || name == "-h") && !value) {
            options.help = true;
        } else if (name == "--no-client-controls" && !value) {
            options.clientControls = false;
#ifdef _WIN32
        } else if (name == "--install-service" && !value) {
            options.installService = true;
            // Skips the recording at the end of the loop, which keeps the service switches out of
            // serviceArguments.
            continue;
        } else if (name == "--remove-service" && !value) {
            options.removeService = true;
            continue;
        } else if (name == "--service" && !value) {
            continue;  // the marker of the service's own command line, which --install-service adds
#endif
        } else if (name == "--no-rules" && !value) {
            options.noRules = true;
        } else if (name == "--rules" && value && !value->empty()) {
            options.rulesFile = *value;
        } else if (name == "--settings" && value && !value->empty()) {
            options.settingsFile = *value;
        } else if (name == "--address" && value && parseWhole(*value, 0, 3, options.address)) {
        } else if (name == "--simulate") {
            // Starts a fresh list, so a second --simulate replaces the addresses of the first
            // instead of adding to them.
            options.simulated.emplace();
            if (!value)
                options.simulated->push_back(0);
            else if (!parseAddressList(*value, *options.simulated)) {
                error = "bad address list: " + *value;
                return std::nullopt;
            }
        } else {
            error = "bad argument: " + args[i];
            return std::nullopt;
        }
        // Copies the arguments from `first` through `i`: one for "--address=2", two for "--address
        // 2".
        options.serviceArguments.insert(options.serviceArguments.end(), args.begin() + static_cast<long>(first),
                                        args.begin() + static_cast<long>(i) + 1);
    }
    // Checked after the loop, so the order of the two switches does not matter.
    if (options.installService && options.removeService) {
        error = "--install-service and --remove-service exclude each other";
        return std::nullopt;
    }
    return options;
}

}  // namespace quarn::daemon
