#pragma once
// The bridge's side towards the broker: one libmosquitto client with "offline" as its last will,
// reconnecting with growing back-off on its own thread. It republishes the retained state at
// each connect and hands commands to a queue that answers them through the server link.

#include "bridge_options.h"
#include "command_queue.h"
#include "discovery.h"
#include "topics.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace quarn::mqtt {

struct BrokerSettings {
    BridgeOptions options;
    std::string id;
    std::string password;
    std::string socketPath;
};

class BrokerLink {
public:
    explicit BrokerLink(BrokerSettings settings);
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // Bridge: last will, command subscription, discovery and state at each connect. Errand: a
    // bare connection for publishAndWait.
    enum class Role { Bridge, Errand };
    // Sets the client up and starts connecting in the background; an error message when the
    // client cannot be set up (a bad CA file, no memory), empty otherwise.
    std::string start(Role role);

    // The server's latest reading: the values that changed are published, and "online".
    void serverState(const BoardReading& reading);
    // The server cannot be reached: "offline" (status and board) until the next reading.
    void serverLost();

    // Publishes `messages` retained once connected and waits until the broker has taken all of
    // them; false when `limit` passes first.
    bool publishAndWait(const std::vector<Message>& messages, std::chrono::milliseconds limit);

    // Publishes "offline", disconnects and ends the thread; waits for it at most `limit`.
    void stop(std::chrono::milliseconds limit);

private:
    static void onConnect(mosquitto* client, void* self, int code);
    static void onDisconnect(mosquitto* client, void* self, int code);
    static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto* client, void* self, int messageId);

    void firstConnect();
    void connected(int code);
    void connectionEnded(int code);
    void command(const mosquitto_message& message);
    void runLoop();
    void publish(const Message& message, bool retain);
    void publishStatus();
    void publishBoard();
    void publishControls();
    void publishDiscovery(const TriggerOutputs& triggerOutputs);
    std::string brokerName() const;
    DiscoverySettings discoverySettings() const;

    BrokerSettings settings_;
    Role role_ = Role::Bridge;
    Topics topics_;
    mosquitto* client_ = nullptr;
    std::thread loop_;
    std::unique_ptr<CommandQueue> commands_;
    // MQTT 5 lets the broker keep the retain flag of a command it passes on live; a broker that
    // speaks only 3.1.1 is spoken to in that.
    bool version5_ = true;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> values_;  // as last published; empty before the first reading
    std::vector<Message> discovery_;  // as last published
    BoardNames names_;                // the server's last word on the lines' names
    TriggerOutputs triggerOutputs_;   // the server's last word on the triggers' outputs
    std::optional<std::vector<RuleSeen>> rules_;  // ... on its local rules
    bool ruleEvents_ = false;         // the rules' event entity is in the discovery
    bool serverUp_ = false;
    bool boardUp_ = false;  // the server's last word on the board
    bool controlsUp_ = false;  // ... and on analog and reset requests from clients
    bool connected_ = false;
    bool stopping_ = false;
    bool loopEnded_ = false;
    bool started_ = false;
    int unconfirmed_ = 0;  // messages of publishAndWait the broker has not confirmed
    std::chrono::steady_clock::time_point connectedAt_;  // the last connect
    int quickLosses_ = 0;  // connections in a row that the broker closed soon after the connect
    bool takeoverLogged_ = false;  // a takeover of the client id has been logged
    bool quietReconnect_ = false;  // the last connection ended in a takeover that was not logged
};

}  // namespace quarn::mqtt
