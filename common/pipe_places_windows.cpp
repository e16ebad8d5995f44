// Where the request pipe is on Windows: a named pipe, the same for the server and its clients.

#include "pipe_protocol.h"

#include <cstdlib>

namespace quarn::pipe {

PipePlaces PipePlaces::current()
{
    PipePlaces places;
    const char* named = std::getenv("QUARN_PIPE");
    places.fromEnvironment = named ? named : "";
    return places;
}

std::string clientPipePath(const PipePlaces& places)
{
    return places.fromEnvironment.empty() ? std::string(kWindowsPipeName) : places.fromEnvironment;
}

std::string serverPipePath(const PipePlaces& places)
{
    return clientPipePath(places);
}

}  // namespace quarn::pipe
