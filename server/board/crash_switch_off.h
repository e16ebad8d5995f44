#pragma once
// Whatever ends the server, the outputs go off: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) the handler sends one prepared all-off report to the board's open descriptor with a
// single call (a write, or on a board's usbfs node one USBDEVFS_BULK ioctl to its interrupt OUT
// endpoint with a short time-out), and then lets the signal end the process as it would have
// (core dump included).

#include "board/card.h"

namespace qnsrv {

// Aims the handlers at the board's descriptor with the all-off report (report id first); installs
// them on the first call. A negative descriptor disarms them. With `usbOutEndpoint` >= 0 the
// descriptor is a usbfs node and the report goes, without its report id, to that endpoint.
// Not for a signal handler.
void armCrashSwitchOff(int descriptor, const Report& allOff, int usbOutEndpoint = -1);
// Aims the handlers at `board` (null disarms them).
void armCrashSwitchOff(const BoardDevice* board, const Report& allOff);
void disarmCrashSwitchOff();

}  // namespace qnsrv
