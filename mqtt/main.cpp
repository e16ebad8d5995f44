// quarn-mqtt: one board server on an MQTT broker. A client of the server's request socket, so a
// broker that is slow or gone never touches the server; the state comes from the socket's watch.
// Exit codes: 0 closed by SIGTERM, SIGINT or SIGHUP, or the discovery configs removed; 2 bad
// command line or configuration file; 3 a file it names cannot be read; 4 the broker did not take
// the removal within its time.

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

#include <chrono>
#include <cstdio>

namespace {

using namespace quarn::mqtt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum ExitCode { kClosed = 0, kBadCommandLine = 2, kUnreadableFile = 3, kBrokerTimedOut = 4 };

// A server that went away is looked for this often; the socket is local, so this costs nothing.
constexpr auto kServerRetry = 250ms;
constexpr auto kRemovalLimit = 10s;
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

    // Waits for the next reading, reconnecting as needed; nothing when a close signal came first.
    // `lost` is called once each time the server goes away.
    template <class Lost>
    std::optional<BoardReading> next(Lost lost)
    {
        for (;;) {
            if (watch_.fd() < 0 && !reopen()) {
                if (signalled_)
                    return std::nullopt;
                continue;
            }
            pollfd entries[2] = {{signalFd_, POLLIN, 0}, {watch_.fd(), POLLIN, 0}};
            const int timeout = watch_.fd() < 0 ? static_cast<int>(kServerRetry.count()) : -1;
            if (::poll(entries, watch_.fd() < 0 ? 1 : 2, timeout) < 0 && errno != EINTR)
                return std::nullopt;
            if (entries[0].revents & POLLIN)
                return std::nullopt;
            if (watch_.fd() < 0 || entries[1].revents == 0)
                continue;
            if (std::optional<BoardReading> reading = take())
                return reading;
            if (watch_.fd() < 0 && serverSeen_) {
                serverSeen_ = false;
                logLine("lost the server at " + watch_.socketPath());
                lost();
            }
        }
    }

private:
    // False when the server is still away; the caller then waits one retry period for a signal.
    bool reopen()
    {
        if (watch_.open())
            return true;
        if (!waitedOnce_) {
            logLine("no server at " + watch_.socketPath() + " yet; trying every "
                    + std::to_string(kServerRetry.count()) + " ms");
            waitedOnce_ = true;
        }
        pollfd entry{signalFd_, POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(kServerRetry.count()));
        if (entry.revents & POLLIN)
            signalled_ = true;
        return false;
    }

    std::optional<BoardReading> take()
    {
        std::string document;
        if (watch_.receive(document) != StateWatch::Received::Document)
            return std::nullopt;
        std::optional<BoardReading> reading = readStateDocument(document);
        if (!reading) {
            logLine("the server at " + watch_.socketPath() + " sent something that is no state document");
            watch_.close();
            return std::nullopt;
        }
        if (!serverSeen_)
            logLine("watching the server at " + watch_.socketPath());
        serverSeen_ = true;
        waitedOnce_ = false;
        return reading;
    }

    StateWatch& watch_;
    int signalFd_;
    bool serverSeen_ = false;
    bool waitedOnce_ = false;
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
        link.publishAndWait(discoveryRemovals(topics, settings.options.discoveryPrefix, settings.id), kRemovalLimit);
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
        // The default id is the board's address, which only the server knows.
        first = server.next([] {});
        if (!first)
            return kClosed;
        settings.id = "k8055-" + std::to_string(first->address);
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
