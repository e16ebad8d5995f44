#pragma once
// The check a client makes right after connecting to the request pipe: the process at the other
// end must be the server, not someone who put a pipe of their own at its name while the server
// was away.
//
// Linux: the server runs as the user who owns the socket's folder (only that user can create
// names there), so the peer's user (SO_PEERCRED) must be that folder's owner, or root.
//
// Windows: the server makes its pipe with its own account as the owner, and no account can make
// an object owned by another, so the pipe's owner must be SYSTEM, LocalService, NetworkService,
// a service's own account (NT SERVICE\...), the administrators, the client's own account, or the
// account that $QUARN_PIPE_SERVER names.

#include <string>

namespace quarn::pipe {

#ifdef _WIN32
inline constexpr char kPipeServerVariable[] = "QUARN_PIPE_SERVER";

// True when the pipe `pipe` (a HANDLE opened by the client, with READ_CONTROL) is owned by an
// account that may serve it. False when it is not, or when the owner cannot be read; `why`
// then says which.
bool peerIsServer(void* pipe, std::string* why = nullptr);

// The SID text of a group or account given by name ("Users", "MACHINE\webserver") or as a SID
// ("S-1-5-32-545"); false with `why` when the system knows no such account.
bool accountSid(const std::string& nameOrSid, std::wstring& sid, std::string& why);

// The SID text of the account this process runs as; "" when it cannot be read.
std::wstring processAccount();
#else
// True when the peer on the connected socket `fd` runs as the owner of `socketPath`'s folder
// or as root. False when it does not, or when either cannot be found out; `why` then says which.
bool peerIsServer(int fd, const std::string& socketPath, std::string* why = nullptr);
#endif

}  // namespace quarn::pipe
