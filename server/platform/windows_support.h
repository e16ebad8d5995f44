#pragma once
// Windows' wide-character paths, system messages and private access lists for the Windows
// sides of the core.

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>

namespace quarn::windows {

// UTF-8 to UTF-16; "" when the text is not valid UTF-8.
std::wstring wide(const std::string& text);
// UTF-16 to UTF-8.
std::string narrow(const std::wstring& text);
// The system's text for an error code, without its line break, e.g. "Access is denied."
std::string errorText(DWORD error);

struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// The account this process runs as, e.g. "S-1-5-18" for SYSTEM; "" when it cannot be read.
std::wstring ownAccount();
// Full control for this process's account, SYSTEM and the administrators, and for nobody else;
// nothing inherited from a folder above. Null when it cannot be built.
SecurityDescriptor privateSecurityDescriptor();

// FlushFileBuffers on a pipe end: waits until the other end has read everything written to it
// (a message-mode pipe may drop what is unread when the writer closes at once), but no longer
// than `limit`, after which the wait is cancelled.
void flushPipe(HANDLE pipe, std::chrono::milliseconds limit);

}  // namespace quarn::windows
