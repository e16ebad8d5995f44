#pragma once
// The web client's one exchange with the server: connect to the request pipe, check that the
// server is at the other end, send one message, read one message. Each system has its side:
// a SOCK_SEQPACKET Unix socket on Linux, the named pipe in message read mode on Windows.

#include <chrono>
#include <cstddef>
#include <string>

namespace quarn::web {

using ExchangeClock = std::chrono::steady_clock;

// How long connecting may wait for a busy server (a full backlog; every pipe instance taken).
inline constexpr std::chrono::milliseconds kBusyWait{1000};

// Sends `length` bytes of `request` as one message and reads one reply message of at most
// `size` bytes into `reply`, all before `deadline`. False on any failure: no server, a server
// that is not the expected one, a longer reply, a hang-up, or the deadline.
bool exchangeMessages(const std::string& pipePath, const char* request, std::size_t length, char* reply,
                      std::size_t size, std::size_t& received, ExchangeClock::time_point deadline);

}  // namespace quarn::web
