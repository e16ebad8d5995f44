#pragma once
// What a client may add to its request: whom it acts for. After the request's NUL, in the same
// message, the word "by", the client's kind (a word of lowercase letters: "web", "hub"), the
// address it serves (a web client's address, "-" for none) and a name (the web user), each after
// one space, then a NUL:
//
//   "3\0by web 192.0.2.1 alice\0"      "analog 1 128\0by hub - quarn-mqtt\0"
//
// Kind, address and name after it are optional. A server that does not know claims reads the
// request up to its NUL as before; a client that sends none is served exactly as before. A
// message that carries a claim may be longer than kMessageSize, up to kClaimedMessageSize, while
// the request before its NUL still fits kMessageSize. The server records a claim only as said
// by the connection's own user: the client's word is never taken for who it is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::pipe {

inline constexpr std::string_view kClaimWord = "by";
inline constexpr std::size_t kClaimedMessageSize = 256;
inline constexpr std::size_t kMostKindBytes = 16;
inline constexpr std::size_t kMostAddressBytes = 64;

struct Claim {
    std::string kind;     // "web", "hub": lowercase letters, at most kMostKindBytes
    std::string address;  // empty for none; no spaces, at most kMostAddressBytes
    std::string name;     // empty for none; any bytes but NUL (the server makes them safe)
    friend bool operator==(const Claim&, const Claim&) = default;
};

// The claim after the request's first NUL in a message of `length` bytes; nothing when there is
// none, or when what follows the NUL is not a well-formed claim (a client that pads its request
// with zeros or anything else makes no claim).
std::optional<Claim> parseClaim(const char* message, std::size_t length);

// True when the message may be served: at most kMessageSize bytes as always, or up to
// kClaimedMessageSize with its request's NUL within kMessageSize and a claim after it.
bool messageFits(const char* message, std::size_t length);

// The whole message: `request`, its NUL, then the claim and its NUL. An address that is empty,
// too long or holds a space or NUL is sent as "-"; the name loses its NULs and is cut (never in
// the middle of a UTF-8 sequence) so that the message fits kClaimedMessageSize. `request` must
// fit kMessageSize with its NUL.
std::string claimedMessage(std::string_view request, const Claim& claim);

}  // namespace quarn::pipe
