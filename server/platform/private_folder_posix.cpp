/*
 * Picks a default folder from the environment and creates folders along a path. factoryLogFolder
 * only works out a name and creates nothing; makePrivateFolder then takes such a path and builds
 * it from the top down.
 */
#include "platform/private_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quarn {

namespace {

// An absolute folder from the environment, or "": a relative one would follow the working folder.
std::string absoluteFromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return {};
    return value;
}

std::string homeFolder()
{
    std::string home = absoluteFromEnvironment("HOME");
    // An empty or relative HOME falls back to the user database as well, not just an unset one.
    if (home.empty()) {
        if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
            home = entry->pw_dir;
    }
    return home;
}

bool isFolder(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string factoryLogFolder()
{
    std::string service = absoluteFromEnvironment("RUNTIME_DIRECTORY");
    if (!service.empty())
        return service.substr(0, service.find(':'));  // systemd lists several folders with ':'
    if (const std::string session = absoluteFromEnvironment("XDG_RUNTIME_DIR"); !session.empty())
        return session + "/quarn";
    if (const std::string home = homeFolder(); !home.empty())
        return home + "/.local/state/quarn";
    return {};
}

bool makePrivateFolder(const std::string& folder)
{
    if (folder.empty())
        return false;
    if (isFolder(folder))
        return true;
    // The search starts at 1 to skip the root slash: /a/b/c makes /a and /a/b here, and the last
    // folder after the loop.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        const std::string parent = folder.substr(0, slash);
        // EEXIST is normal for parents already there, which keep their mode.
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // EEXIST also comes from a plain file at that name, so the result is checked once more.
    return isFolder(folder);
}

}  // namespace quarn
