#pragma once
// Who may use the Windows request pipe. Like the Linux socket (mode 0660 in a folder of the
// server's), the pipe belongs to the server's account, which with SYSTEM and the administrators
// has full access; one more local group or account that the administrator names in
// QUARN_PIPE_GROUP (for instance the web server's account, or a group it is in) may send
// requests. Everyone else, and any client from another machine, is refused. Nobody but the
// server's account, SYSTEM and the administrators may create instances of the pipe, so no other
// user can answer in the server's place.

#include <string>

namespace quarn::pipe {

// The environment variable that names the extra group or account: a name ("Users",
// "IIS_IUSRS", "MACHINE\webserver") or a SID ("S-1-5-32-545").
inline constexpr char kPipeGroupVariable[] = "QUARN_PIPE_GROUP";

// The access rights the named group gets: read, write the request, set the read mode, read the
// pipe's owner (the client's check of the server) and wait; not FILE_CREATE_PIPE_INSTANCE.
inline constexpr unsigned long kClientRights = 0x0012018b;

// The pipe's security descriptor in SDDL: owner `serverAccount`, full access for it, SYSTEM and
// the administrators, kClientRights for `groupSid` when it is not empty, nothing inherited.
std::wstring pipeAccessSddl(const std::wstring& serverAccount, const std::wstring& groupSid);

// The group is looked up with accountSid (peer_check.h).

}  // namespace quarn::pipe
