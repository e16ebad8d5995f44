// The C library's 64-bit time calls even where time_t is 32 bits wide by default (Debian 12's
// armhf): set before any include, they choose which localtime_r the name stands for. Only this
// file sees a time_t; its interface has none.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64

#include "platform/local_time.h"

namespace quarn {

static_assert(sizeof(std::time_t) == 8, "localtime_r takes 64-bit seconds");

std::tm localTime(int64_t seconds)
{
    const std::time_t moment = seconds;
    std::tm local{};
    localtime_r(&moment, &local);
    return local;
}

}  // namespace quarn
