#pragma once
// The check a client makes right after connecting to the request socket: the process at the
// other end must be the server, not someone who put a socket of their own at the path while the
// server was away. The server runs as the user who owns the socket's folder (only that user can
// create names there), so the peer's user (SO_PEERCRED) must be that folder's owner, or root.

#include <string>

namespace quarn::pipe {

// True when the peer on the connected socket `fd` runs as the owner of `socketPath`'s folder
// or as root. False when it does not, or when either cannot be found out; `why` then says which.
bool peerIsServer(int fd, const std::string& socketPath, std::string* why = nullptr);

}  // namespace quarn::pipe
