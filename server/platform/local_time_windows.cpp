#include "platform/local_time.h"

namespace quarn {

std::tm localTime(int64_t seconds)
{
    // time_t is 64 bits wide here (neither MinGW nor MSVC define _USE_32BIT_TIME_T by default).
    const std::time_t moment = seconds;
    std::tm local{};
    localtime_s(&local, &moment);
    return local;
}

}  // namespace quarn
