#include "journal_log.h"

#include "platform/windows_support.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

namespace quarn::daemon {

namespace {

// INVALID_HANDLE_VALUE: standard error.
std::atomic<HANDLE> g_file{INVALID_HANDLE_VALUE};

std::string timeStamp()
{
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    return text;
}

// One write, or none: a log that is gone or full loses the line, never the server.
void writeLine(const char* level, const std::string& text) noexcept
{
    try {
        const HANDLE file = g_file.load();
        if (file != INVALID_HANDLE_VALUE) {
            const std::string line = timeStamp() + level + text + "\r\n";
            DWORD written = 0;
            ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            return;
        }
        const std::string line = level + text + "\n";
        const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
        if (error == nullptr || error == INVALID_HANDLE_VALUE)
            return;
        DWORD written = 0;
        ::WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    } catch (...) {
        // Out of memory: the line is dropped.
    }
}

}  // namespace

void logError(const std::string& text)
{
    writeLine("error: ", text);
}

void logWarning(const std::string& text)
{
    writeLine("warning: ", text);
}

void logInfo(const std::string& text)
{
    writeLine("", text);
}

bool logToFile(const std::string& file)
{
    // Appending only, so every write lands at the end whoever else appends; others may read it.
    const HANDLE handle =
        ::CreateFileW(quarn::windows::wide(file).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(handle);
        return false;
    }
    g_file = handle;
    return true;
}

}  // namespace quarn::daemon
