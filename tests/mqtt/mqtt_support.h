#pragma once
// A real Mosquitto broker on a free port of 127.0.0.1 with its own configuration file, and a
// libmosquitto client that records what it receives: the other side of the bridge in tests.

#include "temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace quarn::testing {

class Process;

// A port nobody listened on a moment ago.
int freePort();

class Broker {
public:
    // `config` is added to the listener line; the broker keeps no retained messages across a
    // restart (persistence off), so a restart shows what the bridge publishes again.
    Broker(const testsupport::TempDir& dir, std::string config = "allow_anonymous true\n");
    ~Broker();

    // Starts the broker and waits until it takes connections.
    bool start();
    void kill();
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    const testsupport::TempDir& dir_;
    std::string config_;
    int port_;
    std::unique_ptr<Process> process_;
    int starts_ = 0;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::chrono::steady_clock::time_point at;
};

struct ClientOptions {
    std::string username;
    std::string password;
    std::string tlsCa;
    std::string clientId;  // empty: one of the test's own
};

class MqttClient {
public:
    explicit MqttClient(int port, ClientOptions options = {});
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Connects and subscribes; false when the broker did not accept within a few seconds.
    bool connect(const std::vector<std::string>& filters);
    void publish(const std::string& topic, const std::string& payload, bool retain = false);

    // Everything received so far.
    std::vector<Received> received();
    // The last payload on the topic, if any came.
    std::optional<std::string> last(const std::string& topic);
    // Waits until the last payload on the topic is `payload`.
    bool waitFor(const std::string& topic, const std::string& payload,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until `count` messages have come on the topic.
    bool waitForCount(const std::string& topic, std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::size_t count(const std::string& topic);
    // The messages on the topic, in order.
    std::vector<std::string> payloads(const std::string& topic);

private:
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onConnect(mosquitto*, void* self, int code);

    int port_;
    mosquitto* client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    int connectCode_ = -1;
};

}  // namespace quarn::testing
