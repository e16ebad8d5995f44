#pragma once
// Acting as another user, the way an attacker on the same machine would: a child process that has
// dropped to that user's ids (tests run as root) runs one action and reports its result.

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testsupport {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// The action's result (0 to 125) from a child running as `uid` with `gid` as its group and only
// supplementary group; -1 when the ids could not be dropped or the child died.
inline int runAsUser(uid_t uid, gid_t gid, const std::function<int()>& action)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        ::_exit(action());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 126)
        return -1;
    return WEXITSTATUS(status);
}

inline int runAsNobody(const std::function<int()>& action)
{
    return runAsUser(kNobody, kNogroup, action);
}

// A folder that every user may write to and only the owner of a name may remove or replace it
// in, like /tmp: mode 1777.
inline bool makeStickyPublicFolder(const std::string& path)
{
    return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), 01777) == 0;
}

// Folders above a test's folder must be passable for the dropped user.
inline void letOthersPass(const std::string& path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0)
        ::chmod(path.c_str(), (info.st_mode & 07777) | 0011);
}

}  // namespace testsupport
