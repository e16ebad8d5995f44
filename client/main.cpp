// quarnweb: the CGI program that passes one trigger number, analog output value or counter reset
// from a URL to the board server and answers with a small HTML page, or prints the server's state
// document for "state". It ends with exit code 0, but 1 when the state could not be fetched.

#include "request_guard.h"
#include "web_query.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    // The pages are written byte for byte: text mode would turn each "\n" into "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    // A web server that stops reading must not end the program with a signal.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const bool cgi = std::getenv("GATEWAY_INTERFACE") != nullptr;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Web servers that do not pass the query on the command line still set QUERY_STRING.
    if (arguments.empty() && cgi) {
        const char* query = std::getenv("QUERY_STRING");
        arguments = quarn::web::argumentsFromQuery(query ? query : "");
    }
    // Only web requests need proof of where they come from; a shell's user is trusted as such.
    if (cgi) {
        const quarn::web::Verdict verdict
            = quarn::web::judge(quarn::web::requestFactsFromEnvironment(),
                                quarn::web::guardSettingsFromEnvironment(),
                                quarn::web::switchesBoard(arguments));
        if (verdict != quarn::web::Verdict::Serve) {
            quarn::web::writeAll(STDOUT_FILENO, quarn::web::refusalPage(verdict));
            return 0;
        }
    }
    if (quarn::web::isStateRequest(arguments)) {
        const quarn::web::StateAnswer answer = quarn::web::respondWithState(cgi);
        quarn::web::writeAll(STDOUT_FILENO, answer.output);
        if (answer.exitCode != 0 && !cgi)
            quarn::web::writeAll(STDERR_FILENO, "quarnweb: CAN NOT CONNECT TO SERVER\n");
        return cgi ? 0 : answer.exitCode;
    }
    quarn::web::writeAll(STDOUT_FILENO, quarn::web::respond(arguments, cgi));
    return 0;
}
