/*
 * Runs a real broker process and a recording client for tests, all on the loopback address. Broker
 * picks its port once, writes a configuration file at each start and polls until the port answers.
 * MqttClient works across two threads: the library's loop thread runs the callbacks, which store
 * the connect result and the messages under one mutex and signal a condition variable, while the
 * test thread reads or waits on that state. A broker must have started before a client connects,
 * and connect() must succeed before the waits can see messages.
 */
#include "mqtt_support.h"

#include "quarn_process.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>

namespace quarn::testing {

int freePort()
{
    // The port in the address stays 0, so bind lets the kernel choose a free one and getsockname
    // reads it back; -1 means one of the two failed.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

namespace {

bool acceptsConnections(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// The port is chosen here and not in start(), so a restarted broker comes back at the same
// address. The folder is held by reference and must outlive the broker.
Broker::Broker(const testsupport::TempDir& dir, std::string config)
    : dir_(dir), config_(std::move(config)), port_(freePort())
{
}

// Defined here because the header only declares Process, and unique_ptr needs the full type to
// delete it.
Broker::~Broker() = default;

bool Broker::start()
{
    const std::string path = dir_.file("mosquitto.conf");
    // As root the broker would become the user "mosquitto", who cannot read the test's folder.
    std::ofstream(path) << "user root\npersistence false\nlistener " << port_ << " 127.0.0.1\n" << config_;
    // The temporary stream above is closed at the end of its statement, so the file is complete
    // before the broker reads it.
    process_ = std::make_unique<Process>("/usr/sbin/mosquitto", std::vector<std::string>{"-c", path}, dir_.path(),
                                         std::vector<std::string>{},
                                         dir_.file("mosquitto" + std::to_string(++starts_) + ".log"));
    // A broker that exits early, say over a bad configuration line, ends the wait at once; the
    // second check turns that into false.
    return waitUntil([&] { return !process_->running() || acceptsConnections(port_); }, std::chrono::seconds(10))
           && process_->running();
}

void Broker::kill()
{
    // Waiting for the exit lets a following start() bind the same port again.
    if (process_) {
        process_->signal(SIGKILL);
        process_->waitExit(std::chrono::seconds(10));
    }
}

MqttClient::MqttClient(int port, ClientOptions options) : port_(port)
{
    // Numbers the generated ids, as in "test-4711-1" then "test-4711-2" for process 4711. They
    // must differ, since a broker drops the older of two connections with the same id.
    static std::atomic<int> serial{0};
    mosquitto_lib_init();
    const std::string id = !options.clientId.empty() ? options.clientId
                                                     : "test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    // The library hands this pointer back to the callbacks as `self`, so the object must stay at
    // its address.
    client_ = mosquitto_new(id.c_str(), true, this);
    mosquitto_message_callback_set(client_, onMessage);
    mosquitto_connect_callback_set(client_, onConnect);
    if (!options.username.empty())
        mosquitto_username_pw_set(client_, options.username.c_str(), options.password.c_str());
    if (!options.tlsCa.empty())
        mosquitto_tls_set(client_, options.tlsCa.c_str(), nullptr, nullptr, nullptr, nullptr);
}

MqttClient::~MqttClient()
{
    // The loop thread ends by itself after the disconnect; cancelling it could leave a lock of
    // the library's held.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
}

bool MqttClient::connect(const std::vector<std::string>& filters)
{
    if (mosquitto_connect(client_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS)
        return false;
    mosquitto_loop_start(client_);
    std::unique_lock lock(mutex_);
    // -1 means no answer yet, 0 accepted, and a positive code refused, which ends the wait without
    // using up the five seconds.
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [this] { return connectCode_ >= 0; }) || connectCode_ != 0)
        return false;
    // waitForCount() below takes the same mutex, which is not recursive.
    lock.unlock();
    for (const std::string& filter : filters)
        mosquitto_subscribe(client_, nullptr, filter.c_str(), 1);
    // The subscription is in place once a message of our own on it has come back.
    const std::string probe = "quarn-test/probe/" + std::to_string(reinterpret_cast<uintptr_t>(this));
    // Subscribed after the filters, so its message returning shows they were handled too. The
    // probe stays in received(), and a broker that denies this topic makes connect() fail.
    mosquitto_subscribe(client_, nullptr, probe.c_str(), 1);
    publish(probe, "x");
    return waitForCount(probe, 1, std::chrono::seconds(5));
}

void MqttClient::publish(const std::string& topic, const std::string& payload, bool retain)
{
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
}

void MqttClient::onConnect(mosquitto*, void* self, int code)
{
    auto& client = *static_cast<MqttClient*>(self);
    std::lock_guard lock(client.mutex_);
    client.connectCode_ = code;
    client.changed_.notify_all();
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto& client = *static_cast<MqttClient*>(self);
    // The library frees the message after the callback, so the data is copied, by length because a
    // payload may hold zero bytes.
    Received item{message->topic,
                  std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)),
                  message->retain, std::chrono::steady_clock::now()};
    std::lock_guard lock(client.mutex_);
    client.received_.push_back(std::move(item));
    client.changed_.notify_all();
}

std::vector<Received> MqttClient::received()
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::optional<std::string> MqttClient::last(const std::string& topic)
{
    std::lock_guard lock(mutex_);
    for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
        if (it->topic == topic)
            return it->payload;
    }
    return std::nullopt;
}

bool MqttClient::waitFor(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit)
{
    // With no message yet, last() is nullopt, which differs even from an empty payload. Only the
    // newest payload counts, so one quickly followed by another can be missed.
    return waitUntil([&] { return last(topic) == payload; }, limit);
}

std::size_t MqttClient::count(const std::string& topic)
{
    return payloads(topic).size();
}

bool MqttClient::waitForCount(const std::string& topic, std::size_t wanted, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    // Counts from the first message recorded, not from this call: after two messages, waiting for
    // one more takes a `wanted` of 3.
    return changed_.wait_for(lock, limit, [&] {
        std::size_t n = 0;
        for (const Received& item : received_)
            n += item.topic == topic;
        return n >= wanted;
    });
}

std::vector<std::string> MqttClient::payloads(const std::string& topic)
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const Received& item : received_) {
        if (item.topic == topic)
            found.push_back(item.payload);
    }
    return found;
}

}  // namespace quarn::testing
