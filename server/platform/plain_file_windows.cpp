/*
 * Opens files as Win32 handles and judges them by the attributes of the open handle. Both readers
 * go through openForReading and differ in the flags: openPlainFile passes none and wraps the
 * handle in a descriptor and then a stream, while readUnlessLink opens a link itself so that it
 * can recognise it, and reads from the handle directly.
 */
#include "platform/plain_file.h"
#include "platform/windows_support.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

namespace quarn {

namespace {

// Opens the name itself (a link at it is not followed) for reading; others may read, write and
// rename it meanwhile, as on Linux.
HANDLE openForReading(const std::filesystem::path& file, DWORD flags)
{
    return ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

// Pipes and consoles fail the type test, folders and reparse points the attribute test; a failed
// query also counts as not plain.
bool isPlainFile(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) &&
           !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// A missing parent folder gives ERROR_PATH_NOT_FOUND and counts as missing too.
bool isMissing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

std::FILE* openPlainFile(const std::filesystem::path& file, std::string& problem, bool& missing)
{
    const HANDLE handle = openForReading(file, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        problem = windows::errorText(error);
        missing = isMissing(error);
        return nullptr;
    }
    if (!isPlainFile(handle)) {
        ::CloseHandle(handle);
        problem = "not a regular file";
        return nullptr;
    }
    // From here the descriptor owns the handle, and after _fdopen the stream owns the descriptor,
    // so each failure path closes only the current owner.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        problem = "too many open files";
        return nullptr;
    }
    std::FILE* opened = ::_fdopen(fd, "rb");
    if (!opened) {
        ::_close(fd);
        problem = "too many open files";
    }
    return opened;
}

WholeFile readUnlessLink(const std::filesystem::path& file, std::string& content, std::string& problem)
{
    const HANDLE handle = openForReading(file, FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (isMissing(error))
            return WholeFile::NotThere;
        problem = windows::errorText(error);
        return WholeFile::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(handle);
        return WholeFile::NotThere;
    }
    char buffer[4096];
    DWORD got = 0;
    BOOL ok = TRUE;
    // End of file is a successful read of 0 bytes: a file of 10000 bytes arrives as 4096, 4096 and
    // 1808, then 0.
    while ((ok = ::ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) && got > 0)
        content.append(buffer, got);
    // Fetched before CloseHandle, which may replace the last error.
    const DWORD error = ok ? 0 : ::GetLastError();
    ::CloseHandle(handle);
    if (error != 0) {
        problem = windows::errorText(error);
        return WholeFile::Failed;
    }
    return WholeFile::Read;
}

}  // namespace quarn
