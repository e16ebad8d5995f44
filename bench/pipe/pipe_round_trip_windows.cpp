// The Windows request pipe under load, against its floor: the round trip of one request through
// the named pipe (connect, owner check, request, reply, hang-up) one client at a time, and
// requests per second with 8 clients at once, for the server's own listener (in this process, a
// command that does nothing) and for the floor: a minimal server of the same pipe on one thread
// (one instance; connect, read, write, flush, disconnect). The client is quarnweb's exchange in
// both. Both run in the same process, in ten rounds that take turns, so that their ratio holds
// whatever else the machine does.
//   pipe_round_trip_bench.exe [REQUESTS]   (default 2000)

#include "core/server_state.h"
#include "platform/windows_support.h"
#include "pipe/pipe_access.h"
#include "pipe/pipe_service.h"
#include "pipe_exchange.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

bool roundTrip(const std::string& pipe)
{
    static const char request[] = "7";
    char reply[64];
    std::size_t received = 0;
    return quarn::web::exchangeMessages(pipe, request, sizeof(request), reply, sizeof(reply), received,
                                        Clock::now() + std::chrono::seconds(10)) &&
           std::string(reply, received) == std::string("0", 2);
}

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

struct Figures {
    std::vector<double> trips;  // one at a time, ms
    int failed = 0;
    double concurrentSeconds = 0;  // 8 clients
    int concurrentRequests = 0;
    int concurrentFailed = 0;
};

constexpr int kClients = 8;

// One round: `requests` one at a time, then as many from 8 clients at once.
void measure(const std::string& pipe, int requests, Figures& figures)
{
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        if (!roundTrip(pipe))
            ++figures.failed;
        figures.trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::atomic<int> failed{0};
    const int each = requests / kClients;
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < each; ++i)
                if (!roundTrip(pipe))
                    ++failed;
        });
    }
    for (auto& client : clients)
        client.join();
    figures.concurrentSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    figures.concurrentRequests += each * kClients;
    figures.concurrentFailed += failed.load();
}

double perSecond(const Figures& figures)
{
    return figures.concurrentRequests / figures.concurrentSeconds;
}

void print(const char* what, const Figures& figures)
{
    std::printf("%-8s %zu requests in a row: median %.2f ms, p90 %.2f ms, p99 %.2f ms, %d failed; 8 clients: "
                "%d requests, %.0f requests/s, %d failed\n",
                what, figures.trips.size(), percentile(figures.trips, 0.5), percentile(figures.trips, 0.9),
                percentile(figures.trips, 0.99), figures.failed, figures.concurrentRequests, perSecond(figures),
                figures.concurrentFailed);
}

// The floor: one thread, one instance, nothing but the pipe's own calls.
class FloorServer {
public:
    explicit FloorServer(const std::string& name) : name_(name.begin(), name.end())
    {
        // The server's access list, so that the client's owner check passes as it does there.
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            quarn::pipe::pipeAccessSddl(quarn::windows::ownAccount(), L"").c_str(), SDDL_REVISION_1, &descriptor,
            nullptr);
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
        pipe_ = ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   1, 64, 64, 0, &attributes);
        ::LocalFree(descriptor);
        thread_ = std::thread([this] { serve(); });
    }
    ~FloorServer()
    {
        stopping_ = true;
        // A last client wakes the blocked ConnectNamedPipe.
        const HANDLE waker =
            ::CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (waker != INVALID_HANDLE_VALUE)
            ::CloseHandle(waker);
        thread_.join();
        ::CloseHandle(pipe_);
    }
    bool valid() const { return pipe_ != INVALID_HANDLE_VALUE; }

private:
    void serve()
    {
        while (!stopping_) {
            if (!::ConnectNamedPipe(pipe_, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
                continue;
            char request[64];
            DWORD got = 0;
            if (!stopping_ && ::ReadFile(pipe_, request, sizeof request, &got, nullptr)) {
                static const char reply[] = "0";
                DWORD sent = 0;
                ::WriteFile(pipe_, reply, sizeof reply, &sent, nullptr);
                ::FlushFileBuffers(pipe_);
            }
            ::DisconnectNamedPipe(pipe_);
        }
    }

    std::wstring name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv)
{
    const int requests = argc > 1 ? std::max(160, std::atoi(argv[1])) : 2000;
    const std::string prefix = R"(\\.\pipe\quarn-bench-)" + std::to_string(::GetCurrentProcessId());

    quarn::ServerState state;
    quarn::PipeHooks hooks;
    hooks.doCommand = [](int32_t) { return 0; };
    quarn::PipeService service(state, hooks, prefix + "-server");
    std::thread listener([&service] { service.BossThread(); });
    if (!service.waitUntilListening(std::chrono::seconds(20))) {
        std::fprintf(stderr, "the listener did not start\n");
        service.stop();
        listener.join();
        return 1;
    }
    FloorServer minimal(prefix + "-floor");
    if (!minimal.valid()) {
        std::fprintf(stderr, "the floor server's pipe could not be made\n");
        service.stop();
        listener.join();
        return 1;
    }
    // Ten rounds each, taking turns, so that both meet the same load on the machine.
    constexpr int kRounds = 10;
    Figures server;
    Figures floor;
    for (int round = 0; round < kRounds; ++round) {
        measure(prefix + "-server", requests / kRounds, server);
        measure(prefix + "-floor", requests / kRounds, floor);
    }
    service.stop();
    listener.join();
    service.waitForWorkers(std::chrono::seconds(20));

    print("server:", server);
    print("floor:", floor);
    std::printf("server/floor: median %.2fx, p90 %.2fx; requests/s with 8 clients %.2fx\n",
                percentile(server.trips, 0.5) / percentile(floor.trips, 0.5),
                percentile(server.trips, 0.9) / percentile(floor.trips, 0.9), perSecond(server) / perSecond(floor));
    return server.failed + server.concurrentFailed + floor.failed + floor.concurrentFailed == 0 ? 0 : 1;
}
