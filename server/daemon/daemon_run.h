#pragma once
// quarnd's sequence, written once for every operating system: the board claimed, the server
// started, served until the process life says close, then closed with every output off.

#include "daemon_options.h"
#include "process_life.h"

#include <string>

namespace quarn::daemon {

enum ExitCode {
    kClosed = 0,
    kBadCommandLine = 2,
    kNoBoard = 3,
    kHeldElsewhere = 4,
    kNoChannel = 5,
    kPlaceRefused = 6,
    kBadRules = 7,
};

// Returns the exit code. Never destroys the server: threads may still run when the process ends.
int runServer(const DaemonOptions& options, ProcessLife& life);

// "board 0, 12 requests served": the status a service manager shows.
std::string statusText(int address, int32_t hits);

}  // namespace quarn::daemon
