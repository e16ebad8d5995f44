// quarn-mqtt: one board server on an MQTT broker. A client of the server's request socket, so a
// broker that is slow or gone never touches the server; the state comes from the socket's watch.
// Exit codes: 0 closed by SIGTERM, SIGINT or SIGHUP, or the discovery configs removed; 2 bad
// command line or configuration file; 3 a file it names cannot be read; 4 the broker did not take
// the removal within its time; 5 the removal without --id found no server to learn the id from.

#include "board_reading.h"
#include "bridge_options.h"
#include "broker_link.h"
#include "discovery.h"
#include "log.h"
#include "pipe_protocol.h"
#include "server_link.h"

#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

namespace {

using namespace quarn::mqtt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum ExitCode { kClosed = 0, kBadCommandLine = 2, kUnreadableFile = 3, kBrokerTimedOut = 4, kNoServer = 5 };

// A server that went away is looked for this often; the socket is local, so this costs nothing.
constexpr auto kServerRetry = 250ms;
constexpr auto kRemovalLimit = 10s;
// How long the removal without --id waits for a server to tell the board's address.
constexpr auto kAddressLimit = 3s;
constexpr auto kStopLimit = 4s;

// The close signals, blocked in every thread and read from this descriptor by the main loop.
int closeSignalDescriptor()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&signals, number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signalfd(-1, &signals, SFD_CLOEXEC);
}

class ServerWatch {
public:
    ServerWatch(StateWatch& watch, int signalFd) : watch_(watch), signalFd_(signalFd) {}

    // Waits for the next reading, reconnecting as needed; nothing when a close signal came first
    // or `until` passed. `lost` is called once each time the server goes away.
    template <class Lost>
    std::optional<BoardReading> next(Lost lost, Clock::time_point until = Clock::time_point::max())
    {
        for (;;) {
            if (watch_.fd() < 0) {
                if (!pause(until))
                    return std::nullopt;
                if (!watch_.open()) {
                    enter(Link::Away);
                    continue;
                }
            }
            pollfd entries[2] = {{signalFd_, POLLIN, 0}, {watch_.fd(), POLLIN, 0}};
            if (::poll(entries, 2, millisecondsUntil(until)) < 0 && errno != EINTR)
                return std::nullopt;
            if (entries[0].revents & POLLIN) {
                signalled_ = true;
                return std::nullopt;
            }
            if (Clock::now() >= until)
                return std::nullopt;
            if (entries[1].revents == 0)
                continue;
            if (std::optional<BoardReading> reading = take())
                return reading;
            if (watch_.fd() >= 0)
                continue;
            if (link_ == Link::Watching) {
                logLine("lost the server at " + watch_.socketPath());
                link_ = Link::Lost;
                pause_ = 0ms;
                lost();
            } else {
                // Taken and ended before a first document: a server with no room for another
                // watcher does that at once, so it is not asked again without a pause.
                enter(Link::HungUp);
            }
        }
    }

    bool signalled() const { return signalled_; }

private:
    enum class Link { Unknown, Away, HungUp, NoDocument, Watching, Lost };

    static constexpr auto kFirstBackOff = 500ms;
    static constexpr auto kLastBackOff = 16s;

    static int millisecondsUntil(Clock::time_point until)
    {
        if (until == Clock::time_point::max())
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
    }

    // One line for each change of the link, and the pause before the next try.
    void enter(Link link)
    {
        const std::string path = watch_.socketPath();
        if (link == Link::Away) {
            pause_ = kServerRetry;
        } else {
            pause_ = link_ == link ? std::min<std::chrono::milliseconds>(pause_ * 2, kLastBackOff) : kFirstBackOff;
        }
        if (link == link_)
            return;
        link_ = link;
        const std::string retry = "; trying again after " + std::to_string(kFirstBackOff.count())
                                  + " ms, then after pauses doubling up to " + std::to_string(kLastBackOff.count())
                                  + " s";
        if (link == Link::Away)
            logLine("no server at " + path + " yet; trying every " + std::to_string(kServerRetry.count()) + " ms");
        else if (link == Link::HungUp)
            logLine("the server at " + path + " hung up on the watch before sending a state (are all its watch "
                    "places taken?)" + retry);
        else if (link == Link::NoDocument)
            logLine("the server at " + path + " sent something that is no state document" + retry);
    }

    // Waits the current pause; false when a close signal came or `until` passed meanwhile.
    bool pause(Clock::time_point until)
    {
        const auto end = std::min(until, Clock::now() + pause_);
        for (;;) {
            pollfd entry{signalFd_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, millisecondsUntil(end));
            if (ready > 0) {
                signalled_ = true;
                return false;
            }
            if (ready == 0 || errno != EINTR)
                break;
        }
        return Clock::now() < until;
    }

    std::optional<BoardReading> take()
    {
        std::string document;
        if (watch_.receive(document) != StateWatch::Received::Document)
            return std::nullopt;
        std::optional<BoardReading> reading = readStateDocument(document);
        if (!reading) {
            watch_.close();
            enter(Link::NoDocument);
            return std::nullopt;
        }
        if (link_ != Link::Watching)
            logLine("watching the server at " + watch_.socketPath());
        link_ = Link::Watching;
        pause_ = 0ms;
        return reading;
    }

    StateWatch& watch_;
    int signalFd_;
    Link link_ = Link::Unknown;
    std::chrono::milliseconds pause_{0};
    bool signalled_ = false;
};

int removeDiscovery(const BrokerSettings& settings)
{
    BrokerLink link(settings);
    if (const std::string error = link.start(BrokerLink::Role::Errand); !error.empty()) {
        logLine(error);
        return kUnreadableFile;
    }
    const Topics topics(settings.options.prefix, settings.id);
    const bool taken =
        link.publishAndWait(discoveryRemovals(topics, {settings.options.discoveryPrefix, settings.id, {}}),
                            kRemovalLimit);
    link.stop(kStopLimit);
    if (!taken) {
        logLine("the broker did not take the removal of the discovery configs in time");
        return kBrokerTimedOut;
    }
    logLine("removed the discovery configs of " + settings.id);
    return kClosed;
}

int bridge(BrokerSettings settings, ServerWatch& server, std::optional<BoardReading> first)
{
    BrokerLink link(std::move(settings));
    if (const std::string error = link.start(BrokerLink::Role::Bridge); !error.empty()) {
        logLine(error);
        return kUnreadableFile;
    }
    if (first)
        link.serverState(*first);
    while (std::optional<BoardReading> reading = server.next([&] { link.serverLost(); }))
        link.serverState(*reading);
    logLine("closing");
    link.stop(kStopLimit);
    return kClosed;
}

std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0)
        return {};
    return name;
}

std::string machineId()
{
    std::ifstream file("/etc/machine-id");
    std::string id;
    std::getline(file, id);
    return id;
}

int run(const BridgeOptions& options)
{
    BrokerSettings settings{options, options.id, {}, quarn::pipe::clientPipePath()};
    if (!options.passwordFile.empty()) {
        if (const std::string error = readPassword(options.passwordFile, settings.password); !error.empty()) {
            logLine(error);
            return kUnreadableFile;
        }
    }
    const int signalFd = closeSignalDescriptor();
    StateWatch watch(settings.socketPath);
    ServerWatch server(watch, signalFd);
    std::optional<BoardReading> first;
    if (settings.id.empty()) {
        // The default id holds the board's address, which only the server knows. Uninstalling
        // usually happens with the server stopped: the removal does not wait for it for ever.
        const auto until = options.removeDiscovery ? Clock::now() + kAddressLimit : Clock::time_point::max();
        first = server.next([] {}, until);
        if (!first && server.signalled())
            return kClosed;
        if (!first) {
            logLine("no server told the board's address within " + std::to_string(kAddressLimit.count())
                    + " s, so the default id is unknown: give --id (the id the bridge used, as in its topics)");
            return kNoServer;
        }
        settings.id = defaultId(first->address, hostName(), machineId());
        logLine("id " + settings.id);
    }
    if (options.removeDiscovery)
        return removeDiscovery(settings);
    return bridge(std::move(settings), server, first);
}

}  // namespace

int main(int argc, char** argv)
{
    BridgeOptions options;
    const std::string error = parseArguments(std::vector<std::string>(argv + 1, argv + argc), options);
    if (!error.empty()) {
        std::fprintf(stderr, "quarn-mqtt: %s\n%s", error.c_str(), usageText().c_str());
        return kBadCommandLine;
    }
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return kClosed;
    }
    mosquitto_lib_init();
    const int code = run(options);
    std::fflush(stderr);
    // A broker thread that did not end in time must not hold the process.
    std::_Exit(code);
}
