#pragma once
// k8055sim --gadget /dev/hidgN [--address A] [--trace FILE]
// One virtual board served through a USB HID gadget's character device (the kernel's configfs
// gadget with the hid function, e.g. on dummy_hcd), so a host on the same or another machine sees
// a real USB device. Output reports the host writes are read from the node and applied to the
// board model, and written to the trace file as in the socket mode but stamped with the Unix time
// in microseconds ("MICROS ADDRESS 0 B1 .. B8"); the board's current input
// report is written to the node whenever the host has taken the previous one. Standard input takes
// the socket mode's "in ADDR DIGINS ANA1 ANA2 CTR1 CTR2" and "quit".

#include <signal.h>

namespace k8055sim {

// True when the command line asks for the gadget mode (its first argument is --gadget).
bool isGadgetMode(int argc, char** argv);

// Runs the gadget mode until "quit", end of input or a stop signal; the exit status.
int runGadgetMode(int argc, char** argv, const sigset_t& waitMask, const volatile sig_atomic_t& stopRequested);

}  // namespace k8055sim
