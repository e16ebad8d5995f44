#pragma once
// Everything the server runs besides its window, as one object: the state, the runtime services,
// the output engine and the input monitor, with the board steps of start-up and shut-down.
// The window is a client of this object; tests use it with a fake window.

#include "board/reconnector.h"
#include "core/server_state.h"
#include "core/timers.h"
#include "core/window_link.h"
#include "engine/output_engine.h"
#include "inputs/input_monitor.h"

namespace quarn {

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    ServerState state;
    // Every pulse timer and the poll timer can fire together without waiting for a new thread.
    TimerService timers{kOutputs + 1};
    WindowLink window;
    OutputEngine engine{state, timers, window};
    InputMonitor inputs{state, timers, window};
    // Opens the board again when it drops off; started once the card is prepared.
    qnsrv::BoardReconnector reconnector{state.mutCard};

    // Start-up: fill the card record for the board at g_port and bring the board into a known
    // state (one read, then commands 1, 2 and 5, all under mutCard). Then a fatal signal sends
    // the board the all-off report before it ends the process.
    void prepareCard();
    // Shut-down: stop flag first, then every digital and analog output to 0 in one report.
    // Once g_kill is set no switch-on can set a line again, so this report stays the last word.
    void switchAllOff();

private:
    void armCrashSwitchOffForBoard();
};

// Opens the first board found at addresses 0 to 3 and stores it in the card record; returns its
// address, or -1 when there is none.
int findBoard();
// Opens the board at `address` (0 to 3) and stores it in the card record; returns the address,
// or -1 when there is no board there.
int openBoard(int address);

}  // namespace quarn
