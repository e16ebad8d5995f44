#pragma once
// Names for temporary files beside a target.

#include <cstdint>
#include <string>

namespace quarn {

// Six letters or digits that differ between calls, threads and processes (`process` is the
// caller's process id); an exclusive create settles any clash.
std::string uniqueSuffix(uint64_t process);

}  // namespace quarn
