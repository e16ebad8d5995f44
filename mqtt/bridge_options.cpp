/*
 * Turns the bridge's command line, and a configuration file named on it, into a BridgeOptions.
 * Arguments become a list of words that is walked once; takeOption checks each option and stores
 * it, and --config splices the file's words into the same list, so both sources pass the same
 * checks. Rules that span several options are tested only after the last word, so their order
 * doesn't matter there. Errors travel as strings, empty meaning success. The remaining functions
 * read the password, check UTF-8, recognise loopback hosts and build a default id.
 */
#include "bridge_options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace quarn::mqtt {

namespace {

bool isIdCharacter(char c)
{
    // Plain ASCII ranges keep the answer independent of the locale, and a byte of a multi-byte
    // character never passes.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The id is one topic level and a Home Assistant node id, which allows only these characters.
bool validId(const std::string& id)
{
    // all_of is true for an empty range, so emptiness needs its own test.
    return !id.empty() && std::all_of(id.begin(), id.end(), isIdCharacter);
}

// A prefix is one or more topic levels: no wildcards, no NUL, no empty level.
bool validPrefix(const std::string& prefix)
{
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos)
        return false;
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the string
    // would end before it.
    return prefix.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

// An http or https address without blanks or control characters: the hub shows it as a link.
bool validPageUrl(const std::string& url)
{
    const bool scheme = url.starts_with("http://") || url.starts_with("https://");
    // Without "://" find gives npos and the sum wraps to 2; that is harmless because `scheme` is
    // false then and is tested first.
    const std::size_t rest = url.find("://") + 3;
    return scheme && url.size() > rest && url[rest] != '/'
           && std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

bool parsePort(std::string_view text, int& port)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character that doesn't fit, so the end test is what rejects
    // "1883x". A minus sign is parsed and then fails the range.
    return error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// HOST or HOST:PORT; an IPv6 address goes in brackets when it has a port.
bool parseBroker(const std::string& text, BridgeOptions& options)
{
    std::string host = text;
    const auto colon = text.rfind(':');
    const bool bracketed = !text.empty() && text.front() == '[';
    // Decides whether the last colon starts a port. With brackets it must follow ']'; without them
    // it must be the only colon. "localhost:1884" and "[::1]:1884" have a port, while "::1" and
    // "[::1]" are all host and leave options.port as it was.
    if (colon != std::string::npos && (bracketed ? text[colon - 1] == ']' : text.find(':') == colon)) {
        if (!parsePort(std::string_view(text).substr(colon + 1), options.port))
            return false;
        host = text.substr(0, colon);
    }
    // The brackets are only notation: "[::1]" is stored as "::1", the form isLoopbackHost compares
    // with.
    if (bracketed && host.size() > 2 && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    options.host = host;
    return !host.empty();
}

// Must list the options for which takeOption reads no value; configArguments relies on it to tell
// a bare switch from a forgotten value.
bool isSwitch(const std::string& name)
{
    return name == "--help" || name == "-h" || name == "--remove-discovery" || name == "--allow-plaintext-password";
}

// The file's lines as command-line words: "name value" gives "--name" and "value"; `places` gets
// "FILE, line N" for each word, so that a complaint about it names the line.
std::string configArguments(const std::string& path, std::vector<std::string>& words, std::vector<std::string>& places)
{
    std::ifstream file(path);
    if (!file)
        return "cannot read the configuration file " + path;
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        const std::string place = path + ", line " + std::to_string(++number);
        // Cuts at the first '#' wherever it stands, even inside a value; without one, npos keeps
        // the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string name, value, extra;
        if (!(fields >> name))
            continue;
        // Refusing "config" also means a file can't pull in itself or another file, so the word
        // list stops growing.
        if (name == "config" || name == "password")
            return place + ": '" + name + "' is not allowed in the file";
        words.push_back("--" + name);
        places.push_back(place);
        // A value after a switch is pushed too and then read as an option of its own, so "help
        // yes" ends in an error about "yes".
        if (fields >> value) {
            words.push_back(value);
            places.push_back(place);
        } else if (!isSwitch(words.back())) {
            // Else the next line's name would be taken for the value.
            return place + ": '" + name + "' needs a value on its line";
        }
        if (fields >> extra)
            return place + ": more than one value on the line for '" + name + "'";
    }
    return {};
}

std::string checkCombination(const BridgeOptions& options)
{
    // Help needs no broker, so it skips the rules below.
    if (options.help)
        return {};
    if (options.host.empty())
        return "--broker is required";
    // Comparing the two emptiness flags is true when exactly one of the pair is given.
    if (options.username.empty() != options.passwordFile.empty())
        return "--username and --password-file go together";
    // Whoever reads the network between here and the broker would read the password.
    if (!options.username.empty() && options.tlsCa.empty() && !isLoopbackHost(options.host)
        && !options.allowPlaintextPassword)
        return "the password would go to " + options.host
               + " unencrypted: give --tls-ca, or --allow-plaintext-password to send it anyway";
    return {};
}

// A value that becomes part of a topic, a JSON document or the MQTT user name.
std::string checkText(const std::string& name, const std::string& value)
{
    if (!validUtf8(value))
        return name + " is not valid UTF-8";
    return {};
}

}  // namespace

namespace {

// Takes the option at words[i] (and its value), moving i past them; an error names the option.
std::string takeOption(std::vector<std::string>& words, std::vector<std::string>& places, std::size_t& i,
                       BridgeOptions& options)
{
    const std::string name = words[i];
    if (name == "--help" || name == "-h") {
        // Parsing goes on after this, so a bad option later on the line still returns an error.
        options.help = true;
        return {};
    }
    if (name == "--remove-discovery") {
        options.removeDiscovery = true;
        return {};
    }
    if (name == "--allow-plaintext-password") {
        options.allowPlaintextPassword = true;
        return {};
    }
    if (i + 1 >= words.size())
        return "unknown option or missing value: " + name;
    const std::string value = words[++i];
    // These three values are file paths, which need not be UTF-8.
    if (name != "--config" && name != "--password-file" && name != "--tls-ca") {
        if (std::string error = checkText(name, value); !error.empty())
            return error;
    }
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
    } else if (name == "--page-url") {
        if (!validPageUrl(value))
            return "the page URL must be an http:// or https:// address without blanks: " + value;
        options.pageUrl = value;
    } else if (name == "--config") {
        std::vector<std::string> fromFile, filePlaces;
        if (std::string error = configArguments(value, fromFile, filePlaces); !error.empty())
            return error;
        // `i` stands on the file name, so the file's words go right behind it and are read next.
        // With "--config f --id x" and a file holding "id y", the list becomes "--config f --id y
        // --id x" and the id ends as x: the later word wins. Both lists take the same insertion,
        // which keeps places[i] belonging to words[i].
        const auto at = static_cast<std::ptrdiff_t>(i) + 1;
        words.insert(words.begin() + at, fromFile.begin(), fromFile.end());
        places.insert(places.begin() + at, filePlaces.begin(), filePlaces.end());
    } else {
        return "unknown option: " + name;
    }
    return {};
}

}  // namespace

std::string parseArguments(const std::vector<std::string>& args, BridgeOptions& options)
{
    std::vector<std::string> words = args;
    std::vector<std::string> places(words.size());  // "" for the command line's own words
    // The size is read anew on each turn because takeOption may lengthen the list.
    for (std::size_t i = 0; i < words.size(); ++i) {
        // A copy, since --config can grow `places` and move its strings during the call.
        const std::string place = places[i];
        if (std::string error = takeOption(words, places, i, options); !error.empty())
            return place.empty() || error.starts_with(place) ? error : place + ": " + error;
    }
    return checkCombination(options);
}

std::string readPassword(const std::string& path, std::string& password)
{
    std::ifstream file(path);
    // A file of zero bytes fails here, as getline extracts nothing; one with just a line end gets
    // through and is caught as empty below.
    if (!file || !std::getline(file, password))
        return "cannot read the password file " + path;
    // getline removes only '\n', so a file with CRLF line ends would leave '\r' in the password.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        return "the password file " + path + " is empty";
    return {};
}

std::string usageText()
{
    // The defaults in this text are written by hand; keep them in step with BridgeOptions and
    // defaultId.
    return "usage: quarn-mqtt --broker HOST[:PORT] [--id ID] [--prefix P] [--discovery-prefix D]\n"
           "                  [--username U --password-file F] [--tls-ca FILE] [--config FILE]\n"
           "                  [--page-url URL] [--allow-plaintext-password] [--remove-discovery]\n"
           "  The server's request socket is $QUARN_PIPE, as for quarnweb.\n"
           "  Defaults: port 1883 (8883 is not implied by --tls-ca), id k8055-<board address>-<host>,\n"
           "  prefix quarn, discovery prefix homeassistant.\n"
           "  Whoever may publish on PREFIX/ID/command switches the board: restrict it at the broker.\n"
           "  A password goes to a broker other than this machine's only with --tls-ca, unless\n"
           "  --allow-plaintext-password is given.\n"
           "  --page-url names the board page (http:// or https://), which the hub links to.\n"
           "  --remove-discovery clears the retained discovery configs and exits.\n";
}

// Reads one character per turn: the lead byte gives the length and top bits, and each following
// byte adds six more. E2 82 AC goes 0x2, 0x82, 0x20AC.
bool validUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        uint32_t point;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        // Keeps the loop below from reading past the end when the text stops inside a character.
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3F);
        }
        // The lead byte alone can't exclude everything: E0 80 80 decodes to 0 in three bytes, ED
        // A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
        const uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost" || host == "::1")
        return true;
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

std::string defaultId(int64_t address, const std::string& hostName, const std::string& machineId)
{
    std::string host = hostName.substr(0, hostName.find('.'));
    // Machines without a name of their own would otherwise share an id, and BrokerLink builds its
    // MQTT client id from it, which a broker grants to one connection at a time.
    if (host.empty() || host == "localhost")
        host = machineId.substr(0, 12);
    // Works byte by byte, so a two-byte letter becomes "__". Address 0 on "my pc.lan" gives
    // "k8055-0-my_pc", which validId would accept.
    for (char& c : host) {
        if (!isIdCharacter(c))
            c = '_';
    }
    std::string id = "k8055-" + std::to_string(address);
    // With neither a host name nor a machine id, the id ends after the address, without a trailing
    // dash.
    return host.empty() ? id : id + "-" + host;
}

}  // namespace quarn::mqtt
