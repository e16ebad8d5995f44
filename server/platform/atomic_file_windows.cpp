// Whole-file replacement on Windows: the new content goes to a new file beside the name
// (CREATE_NEW, so nothing planted there is ever opened), which then takes the name in one step.
// An existing plain file is swapped by ReplaceFileW, which keeps its access list and attributes;
// a new name, or a link at the name (which is replaced itself, never its target), is taken by
// MoveFileExW. A file marked read-only is left alone.
#include "platform/atomic_file.h"
#include "platform/unique_suffix.h"
#include "platform/windows_support.h"

#include <windows.h>

#include <cstdint>

namespace quarn {

namespace {

SaveResult failure(const std::string& name, DWORD error)
{
    return {false, name + ": " + windows::errorText(error)};
}

std::wstring uniqueSuffix()
{
    const std::string suffix = quarn::uniqueSuffix(::GetCurrentProcessId());
    return {suffix.begin(), suffix.end()};  // letters and digits only
}

// A file beside the target that is removed again unless it took the target's name.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        close();
        if (!path_.empty())
            ::DeleteFileW(path_.c_str());
    }

    DWORD create(const std::wstring& target)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::wstring candidate = target + L"." + uniqueSuffix();
            handle_ = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle_ != INVALID_HANDLE_VALUE) {
                path_ = std::move(candidate);
                return 0;
            }
            if (const DWORD error = ::GetLastError(); error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
                return error;
        }
        return ERROR_FILE_EXISTS;
    }

    DWORD write(std::string_view text, SyncToDisk sync)
    {
        while (!text.empty()) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
            DWORD written = 0;
            if (!::WriteFile(handle_, text.data(), chunk, &written, nullptr))
                return ::GetLastError();
            if (written == 0)
                return ERROR_WRITE_FAULT;
            text.remove_prefix(written);
        }
        if (sync == SyncToDisk::Yes && !::FlushFileBuffers(handle_))
            return ::GetLastError();
        return 0;
    }

    void close()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    const std::wstring& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::wstring path_;
};

SaveResult replace(const std::wstring& target, std::string_view text, SyncToDisk sync)
{
    const std::string name = windows::narrow(target);
    if (target.empty() || target.find(L'\0') != std::wstring::npos)
        return failure(name, ERROR_INVALID_NAME);

    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    bool plainFile = false;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            return failure(name, error);
    } else if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            return failure(name, ERROR_DIRECTORY);
        if (attributes & FILE_ATTRIBUTE_READONLY)
            return failure(name, ERROR_ACCESS_DENIED);
        plainFile = true;
    }

    TemporaryFile temp;
    if (const DWORD error = temp.create(target))
        return failure(name, error);
    if (const DWORD error = temp.write(text, sync))
        return failure(name, error);
    temp.close();
    const DWORD through = sync == SyncToDisk::Yes ? MOVEFILE_WRITE_THROUGH : 0;
    if (plainFile &&
        ::ReplaceFileW(target.c_str(), temp.path().c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                       nullptr)) {
        temp.keep();
        return {true, {}};
    }
    if (!::MoveFileExW(temp.path().c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | through))
        return failure(name, ::GetLastError());
    temp.keep();
    return {true, {}};
}

}  // namespace

SaveResult replaceFileAtomically(const std::filesystem::path& file, std::string_view text, SyncToDisk sync) noexcept
{
    try {
        return replace(file.native(), text, sync);
    } catch (...) {
        try {
            return failure(windows::narrow(file.native()), ERROR_NOT_ENOUGH_MEMORY);
        } catch (...) {
            return {};
        }
    }
}

}  // namespace quarn
