// bench_http_load: a small HTTP load client for a web server on this machine (127.0.0.1 only).
// C clients, each on its own thread, send requests one after another, alternating between the
// given queries (a client's pairs "?3", "?30", ...), until N requests are done in all. Each
// request is one HTTP/1.0 connection; its latency runs from connect to the end of the answer.
// A request fails when it gets no complete answer, a status other than 200, or a body that holds
// none of the accepted texts. Prints the totals, requests per second and the median and 99th
// percentile latency; exits with 1 when any request failed.
//
// Usage: bench_http_load --port P --path PATH --requests N --clients C
//                        (--queries Q1,Q2 | --own-triggers) --accept TEXT [--accept TEXT ...]
// --own-triggers gives client i the pair "n", "n0" with n = i mod 8 + 1, so that the clients'
// triggers never share an output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAnswerTimeoutSeconds = 30;

struct Options {
    int port = 0;
    std::string path;
    int requests = 5000;
    int clients = 8;
    std::vector<std::string> queries;
    bool ownTriggers = false;
    std::vector<std::string> accepted;
};

struct ClientResult {
    std::vector<double> latenciesMs;
    std::vector<int> acceptedCounts;
    int failed = 0;
    std::string firstFailure;
};

std::vector<std::string> splitOnComma(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(text.substr(start, comma - start));
    parts.push_back(text.substr(start));
    return parts;
}

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--own-triggers") {
            options.ownTriggers = true;
            continue;
        }
        if (i + 1 == argc)
            return false;
        const std::string value = argv[++i];
        if (name == "--port")
            options.port = std::atoi(value.c_str());
        else if (name == "--path")
            options.path = value;
        else if (name == "--requests")
            options.requests = std::atoi(value.c_str());
        else if (name == "--clients")
            options.clients = std::atoi(value.c_str());
        else if (name == "--queries")
            options.queries = splitOnComma(value);
        else if (name == "--accept")
            options.accepted.push_back(value);
        else
            return false;
    }
    return options.port > 0 && options.port < 65536 && !options.path.empty() && options.requests > 0
        && options.clients > 0 && (options.ownTriggers || !options.queries.empty())
        && !options.accepted.empty();
}

// One request on a new connection; the whole answer, or an empty string when there is none.
std::string fetch(int port, const std::string& target)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    const timeval timeout{kAnswerTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        // X-Quarn as the board page sends it: quarnweb switches only for requests that show
        // they come from its own site.
        const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Quarn: 1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t received; (received = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(received));
        }
    }
    close(fd);
    return answer;
}

// The index of the accepted text that the answer's body holds, or -1 for a failed request.
int classify(const std::string& answer, const std::vector<std::string>& accepted)
{
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 && answer.rfind("HTTP/1.0 200 ", 0) != 0)
        return -1;
    const std::size_t bodyStart = answer.find("\r\n\r\n");
    if (bodyStart == std::string::npos)
        return -1;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (answer.find(accepted[i], bodyStart) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

// The status line and the page's message cell, enough to tell what went wrong.
std::string summary(const std::string& answer)
{
    if (answer.empty())
        return "no answer";
    std::string text = answer.substr(0, answer.find("\r\n"));
    const std::size_t cell = answer.find("<TD");
    if (cell != std::string::npos)
        text += " | " + answer.substr(cell, answer.find("</TD>", cell) - cell);
    return text;
}

std::vector<std::string> queriesOfClient(const Options& options, int client)
{
    if (!options.ownTriggers)
        return options.queries;
    const std::string trigger = std::to_string(client % 8 + 1);
    return {trigger, trigger + "0"};
}

void runClient(const Options& options, int client, int requests, ClientResult& result)
{
    const std::vector<std::string> queries = queriesOfClient(options, client);
    result.acceptedCounts.assign(options.accepted.size(), 0);
    result.latenciesMs.reserve(static_cast<std::size_t>(requests));
    for (int i = 0; i < requests; ++i) {
        const std::string target = options.path + "?" + queries[static_cast<std::size_t>(i) % queries.size()];
        const auto start = Clock::now();
        const std::string answer = fetch(options.port, target);
        const auto end = Clock::now();
        result.latenciesMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        const int kind = classify(answer, options.accepted);
        if (kind >= 0) {
            ++result.acceptedCounts[static_cast<std::size_t>(kind)];
        } else if (result.failed++ == 0) {
            result.firstFailure = target + " -> " + summary(answer);
        }
    }
}

double percentile(const std::vector<double>& sorted, double fraction)
{
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: bench_http_load --port P --path PATH --requests N --clients C "
                             "(--queries Q1,Q2 | --own-triggers) --accept TEXT [--accept TEXT ...]\n");
        return 2;
    }
    std::vector<ClientResult> results(static_cast<std::size_t>(options.clients));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int client = 0; client < options.clients; ++client) {
        const int share = options.requests / options.clients + (client < options.requests % options.clients ? 1 : 0);
        threads.emplace_back(runClient, std::cref(options), client, share, std::ref(results[static_cast<std::size_t>(client)]));
    }
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> latencies;
    std::vector<int> acceptedCounts(options.accepted.size(), 0);
    int failed = 0;
    std::string firstFailure;
    for (const ClientResult& result : results) {
        latencies.insert(latencies.end(), result.latenciesMs.begin(), result.latenciesMs.end());
        for (std::size_t i = 0; i < acceptedCounts.size(); ++i)
            acceptedCounts[i] += result.acceptedCounts[i];
        if (firstFailure.empty())
            firstFailure = result.firstFailure;
        failed += result.failed;
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("requests %zu failed %d seconds %.2f rps %.0f median_ms %.2f p99_ms %.2f\n", latencies.size(),
                failed, seconds, static_cast<double>(latencies.size()) / seconds, percentile(latencies, 0.5),
                percentile(latencies, 0.99));
    for (std::size_t i = 0; i < acceptedCounts.size(); ++i)
        std::printf("  answered \"%s\": %d\n", options.accepted[i].c_str(), acceptedCounts[i]);
    if (failed > 0)
        std::printf("  first failure: %s\n", firstFailure.c_str());
    return failed > 0 ? 1 : 0;
}
