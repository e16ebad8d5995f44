/*
 * Makes writes to a closed pipe or socket return EPIPE.
 */
#include "platform/process_signals.h"

#include <signal.h>

namespace quarn {

void ignoreBrokenPipes()
{
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace quarn
