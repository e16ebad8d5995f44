#include "bridge_options.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace quarn::mqtt {

namespace {

bool isIdCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The id is one topic level and a Home Assistant node id, which allows only these characters.
bool validId(const std::string& id)
{
    return !id.empty() && std::all_of(id.begin(), id.end(), isIdCharacter);
}

// A prefix is one or more topic levels: no wildcards, no NUL, no empty level.
bool validPrefix(const std::string& prefix)
{
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos)
        return false;
    return prefix.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

bool parsePort(std::string_view text, int& port)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// HOST or HOST:PORT; an IPv6 address goes in brackets when it has a port.
bool parseBroker(const std::string& text, BridgeOptions& options)
{
    std::string host = text;
    const auto colon = text.rfind(':');
    const bool bracketed = !text.empty() && text.front() == '[';
    if (colon != std::string::npos && (bracketed ? text[colon - 1] == ']' : text.find(':') == colon)) {
        if (!parsePort(std::string_view(text).substr(colon + 1), options.port))
            return false;
        host = text.substr(0, colon);
    }
    if (bracketed && host.size() > 2 && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    options.host = host;
    return !host.empty();
}

// The file's lines as command-line words: "name value" gives "--name" and "value".
std::string configArguments(const std::string& path, std::vector<std::string>& words)
{
    std::ifstream file(path);
    if (!file)
        return "cannot read the configuration file " + path;
    for (std::string line; std::getline(file, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string name, value, extra;
        if (!(fields >> name))
            continue;
        if (name == "config" || name == "password")
            return path + ": '" + name + "' is not allowed in the file";
        words.push_back("--" + name);
        if (fields >> value)
            words.push_back(value);
        if (fields >> extra)
            return path + ": more than one value on the line for '" + name + "'";
    }
    return {};
}

std::string checkCombination(const BridgeOptions& options)
{
    if (options.help)
        return {};
    if (options.host.empty())
        return "--broker is required";
    if (options.username.empty() != options.passwordFile.empty())
        return "--username and --password-file go together";
    return {};
}

}  // namespace

std::string parseArguments(const std::vector<std::string>& args, BridgeOptions& options)
{
    std::vector<std::string> words = args;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string name = words[i];
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        if (name == "--remove-discovery") {
            options.removeDiscovery = true;
            continue;
        }
        if (i + 1 >= words.size())
            return "unknown option or missing value: " + name;
        const std::string value = words[++i];
        if (name == "--broker") {
            if (!parseBroker(value, options))
                return "bad broker address: " + value;
        } else if (name == "--id") {
            if (!validId(value))
                return "the id may hold only letters, digits, '_' and '-': " + value;
            options.id = value;
        } else if (name == "--prefix" || name == "--discovery-prefix") {
            if (!validPrefix(value))
                return "bad topic prefix: " + value;
            (name == "--prefix" ? options.prefix : options.discoveryPrefix) = value;
        } else if (name == "--username") {
            options.username = value;
        } else if (name == "--password-file") {
            options.passwordFile = value;
        } else if (name == "--tls-ca") {
            options.tlsCa = value;
        } else if (name == "--config") {
            std::vector<std::string> fromFile;
            if (std::string error = configArguments(value, fromFile); !error.empty())
                return error;
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, fromFile.begin(), fromFile.end());
        } else {
            return "unknown option: " + name;
        }
    }
    return checkCombination(options);
}

std::string readPassword(const std::string& path, std::string& password)
{
    std::ifstream file(path);
    if (!file || !std::getline(file, password))
        return "cannot read the password file " + path;
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        return "the password file " + path + " is empty";
    return {};
}

std::string usageText()
{
    return "usage: quarn-mqtt --broker HOST[:PORT] [--id ID] [--prefix P] [--discovery-prefix D]\n"
           "                  [--username U --password-file F] [--tls-ca FILE] [--config FILE]\n"
           "                  [--remove-discovery]\n"
           "  The server's request socket is $QUARN_PIPE, as for quarnweb.\n"
           "  Defaults: port 1883 (8883 is not implied by --tls-ca), id k8055-<board address>,\n"
           "  prefix quarn, discovery prefix homeassistant.\n"
           "  --remove-discovery clears the retained discovery configs and exits.\n";
}

}  // namespace quarn::mqtt
