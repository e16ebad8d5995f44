#pragma once
// Whatever ends the server, the outputs go off: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, and every other signal whose default action ends the process and that is not ignored:
// SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, the realtime signals...) the handler sends one prepared
// all-off report to the board's open descriptor with a single write, and then lets the signal end
// the process as it would have (core dump included). A front end that closes in order on some of
// them blocks them, or installs its own handlers after this one.

#include "board/card.h"

namespace qnsrv {

// Aims the handlers at the board's descriptor with the all-off report (report id first); installs
// them on the first call. A negative descriptor disarms them. Not for a signal handler.
void armCrashSwitchOff(int descriptor, const Report& allOff);
void disarmCrashSwitchOff();

}  // namespace qnsrv
