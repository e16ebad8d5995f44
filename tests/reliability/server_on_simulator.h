#pragma once
// The built quarn program on k8055sim, prepared with the test's own settings, for tests that
// break things around a running server: its board, its folders, its clients, its life.

#include "quarn_process.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string>

namespace quarn::testing {

// The reply to one request as its raw bytes, or nothing when the server hung up without one
// (or none came within `patience`).
inline std::optional<std::string> replyBytes(int fd, const std::string& bytes,
                                             std::chrono::seconds patience = std::chrono::seconds(10))
{
    timeval limit{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return std::nullopt;
    char reply[64];
    const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
    if (got <= 0)
        return std::nullopt;
    return std::string(reply, static_cast<size_t>(got));
}

inline std::string withNul(const std::string& text)
{
    return text + std::string(1, '\0');
}

class ServerOnSimulator : public QuarnProcess {
protected:
    void TearDown() override
    {
        // A server that survived the test must still close normally.
        if (quarn && quarn->running()) {
            quarn->signal(SIGTERM);
            EXPECT_EQ(quarn->waitExit(kExitLimit), 1);
        }
    }

    // Writes the settings with the input file in `logFolder`, starts k8055sim and quarn and waits
    // for the listener.
    void startServer()
    {
        settings().g_LogfilePath.set(logFolder);
        writeSettings(settingsText(settings()));
        sim = startSimulator(dir.file("sim"), "0");
        quarn = startQuarn({}, pipe, dir.file("sim"));
        ASSERT_TRUE(waitListening(pipe));
    }

    std::string inputFile() const { return readFile(inputFilePath()); }
    std::string inputFilePath() const { return logFolder + "/CARD0-INS.txt"; }

    bool waitForInputFile(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const
    {
        return waitUntil([&] { return inputFile() == text; }, limit);
    }

    const std::string pipe = dir.file("pipe");
    std::string logFolder = dir.path();
    std::unique_ptr<Process> sim;
    std::unique_ptr<Process> quarn;
};

}  // namespace quarn::testing
