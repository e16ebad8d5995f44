/*
 * Decides from a pipe's owner whether a client accepts the server behind it. Accounts are compared
 * as SID text, so equality of strings is equality of accounts. peerIsServer reads the owner, then
 * tries the system accounts, this process's account and last the one named in the environment,
 * which accountSid turns into a SID. The text helpers report failure as an empty string, which is
 * tested for or cannot match.
 */
#include "peer_check.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <cstdlib>

namespace quarn::pipe {

namespace {

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    // The first call only measures and the second fills. Malformed UTF-8 gives size 0 and so an
    // empty result, not a name with replaced characters.
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(size > 0 ? size : 0, L'\0');
    if (size > 0)
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

std::string narrow(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(size > 0 ? size : 0, '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
    return result;
}

std::wstring sidText(PSID sid)
{
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text))
        return {};
    // The system allocated the text, so it is copied before LocalFree.
    std::wstring result = text;
    ::LocalFree(text);
    return result;
}

bool refuse(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
    return false;
}

// Accounts that only the system itself runs as.
bool isSystemAccount(const std::wstring& sid)
{
    // The hyphen that ends the prefix keeps a longer number, such as S-1-5-800-1, from matching.
    return sid == L"S-1-5-18" || sid == L"S-1-5-19" || sid == L"S-1-5-20" || sid == L"S-1-5-32-544" ||
           sid.rfind(L"S-1-5-80-", 0) == 0;
}

}  // namespace

bool accountSid(const std::string& nameOrSid, std::wstring& sid, std::string& why)
{
    const std::wstring name = wide(nameOrSid);
    PSID parsed = nullptr;
    // Text that starts like a SID but does not parse goes on to the lookup by name.
    if (name.rfind(L"S-1-", 0) == 0 && ::ConvertStringSidToSidW(name.c_str(), &parsed)) {
        sid = sidText(parsed);
        ::LocalFree(parsed);
        return !sid.empty();
    }
    std::array<unsigned char, SECURITY_MAX_SID_SIZE> buffer{};
    DWORD size = buffer.size();
    std::array<wchar_t, 256> domain{};
    DWORD domainSize = domain.size();
    SID_NAME_USE use;
    if (name.empty() ||
        !::LookupAccountNameW(nullptr, name.c_str(), buffer.data(), &size, domain.data(), &domainSize, &use)) {
        why = "no local group or account is named \"" + nameOrSid + "\"";
        return false;
    }
    sid = sidText(buffer.data());
    return !sid.empty();
}

std::wstring processAccount()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    // TokenUser fills in a struct whose Sid pointer leads into this same buffer, so the text is
    // made while the buffer lives.
    std::array<unsigned char, 256> buffer{};
    DWORD size = 0;
    std::wstring account;
    if (::GetTokenInformation(token, TokenUser, buffer.data(), buffer.size(), &size))
        account = sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    ::CloseHandle(token);
    return account;
}

bool peerIsServer(void* pipe, std::string* why)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(static_cast<HANDLE>(pipe), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return refuse(why, "the pipe's owner cannot be read");
    // The owner points into the descriptor, so its text must be taken before the descriptor is
    // freed.
    const std::wstring ownerSid = owner ? sidText(owner) : std::wstring();
    ::LocalFree(descriptor);
    if (ownerSid.empty())
        return refuse(why, "the pipe has no owner");
    // If processAccount fails, its empty result cannot match, since ownerSid is not empty here.
    if (isSystemAccount(ownerSid) || ownerSid == processAccount())
        return true;
    // A name that cannot be resolved only fails to match; the reason given below is still the
    // pipe's real owner.
    if (const char* named = std::getenv(kPipeServerVariable); named && *named) {
        std::wstring expected;
        std::string problem;
        if (accountSid(named, expected, problem) && expected == ownerSid)
            return true;
    }
    return refuse(why, "the pipe belongs to " + narrow(ownerSid) + ", which is not the server's account");
}

}  // namespace quarn::pipe
