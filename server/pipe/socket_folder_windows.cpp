#include "pipe/socket_folder.h"

// A named pipe lives in the system's pipe namespace, not in a folder: there is no folder to
// create or check, and the pipe's own access list (pipe_access.h) says who may use it.

namespace quarn {

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of("\\/");
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string socketFolderProblem(const std::string&)
{
    return {};
}

SocketPlace prepareSocketPlace(const pipe::PipePlaces& places)
{
    SocketPlace place;
    place.path = pipe::serverPipePath(places);
    return place;
}

}  // namespace quarn
