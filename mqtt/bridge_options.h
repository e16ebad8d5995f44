#pragma once
// The bridge's command line and its configuration file. The file holds the same options, one a
// line without the leading dashes ("broker localhost:1883"); "#" starts a comment.

#include <string>
#include <vector>

namespace quarn::mqtt {

struct BridgeOptions {
    std::string host;
    int port = 1883;
    std::string id;  // empty: "k8055-" and the board address the server reports
    std::string prefix = "quarn";
    std::string discoveryPrefix = "homeassistant";
    std::string username;
    std::string passwordFile;
    std::string tlsCa;
    bool removeDiscovery = false;
    bool help = false;
};

// Fills `options` from the arguments (program name excluded), reading any --config file where it
// stands; returns an error message, empty when the line is good.
std::string parseArguments(const std::vector<std::string>& args, BridgeOptions& options);

// The first line of the file without its line end; an error message when it cannot be read or
// is empty.
std::string readPassword(const std::string& path, std::string& password);

std::string usageText();

}  // namespace quarn::mqtt
