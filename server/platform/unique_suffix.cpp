#include "platform/unique_suffix.h"

#include <atomic>
#include <chrono>

namespace quarn {

std::string uniqueSuffix(uint64_t process)
{
    static std::atomic<uint64_t> calls{0};
    // A forked child has its parent's count but still differs by the clock.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    uint64_t x = (process << 40) ^ static_cast<uint64_t>(now) ^ (calls.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    // splitmix64 finaliser: spreads every input bit over the whole word.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        suffix += kAlphabet[x % 62];
        x /= 62;
    }
    return suffix;
}

}  // namespace quarn
