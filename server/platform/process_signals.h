#pragma once
// What the process does with signals that are not crashes (see crash_switch_off.h for those).

namespace quarn {

// A log or client that has gone away must never end the server with its outputs on: writes to it
// fail instead of raising SIGPIPE. (Windows has no such signal: there such a write simply fails.)
void ignoreBrokenPipes();

}  // namespace quarn
