#pragma once
// The folder that holds the request socket. Whoever may write to it may remove or replace the
// socket, or take its name while the server is away, so the server accepts only a folder that
// belongs to its own user or root and that neither its group nor others may write. Clients
// check that the server runs as the folder's owner (pipe::peerIsServer).

#include "pipe_protocol.h"

#include <string>

namespace quarn {

struct SocketPlace {
    std::string path;     // where the listener binds
    std::string notice;   // one line for standard error when the server uses its session folder
    std::string refusal;  // why the server must not start there; empty when it may
};

// Chooses the server's socket path, creates its session folder (0700) when the server falls back
// to it, and checks the folder's mode.
SocketPlace prepareSocketPlace(const pipe::PipePlaces& places = pipe::PipePlaces::current());

// The reason a folder must not hold the socket (owned by another user than root or the server's,
// or writable by its group or others, sticky or not), or "" when it may. A folder that cannot be
// inspected is left to bind to report.
std::string socketFolderProblem(const std::string& socketPath);

// The folder part of a path: "." for a bare name.
std::string folderOf(const std::string& path);

}  // namespace quarn
