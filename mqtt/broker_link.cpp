#include "broker_link.h"

#include "rule_events.h"

#include "command_payload.h"
#include "discovery.h"
#include "log.h"
#include "server_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>

namespace quarn::mqtt {

namespace {

constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;
constexpr unsigned kFirstRetrySeconds = 1;
constexpr unsigned kLastRetrySeconds = 30;
// A command's answer comes within this from its arrival, as quarnweb's within its exchange limit.
constexpr std::chrono::seconds kCommandLimit{10};
// Far more than a person or a hub sends in that time; beyond it commands are refused at once.
constexpr std::size_t kMostWaitingCommands = 1000;
// The largest packet the bridge takes (MQTT 5's Maximum Packet Size, sent on connect): a command
// is a topic under PREFIX/ID/command and a few bytes, so a broker never hands the bridge a payload
// of megabytes to hold in memory; it drops such a message for the bridge instead.
constexpr uint32_t kMostPacketBytes = 16384;
// A takeover of the bridge's client id is logged once; again only after a connection that lasted
// this long, so two clients that take the id from each other do not fill the log.
constexpr auto kTakeoverQuiet = std::chrono::seconds(60);
// Connections the broker closes this soon after the connect, this many times in a row: a broker
// that does not say why (mosquitto 2.0) is taken to hand the id to another client. A network that
// fails is noticed by the keep-alive, later than this.
constexpr auto kQuickLoss = std::chrono::seconds(10);
constexpr int kQuickLossesForTakeover = 3;

std::string_view payloadOf(const mosquitto_message& message)
{
    if (message.payload == nullptr || message.payloadlen <= 0)
        return {};
    return {static_cast<const char*>(message.payload), static_cast<std::size_t>(message.payloadlen)};
}

}  // namespace

DiscoverySettings BrokerLink::discoverySettings() const
{
    return {settings_.options.discoveryPrefix, settings_.id, settings_.options.pageUrl};
}

BrokerLink::BrokerLink(BrokerSettings settings)
    : settings_(std::move(settings)), topics_(settings_.options.prefix, settings_.id)
{
}

BrokerLink::~BrokerLink()
{
    if (commands_)
        commands_->stop();
    if (loop_.joinable())
        loop_.join();
    // A loop thread that was let go may still use the client.
    if (client_ != nullptr && (loopEnded_ || !started_))
        mosquitto_destroy(client_);
}

std::string BrokerLink::brokerName() const
{
    return settings_.options.host + ":" + std::to_string(settings_.options.port);
}

std::string BrokerLink::start(Role role)
{
    role_ = role;
    const BridgeOptions& options = settings_.options;
    // A clean session: commands sent while the bridge was away are never delivered late.
    client_ = mosquitto_new(("quarn-mqtt-" + settings_.id).c_str(), true, this);
    if (client_ == nullptr)
        return "cannot create the MQTT client";
    mosquitto_threaded_set(client_, true);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Commands and results are single small packets: Nagle's algorithm would hold each one back
    // for the broker's delayed acknowledgement (about 40 ms).
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(client_, onConnect);
    mosquitto_disconnect_callback_set(client_, onDisconnect);
    mosquitto_message_callback_set(client_, onMessage);
    mosquitto_publish_callback_set(client_, onPublish);
    mosquitto_reconnect_delay_set(client_, kFirstRetrySeconds, kLastRetrySeconds, true);
    if (role == Role::Bridge) {
        const std::string status = topics_.status();
        if (mosquitto_will_set(client_, status.c_str(), static_cast<int>(std::char_traits<char>::length(kOffline)),
                               kOffline, kQos, true) != MOSQ_ERR_SUCCESS)
            return "cannot set the last will on " + status;
    }
    if (!options.username.empty()
        && mosquitto_username_pw_set(client_, options.username.c_str(), settings_.password.c_str()) != MOSQ_ERR_SUCCESS)
        return "cannot set the user name";
    if (!options.tlsCa.empty()
        && mosquitto_tls_set(client_, options.tlsCa.c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
        return "cannot use the CA file " + options.tlsCa;
    if (role == Role::Bridge) {
        commands_ = std::make_unique<CommandQueue>(
            [path = settings_.socketPath](const std::string& word, CommandQueue::Clock::time_point deadline,
                                          int cancelFd) { return sendCommand(path, word, deadline, cancelFd); },
            [this](const std::string& result, const std::string& outcome) {
                std::lock_guard lock(mutex_);
                publish({topics_.result(), result}, false);
                // Retained for a hub that looks later; never published again, so that an event
                // entity sees each outcome once.
                publish({topics_.outcome(), outcome}, true);
            },
            kCommandLimit, kMostWaitingCommands);
    }
    loop_ = std::thread([this] {
        firstConnect();
        runLoop();
    });
    started_ = true;
    return {};
}

// The first connect carries the CONNECT properties, which the library keeps for every reconnect.
// libmosquitto has no asynchronous connect with properties, so it runs on the loop's thread. A
// broker that is down now is tried again by the loop, as one that goes away later.
void BrokerLink::firstConnect()
{
    const BridgeOptions& options = settings_.options;
    mosquitto_property* properties = nullptr;
    int rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMostPacketBytes);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_bind_v5(client_, options.host.c_str(), options.port, kKeepAliveSeconds, nullptr,
                                       properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS)
        logLine("cannot reach the broker " + brokerName() + " yet: " + mosquitto_strerror(rc));
}

// mosquitto_loop_forever reconnects by itself but gives up on some errors (a TLS failure, a name
// that does not resolve); those are tried again here with the same growing pause.
void BrokerLink::runLoop()
{
    unsigned pause = kFirstRetrySeconds;
    for (;;) {
        const int rc = mosquitto_loop_forever(client_, 1000, 1);
        std::unique_lock lock(mutex_);
        if (stopping_)
            break;
        if (!quietReconnect_)
            logLine("lost the broker " + brokerName() + ": " + mosquitto_strerror(rc) + "; trying again in "
                    + std::to_string(pause) + " s");
        if (changed_.wait_for(lock, std::chrono::seconds(pause), [this] { return stopping_; }))
            break;
        pause = std::min(pause * 2, kLastRetrySeconds);
        lock.unlock();
        mosquitto_reconnect_async(client_);
    }
    std::lock_guard lock(mutex_);
    loopEnded_ = true;
    changed_.notify_all();
}

void BrokerLink::onConnect(mosquitto*, void* self, int code)
{
    static_cast<BrokerLink*>(self)->connected(code);
}

void BrokerLink::onDisconnect(mosquitto*, void* self, int code)
{
    auto& link = *static_cast<BrokerLink*>(self);
    std::lock_guard lock(link.mutex_);
    if (link.connected_ && !link.stopping_)
        link.connectionEnded(code);
    link.connected_ = false;
}

// Called with mutex_ held, for a connection that was up. Another client that connects with the
// bridge's client id takes it: the broker puts the bridge out (an MQTT 5 broker may say so with
// "session taken over"; mosquitto 2.0 just closes the connection), the bridge reconnects and takes
// the id back, and a client that reconnects by itself does the same, again and again. Logged once.
void BrokerLink::connectionEnded(int code)
{
    const auto lasted = std::chrono::steady_clock::now() - connectedAt_;
    if (lasted >= kTakeoverQuiet) {
        quickLosses_ = 0;
        takeoverLogged_ = false;
    }
    quickLosses_ = lasted < kQuickLoss ? quickLosses_ + 1 : 0;
    const bool said = code == MQTT_RC_SESSION_TAKEN_OVER && version5_;
    const bool takenOver = said || quickLosses_ >= kQuickLossesForTakeover;
    quietReconnect_ = takeoverLogged_ && takenOver;
    if (quietReconnect_)
        return;
    if (!takenOver) {
        logLine("lost the broker " + brokerName() + " (" + mosquitto_strerror(code) + "); reconnecting");
        return;
    }
    const std::string why = said ? "disconnected the bridge: another client connected with its client id "
                                   "(session taken over)"
                                 : "closed the bridge's connection " + std::to_string(quickLosses_) +
                                       " times in a row, each soon after it connected: most likely another "
                                       "client connects with its client id";
    logLine("the broker " + brokerName() + " " + why + "; reconnecting, which takes the id back. Any user "
            "allowed to connect can do this unless the broker ties client ids to users (mosquitto: "
            "use_username_as_clientid true). Further takeovers are not logged");
    takeoverLogged_ = true;
}

void BrokerLink::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto& link = *static_cast<BrokerLink*>(self);
    if (message == nullptr || !link.commands_ || message->topic == nullptr)
        return;
    if (std::optional<Command> command = commandFor(link.topics_, message->topic, payloadOf(*message))) {
        command->source = message->topic;
        link.commands_->add(std::move(*command), message->retain);
    }
}

void BrokerLink::onPublish(mosquitto*, void* self, int)
{
    auto& link = *static_cast<BrokerLink*>(self);
    std::lock_guard lock(link.mutex_);
    if (link.unconfirmed_ > 0)
        --link.unconfirmed_;
    link.changed_.notify_all();
}

void BrokerLink::connected(int code)
{
    std::lock_guard lock(mutex_);
    if (version5_ && (code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || code == CONNACK_REFUSED_PROTOCOL_VERSION)) {
        version5_ = false;
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        logLine("the broker " + brokerName() + " does not speak MQTT 5; using 3.1.1, where a command "
                "published retained while the bridge is connected is carried out once");
        return;
    }
    if (code != 0) {
        logLine("the broker " + brokerName() + " refused the connection: "
                + (version5_ ? mosquitto_reason_string(code) : mosquitto_connack_string(code)));
        return;
    }
    connected_ = true;
    connectedAt_ = std::chrono::steady_clock::now();
    // After a takeover the bridge takes its id back at once, again and again if the other client
    // does the same: those connections are not worth a line each.
    if (!quietReconnect_)
        logLine("connected to the broker " + brokerName());
    if (role_ == Role::Bridge) {
        const std::string command = topics_.commandFilter();
        // Retain as published: a command published retained keeps that mark when it comes live,
        // so every retained command is refused, not only those the broker held before.
        if (version5_)
            mosquitto_subscribe_v5(client_, nullptr, command.c_str(), kQos, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
        else
            mosquitto_subscribe(client_, nullptr, command.c_str(), kQos);
        for (const Message& removal : retiredDiscovery(discoverySettings()))
            publish(removal, true);
        discovery_.clear();
        publishDiscovery(triggerOutputs_);
        for (const Message& value : values_)
            publish(value, true);
        publishBoard();
        publishControls();
        publishStatus();
    }
    changed_.notify_all();
}

// Called with mutex_ held. Without a connection the message is dropped rather than left to the
// library, which would send it late after the next connect; the retained ones are all published
// again then anyway.
void BrokerLink::publish(const Message& message, bool retain)
{
    if (!connected_)
        return;
    mosquitto_publish(client_, nullptr, message.topic.c_str(), static_cast<int>(message.payload.size()),
                      message.payload.data(), kQos, retain);
}

void BrokerLink::publishStatus()
{
    publish({topics_.status(), serverUp_ ? kOnline : kOffline}, true);
}

// Unknown while the server is away: "offline" then as well.
void BrokerLink::publishBoard()
{
    publish({topics_.board(), serverUp_ && boardUp_ ? kOnline : kOffline}, true);
}

// Called with mutex_ held: the analog outputs and counter resets are available while the server
// takes them from clients.
void BrokerLink::publishControls()
{
    publish({topics_.controls(), serverUp_ && controlsUp_ ? kOnline : kOffline}, true);
}

// Called with mutex_ held: the configs that differ from those last published (a trigger's name
// follows its outputs).
void BrokerLink::publishDiscovery(const TriggerOutputs& triggerOutputs)
{
    std::vector<Message> now = discoveryMessages(topics_, discoverySettings(), triggerOutputs, names_, ruleEvents_);
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (i >= discovery_.size() || !(discovery_[i] == now[i]))
            publish(now[i], true);
    }
    if (connected_)
        discovery_ = std::move(now);
}

void BrokerLink::serverState(const BoardReading& reading)
{
    std::vector<Message> now = valueMessages(topics_, reading);
    std::lock_guard lock(mutex_);
    const bool ruleEvents = reading.rules && !reading.rules->empty();
    if (triggerOutputs_ != reading.triggerOutputs || names_ != reading.names || ruleEvents_ != ruleEvents) {
        triggerOutputs_ = reading.triggerOutputs;
        names_ = reading.names;
        ruleEvents_ = ruleEvents;
        publishDiscovery(triggerOutputs_);
    }
    // An event per firing, not retained: a hub that was away has missed them, as it should.
    if (rules_ && reading.rules) {
        for (const Message& event : ruleEventMessages(topics_, *rules_, *reading.rules))
            publish(event, false);
    }
    rules_ = reading.rules;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (i >= values_.size() || !(values_[i] == now[i]))
            publish(now[i], true);
    }
    values_ = std::move(now);
    const bool wasUp = serverUp_;
    const bool boardWasUp = serverUp_ && boardUp_;
    const bool controlsWereUp = serverUp_ && controlsUp_;
    serverUp_ = true;
    boardUp_ = reading.boardConnected;
    controlsUp_ = reading.clientControls;
    if (!wasUp || boardWasUp != boardUp_)
        publishBoard();
    if (!wasUp || controlsWereUp != controlsUp_)
        publishControls();
    if (!wasUp)
        publishStatus();
}

void BrokerLink::serverLost()
{
    std::lock_guard lock(mutex_);
    if (!serverUp_)
        return;
    serverUp_ = false;
    publishBoard();
    publishControls();
    publishStatus();
}

bool BrokerLink::publishAndWait(const std::vector<Message>& messages, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [this] { return connected_; }))
        return false;
    unconfirmed_ += static_cast<int>(messages.size());
    for (const Message& message : messages)
        publish(message, true);
    return changed_.wait_until(lock, deadline, [this] { return unconfirmed_ == 0; });
}

void BrokerLink::stop(std::chrono::milliseconds limit)
{
    if (client_ == nullptr)
        return;
    if (commands_)
        commands_->stop();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (role_ == Role::Bridge && connected_) {
            // A clean disconnect sends no will, so the status is set here.
            serverUp_ = false;
            unconfirmed_ += 3;
            publishBoard();
            publishControls();
            publishStatus();
        }
        changed_.notify_all();
    }
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit / 2, [this] { return unconfirmed_ == 0 || !connected_; });
    }
    mosquitto_disconnect(client_);
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit / 2, [this] { return loopEnded_; }))
        loop_.detach();  // the process ends anyway; the thread must not hold it
}

}  // namespace quarn::mqtt
