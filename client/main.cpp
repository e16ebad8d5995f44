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

namespace {

const char kUsage[] =
    "usage: quarnweb [REQUEST]          what a web server runs for /cgi-bin/quarnweb?REQUEST\n"
    "       quarnweb state | analog N VALUE | reset N | --help\n"
    "  REQUEST   a trigger number 1 to 8 switches it on; the number followed by 0 switches it off\n"
    "  state     print the server's state document (JSON)\n"
    "  analog N VALUE, reset N   set analog output N (0 to 255), reset counter N\n"
    "  --help, -h  print this text and exit (from a shell only; a web request gets a page)\n"
    "environment: QUARN_PIPE (the server's request socket), GATEWAY_INTERFACE (set by web servers)\n";

// Run from a shell, not by a web server: a query "?--help" stays a web request with its page.
bool asksForHelp(const std::vector<std::string>& arguments)
{
    return std::getenv("GATEWAY_INTERFACE") == nullptr && std::getenv("REQUEST_METHOD") == nullptr
           && arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h");
}

}  // namespace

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
    if (asksForHelp(arguments)) {
        quarn::web::writeAll(STDOUT_FILENO, kUsage);
        return 0;
    }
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
