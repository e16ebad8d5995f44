/*
 * Converts text between UTF-8 and the UTF-16 that Windows calls take, and turns system error codes
 * into readable text. Both conversions call the API twice, first to learn the size and then to
 * fill a string of that size.
 */
#include "core/windows_text.h"

namespace quarn::windows {

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    // The explicit length keeps a terminator out of the count, so the result holds exactly the
    // converted characters.
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring result(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), result.data(),
                          size);
    return result;
}

std::string narrow(const std::wstring& text)
{
    if (text.empty())
        return {};
    // With flags 0 an unpaired surrogate becomes a replacement character instead of failing the
    // call.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string result(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                          nullptr);
    return result;
}

std::string errorText(DWORD error)
{
    char* buffer = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<char*>(&buffer), 0, nullptr);
    // Copied before LocalFree releases the system's buffer; without a message, code 5 gives "error
    // 5".
    std::string text = length > 0 && buffer ? std::string(buffer, length) : "error " + std::to_string(error);
    if (buffer)
        ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace quarn::windows
