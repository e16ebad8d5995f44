// quarnweb: the CGI program that passes one trigger number from a URL to the board server and
// answers with a small HTML page. It always ends with exit code 0.

#include "web_query.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv)
{
    // A web server that stops reading must not end the program with a signal.
    std::signal(SIGPIPE, SIG_IGN);
    const bool cgi = std::getenv("GATEWAY_INTERFACE") != nullptr;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Web servers that do not pass the query on the command line still set QUERY_STRING.
    if (arguments.empty() && cgi) {
        const char* query = std::getenv("QUERY_STRING");
        arguments = quarn::web::argumentsFromQuery(query ? query : "");
    }
    quarn::web::writeAll(STDOUT_FILENO, quarn::web::respond(arguments, cgi));
    return 0;
}
