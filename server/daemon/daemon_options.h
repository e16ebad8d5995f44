#pragma once
// quarnd's command line: quarnd [--settings FILE] [--address N] [--simulate[=LIST]]
//                      [--no-client-controls] [--help]

#include <optional>
#include <string>
#include <vector>

namespace quarn::daemon {

struct DaemonOptions {
    std::string settingsFile = "quarn.ini";
    int address = -1;                                // -1: the lowest address with a board
    std::optional<std::vector<int>> simulated;       // --simulate: in-process virtual boards
    bool clientControls = true;                      // --no-client-controls turns it off
    bool help = false;
};

// The options, or nothing with `error` set when an argument is unknown or malformed.
std::optional<DaemonOptions> parseDaemonOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

}  // namespace quarn::daemon
