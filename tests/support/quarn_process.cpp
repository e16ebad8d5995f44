/*
 * Helpers for watching and talking to a server process from outside. The /proc readers share
 * procFolder() to find a process's folder, then either count its entries or search its status
 * text. request() does one full exchange on a fresh connection from connectTo() and closes it.
 */
#include "quarn_process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quarn::testing {

const char* quarnBinary()
{
    return QUARN_BINARY;
}

const char* quarndBinary()
{
    return QUARND_BINARY;
}

const char* k8055simBinary()
{
    return K8055SIM_BINARY;
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

std::string procFolder(pid_t pid)
{
    return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

int countEntries(const std::string& folder)
{
    std::error_code error;
    int count = 0;
    // The error_code overloads keep a process that ends midway from throwing; the partial count is
    // then dropped for -1. When a process counts its own descriptors, the one this iterator holds
    // open is included.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++count;
    return error ? -1 : count;
}

}  // namespace

int threadCount(pid_t pid)
{
    return countEntries(procFolder(pid) + "/task");
}

int descriptorCount(pid_t pid)
{
    return countEntries(procFolder(pid) + "/fd");
}

long residentKilobytes(pid_t pid)
{
    std::istringstream status(readFile(procFolder(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // For "VmRSS:   1234 kB", substr(6) drops the label and stol skips the blanks and stops
        // before "kB", giving 1234.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

int connectTo(const std::string& path)
{
    // SOCK_SEQPACKET keeps message boundaries, so one send is one request and one recv takes one
    // reply.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request over the pipe and returns the reply text ("" when there is none).
std::string request(const std::string& pipe, const std::string& text)
{
    const int fd = connectTo(pipe);
    if (fd < 0)
        return "";
    ::send(fd, text.c_str(), text.size() + 1, MSG_NOSIGNAL);
    char reply[64] = {};
    // Blocks until a reply or a hang-up. Reading at most 63 bytes leaves a terminating zero, and
    // the text returned ends at the first zero byte.
    const ssize_t got = ::recv(fd, reply, sizeof reply - 1, 0);
    ::close(fd);
    return got > 0 ? std::string(reply) : "";
}

}  // namespace quarn::testing
