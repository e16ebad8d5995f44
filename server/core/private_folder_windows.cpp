// Private folders on Windows: %LOCALAPPDATA%\quarn, created with an access list of its own that
// only the server's account, SYSTEM and the administrators can use (nothing inherited).
#include "core/private_folder.h"
#include "core/windows_text.h"

#include <windows.h>
#include <sddl.h>

#include <cctype>
#include <cstdlib>
#include <memory>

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

struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// The account this process runs as, e.g. "S-1-5-18" for SYSTEM; "" when it cannot be read.
std::wstring ownAccount()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::wstring result;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<unsigned char[]>(size ? size : 1);
    if (size && ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        wchar_t* text = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
            result = text;
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return result;
}

// Full control for this process's account, SYSTEM and the administrators; the protected list
// takes nothing from the folder above, so nobody else can plant a file or a link there.
std::unique_ptr<void, LocalFreeDeleter> privateDescriptor()
{
    const std::wstring account = ownAccount();
    if (account.empty())
        return nullptr;
    const std::wstring text = L"D:P(A;OICI;FA;;;" + account + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return std::unique_ptr<void, LocalFreeDeleter>(descriptor);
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
    const auto descriptor = privateDescriptor();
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
