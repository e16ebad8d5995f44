#pragma once
// Whatever ends the server, the outputs go off: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, and every other signal whose default action ends the process and that is not ignored:
// SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, the realtime signals...) the handler sends one prepared
// all-off report to the board's open descriptor with a single call (a write, or on a board's usbfs
// node one USBDEVFS_BULK ioctl to its interrupt OUT endpoint with a short time-out), and then lets
// the signal end the process as it would have (core dump included). A front end that closes in
// order on some of them blocks them, or installs its own handlers after this one. On Windows an
// unhandled exception or abort() does the same with one WriteFile to the board's handle.

#include <array>
#include <cstdint>

namespace qnsrv {

// One output report, report id first.
using CrashReport = std::array<uint8_t, 9>;

// Aims the handlers at the board's descriptor with the all-off report; installs them on the first
// call. A negative descriptor disarms them. With `usbOutEndpoint` >= 0 the descriptor is a usbfs
// node and the report goes, without its report id, to that endpoint. Not for a signal handler.
void armCrashSwitchOff(int descriptor, const CrashReport& allOff, int usbOutEndpoint = -1);
void disarmCrashSwitchOff();

}  // namespace qnsrv
