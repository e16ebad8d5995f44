// Private folders on Windows: %LOCALAPPDATA%\quarn, created with an access list of its own that
// only the server's account, SYSTEM and the administrators can use (nothing inherited).
#include "platform/private_folder.h"
#include "platform/windows_support.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>

namespace quarn {

namespace {

// Absolute means a drive (C:\...) or a share (\\server\...): a relative one would follow the
// working folder.
bool isAbsolute(const std::string& path)
{
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        (path[2] == '\\' || path[2] == '/'))
        return true;
    return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

std::string absoluteFromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !isAbsolute(value))
        return {};
    return value;
}

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

// A real folder: a junction or a symbolic link in its place is not one.
bool isFolder(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool makeOne(const std::wstring& folder, SECURITY_ATTRIBUTES* attributes)
{
    return ::CreateDirectoryW(folder.c_str(), attributes) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

std::string factoryLogFolder()
{
    if (const std::string local = absoluteFromEnvironment("LOCALAPPDATA"); !local.empty())
        return local + "\\quarn";
    if (const std::string profile = absoluteFromEnvironment("USERPROFILE"); !profile.empty())
        return profile + "\\AppData\\Local\\quarn";
    return {};
}

bool makePrivateFolder(const std::string& folder)
{
    if (folder.empty())
        return false;
    const std::wstring path = windows::wide(folder);
    if (path.empty())
        return false;
    if (isFolder(path))
        return true;
    const auto descriptor = windows::privateSecurityDescriptor();
    if (!descriptor)
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // Parents after the drive or share part; those that exist keep their own access lists.
    size_t start = isSeparator(folder[0]) ? folder.find_first_of("\\/", 2) : 3;
    if (start != std::string::npos && isSeparator(folder[0]))
        start = folder.find_first_of("\\/", start + 1);
    for (size_t at = start == std::string::npos ? std::string::npos : folder.find_first_of("\\/", start + 1);
         at != std::string::npos; at = folder.find_first_of("\\/", at + 1)) {
        if (!makeOne(windows::wide(folder.substr(0, at)), &attributes))
            return false;
    }
    if (!makeOne(path, &attributes))
        return false;
    return isFolder(path);
}

}  // namespace quarn
