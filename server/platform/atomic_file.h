#pragma once
// Whole-file replacement that readers and crashes can never catch half done: the new content goes
// to a temporary file beside the name, which then takes the name in one step (renamed onto it, or,
// unsynced, swapped with the old file, which is then removed). A reader that keeps the old file
// open keeps reading the old content; it sees the new one when it reopens.

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn {

struct SaveResult {
    bool ok = false;
    std::string error;  // human-readable reason when !ok, e.g. "quarn.ini: Permission denied"
};

enum class SyncToDisk {
    No,   // readers still never see a partial file; a power loss may lose the newest content
    Yes,  // the new content and the rename reach the disk before the call returns
};

// Replaces `file` with `text`. The folder must exist; it is never created. An existing file
// that is not writable, or that is marked read-only (no write permission bit for anyone, which
// even root respects here), is left alone and the call fails. The new file keeps the old file's
// permissions (and, where allowed, its owner); a new file gets 0644 less the umask. No symbolic
// link is ever followed: a link at `file` is itself replaced by the new file and its target stays
// untouched. In a sticky folder a name that belongs to another user cannot be replaced, and the
// call fails. On failure the old file is unchanged and no temporary file remains. Throws nothing.
SaveResult replaceFileAtomically(const std::filesystem::path& file, std::string_view text,
                                 SyncToDisk sync) noexcept;

}  // namespace quarn
