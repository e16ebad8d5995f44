// Where the request socket is on Linux.

#include "pipe_protocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace quarn::pipe {

namespace {
std::string environmentText(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}
}  // namespace

PipePlaces PipePlaces::current()
{
    PipePlaces places;
    places.fromEnvironment = environmentText("QUARN_PIPE");
    struct stat info{};
    // Only its owner may create the socket there: for anyone else the folder is as good as absent.
    places.systemFolderExists =
        stat(kSystemSocketFolder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
    places.runtimeFolder = environmentText("XDG_RUNTIME_DIR");
    // A relative runtime folder would depend on the working folder; such a value is ignored.
    if (places.runtimeFolder.rfind('/', 0) != 0)
        places.runtimeFolder.clear();
    return places;
}

std::string clientPipePath(const PipePlaces& places)
{
    if (!places.fromEnvironment.empty())
        return places.fromEnvironment;
    return std::string(kSystemSocketFolder) + "/" + kSocketName;
}

std::string serverPipePath(const PipePlaces& places)
{
    if (places.fromEnvironment.empty() && !places.systemFolderExists && !places.runtimeFolder.empty())
        return places.runtimeFolder + "/quarn/" + kSocketName;
    return clientPipePath(places);
}

}  // namespace quarn::pipe
