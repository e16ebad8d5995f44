#pragma once
// Keeps a second server from running beside the first on the same socket path: the first one
// holds something the system frees when the process ends, however it ends. On Linux that is an
// flock on a lock file beside the socket, "<socket path>.lock": the file lives in the socket's
// folder, so only users who may write there can take part; it is never opened through a link,
// and a lock file of another user's is not used. On Windows it is a named mutex in the global
// namespace that only the server's account and the administrators may open. Servers with
// different socket paths do not collide.

#include <string>

namespace quarn {

class InstanceGuard {
public:
    enum class Outcome {
        Acquired,       // this process is now the one instance for the socket path
        HeldElsewhere,  // another process holds it
        Foreign,        // the lock file is not ours to use (another user's, a link, not a file)
        Unavailable,    // no lock file could be made (e.g. no folder); start-up carries on
    };

    // Takes the guard for `socketPath`. The guard stays held until the process ends.
    static Outcome acquire(const std::string& socketPath);

    // Lets the guard for `socketPath` go at a close or a refused start, and on Linux removes its
    // lock file, so that none is left behind; a no-op when this process does not hold it.
    static void release(const std::string& socketPath);

    // The lock file (on Windows, the mutex's name) that guards `socketPath`.
    static std::string lockFile(const std::string& socketPath);
};

}  // namespace quarn
