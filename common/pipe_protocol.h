#pragma once
// The request pipe between quarnweb (or any local program) and the server: a Unix domain socket
// of type SOCK_SEQPACKET on Linux, the named pipe \\.\pipe\pipeTank in message mode on Windows;
// one request and one reply per connection, each one message of at most 64 bytes: decimal text
// followed by a NUL.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn::pipe {

inline constexpr std::size_t kMessageSize = 64;

inline constexpr char kSystemSocketFolder[] = "/run/quarn";
inline constexpr char kSocketName[] = "pipeTank";
inline constexpr char kWindowsPipeName[] = R"(\\.\pipe\pipeTank)";

// What the socket path is chosen from; current() reads the environment and the file system.
// On Windows only $QUARN_PIPE counts: the pipe is \\.\pipe\pipeTank unless it names another.
struct PipePlaces {
    std::string fromEnvironment;      // $QUARN_PIPE, empty when unset
    bool systemFolderExists = false;  // the folder /run/quarn, and it belongs to this user
    std::string runtimeFolder;        // $XDG_RUNTIME_DIR, empty when unset or not absolute
    static PipePlaces current();
};

// quarnweb's socket path: $QUARN_PIPE if set, else /run/quarn/pipeTank.
std::string clientPipePath(const PipePlaces& places = PipePlaces::current());

// The server's: the client's, except that a server in a session without /run/quarn of its own
// (missing, or another user's) uses $XDG_RUNTIME_DIR/quarn/pipeTank, a folder no other user can
// enter.
std::string serverPipePath(const PipePlaces& places = PipePlaces::current());

// Reads a number the way atoi does (optional leading white space, optional sign, digits up to
// the first non-digit; no digits gives 0), over at most `length` bytes and stopping at a NUL.
// A digit string beyond the int32 range gives -1, which is never a command.
int32_t parseNumber(const char* text, std::size_t length);

// Writes `code` as "%d" followed by a NUL into `buffer` (at least 12 bytes); returns the number
// of bytes to send, the NUL included.
std::size_t formatReply(int32_t code, char* buffer, std::size_t size);

}  // namespace quarn::pipe
