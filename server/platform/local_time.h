#pragma once
// The local civil time of a moment, as the system's time zone (TZ, or the system's own) gives it.

#include <ctime>

namespace quarn {

// The broken-down local time of `seconds` (Unix time); thread-safe.
std::tm localTime(std::time_t seconds);

}  // namespace quarn
