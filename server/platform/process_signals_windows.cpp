#include "platform/process_signals.h"

namespace quarn {

void ignoreBrokenPipes() {}

}  // namespace quarn
