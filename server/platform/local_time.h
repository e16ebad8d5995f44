#pragma once
// The local civil time of a moment, as the system's time zone (TZ, or the system's own) gives it.

#include <cstdint>
#include <ctime>

namespace quarn {

// The broken-down local time of `seconds` (Unix time); thread-safe. The seconds are 64 bits wide
// whatever the system's time_t: a moment after January 2038 converts on a 32-bit system too.
std::tm localTime(int64_t seconds);

}  // namespace quarn
