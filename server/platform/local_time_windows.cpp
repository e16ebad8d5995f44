#include "platform/local_time.h"

namespace quarn {

std::tm localTime(std::time_t seconds)
{
    std::tm local{};
    localtime_s(&local, &seconds);
    return local;
}

}  // namespace quarn
