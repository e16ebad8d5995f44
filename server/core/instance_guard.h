#pragma once
// Keeps a second server from running beside the first: the first one binds an abstract Unix
// socket name derived from its pipe path, which the kernel frees when the process ends, however
// it ends. Servers with different pipe paths do not collide.

#include <string>

namespace quarn {

class InstanceGuard {
public:
    enum class Outcome {
        Acquired,     // this process is now the one instance for the pipe path
        HeldElsewhere,  // another process holds it
        Unavailable,  // the guard could not be set up; start-up carries on without it
    };

    // Takes the guard for `pipePath`. The guard stays held until the process ends.
    static Outcome acquire(const std::string& pipePath);

    // The abstract socket name (without its leading NUL) that guards `pipePath`.
    static std::string lockName(const std::string& pipePath);
};

}  // namespace quarn
