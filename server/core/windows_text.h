#pragma once
// Windows' wide-character paths and system messages for the Windows sides of the core.

#include <windows.h>

#include <string>

namespace quarn::windows {

// UTF-8 to UTF-16; "" when the text is not valid UTF-8.
std::wstring wide(const std::string& text);
// UTF-16 to UTF-8.
std::string narrow(const std::wstring& text);
// The system's text for an error code, without its line break, e.g. "Access is denied."
std::string errorText(DWORD error);

}  // namespace quarn::windows
