#pragma once
// The built quarn program on k8055sim, prepared with the test's own settings, for tests that
// break things around a running server: its board, its folders, its clients, its life.

#include "quarn_process.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string>

namespace quarn::testing {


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
