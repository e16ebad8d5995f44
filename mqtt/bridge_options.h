#pragma once
// The bridge's command line and its configuration file. The file holds the same options, one a
// line without the leading dashes ("broker localhost:1883"); "#" starts a comment.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::mqtt {

struct BridgeOptions {
    std::string host;
    int port = 1883;
    std::string id;  // empty: defaultId() of the board address the server reports
    std::string prefix = "quarn";
    std::string discoveryPrefix = "homeassistant";
    std::string username;
    std::string passwordFile;
    std::string tlsCa;
    std::string pageUrl;  // the board page's address, for the hub's link to it
    bool allowPlaintextPassword = false;  // a password to a remote broker without TLS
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

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool validUtf8(std::string_view text);

// Whether `host` names this machine's loopback: "localhost", 127.0.0.0/8 or ::1.
bool isLoopbackHost(const std::string& host);

// The id used without --id: "k8055-<address>-<host>", the host being this machine's name up to
// its first dot with every character an id may not hold made '_', or the start of the machine id
// where the name is empty or "localhost". `hostName` and `machineId` as read from the system.
std::string defaultId(int64_t address, const std::string& hostName, const std::string& machineId);

}  // namespace quarn::mqtt
