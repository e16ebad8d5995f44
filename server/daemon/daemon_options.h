#pragma once
// quarnd's command line: quarnd [--settings FILE] [--address N] [--simulate[=LIST]]
//                      [--no-client-controls] [--rules FILE] [--no-rules] [--help]; on Windows also --install-service and
//                      --remove-service.

#include <optional>
#include <string>
#include <vector>

namespace quarn::daemon {

struct DaemonOptions {
    std::string settingsFile = "quarn.ini";
    int address = -1;                                // -1: the lowest address with a board
    std::optional<std::vector<int>> simulated;       // --simulate: in-process virtual boards
    bool clientControls = true;                      // --no-client-controls turns it off
    std::string rulesFile;                           // --rules FILE: local rules; empty: none
    bool noRules = false;                            // --no-rules: no rules, whatever --rules says
    bool help = false;
    // Windows: register quarnd as a service that starts with the other options given, or remove it.
    bool installService = false;
    bool removeService = false;
    std::vector<std::string> serviceArguments;  // the options besides --install-service, as given
};

// The options, or nothing with `error` set when an argument is unknown or malformed.
std::optional<DaemonOptions> parseDaemonOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

}  // namespace quarn::daemon
