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
    // A board is there but cannot be taken now (another program or server holds it): unlike "no
    // board", worth trying again, since no plug event will come for a board already plugged in.
    kBoardBusy = 7,
    // A rules file that cannot be read as a whole: nothing is started until it is mended.
    kBadRules = 8,
};

// Returns the exit code. Never destroys the server: threads may still run when the process ends.
int runServer(const DaemonOptions& options, ProcessLife& life);

// "board 0, 12 requests served": the status a service manager shows.
std::string statusText(int address, int32_t hits);

}  // namespace quarn::daemon
