#pragma once
// Folders that only the server's own user can write: nobody else can plant a link or a file
// where the server writes.

#include <string>

namespace quarn {

// The factory folder of the input file: $RUNTIME_DIRECTORY (its first entry; systemd's
// RuntimeDirectory= of a system service) when set, else $XDG_RUNTIME_DIR/quarn for a server in a
// session, else $HOME/.local/state/quarn (the home folder from the user database when HOME is
// unset). "" when none of these can be found.
std::string factoryLogFolder();

// Creates `folder` and its missing parents with mode 0700. True when it is a folder afterwards.
bool makePrivateFolder(const std::string& folder);

}  // namespace quarn
