#pragma once
// The web client's work, kept apart from its entry so that tests and fuzzers can drive each step:
// check the query, make the one exchange with the server over the pipe, and write the page.

#include "pipe_protocol.h"
#include "request_claim.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::web {

using MessageBuffer = std::array<char, pipe::kMessageSize>;

// Results of validateQuery.
inline constexpr int32_t kQueryGood = 0;
inline constexpr int32_t kQueryBad = -1;
inline constexpr int32_t kQueryNoop = -2;

// Error page codes; a negative server reply c selects the page 2 - c.
inline constexpr int32_t kPageBadArgument = 1;
inline constexpr int32_t kPageCannotConnect = 2;

// -2 for "noop" in any case, -1 for an argument that is not a number from 1 to 80 starting with a
// digit or that does not fit the request buffer with its NUL, 0 when it has been copied there.
int32_t validateQuery(const char* argument, MessageBuffer& request);

// Sends the request text with its NUL as one message and reads one reply message, all within
// 10 seconds. Returns 0 with `received` set to the reply's length, or -1 on any failure.
int32_t callServer(const MessageBuffer& request, MessageBuffer& reply, std::size_t& received);
int32_t callServer(const std::string& socketPath, const MessageBuffer& request, MessageBuffer& reply,
                   std::size_t& received);

// Under CGI, whom the request is made for, as the web server says: kind "web", REMOTE_ADDR and
// REMOTE_USER (the user the web server authenticated; never a header). Nothing from a shell, nor
// when the web server gave neither.
std::optional<pipe::Claim> webClaim();
// The message that goes to the server: the request and its NUL, with the claim after it when
// there is one (request_claim.h); without one the bytes are exactly the request's.
std::string messageFor(const MessageBuffer& request, const std::optional<pipe::Claim>& claim);

// The pages, appended to `page` with CR LF line ends.
void writeErrorPage(int32_t code, std::string& page);
void writeOkPage(std::string_view text, std::string& page);
void writeCgiHeader(std::string& page);

// The arguments a web server derives from a CGI query string: none when the query holds an
// unencoded "=" or is empty, else its "+"-separated words, each with its %XX escapes decoded.
std::vector<std::string> argumentsFromQuery(std::string_view query);

// The program's whole output for its arguments, the CGI header first when `cgi` is set. One
// argument is a trigger number (or "noop"); the arguments "analog N V" or "reset N" make a board
// word, sent as such and answered with "OKAY " and the arguments joined by one space.
std::string respond(const std::vector<std::string>& arguments, bool cgi);

// The state request: "state" as the only argument.
bool isStateRequest(const std::vector<std::string>& arguments);

// Sends "state" and reads the one document that answers it, all within 10 seconds; false on any
// failure (no server, a hang-up, a document larger than kLargestDocument).
inline constexpr std::size_t kLargestDocument = 65536;
bool fetchState(const std::string& socketPath, std::string& document);

struct StateAnswer {
    std::string output;
    int exitCode = 0;  // 1 when the server could not be reached
};
// The document followed by a line end; under CGI as application/json, or status 503 with an
// error document when the server cannot be reached.
StateAnswer respondWithState(bool cgi);

// Whether the arguments make a request that the server would carry out as a trigger command or
// a board word ("analog N V", "reset N"); everything else is answered without changing anything.
bool switchesBoard(const std::vector<std::string>& arguments);

// Writes all of `text` to `fd`; false if the descriptor refuses it.
bool writeAll(int fd, std::string_view text);

}  // namespace quarn::web
