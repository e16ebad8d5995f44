#pragma once
// Reaches boards simulated by the k8055sim program: board <address> is the SOCK_SEQPACKET socket
// DIR/board<address> on Linux, the message-mode named pipe DIR\board<address> on Windows (DIR
// under \\.\pipe\). A 9-byte message is an output report; the 1-byte message "R" asks for one
// input report, answered with 9 bytes.

#include "board/card.h"

#include <chrono>
#include <memory>
#include <string>

namespace qnsrv {

class SimSocketTransport : public BoardTransport {
public:
    // `proofTimeout` bounds the connect and the one exchange that proves a new connection;
    // `answerTimeout` bounds each later read and write, so that a stuck simulator cannot hold
    // the caller (and the card lock) for ever. Zero means no limit.
    explicit SimSocketTransport(std::string dir,
                                std::chrono::milliseconds proofTimeout = std::chrono::seconds(2),
                                std::chrono::milliseconds answerTimeout = std::chrono::seconds(10));

    // Null when there is no socket, nobody listens, or the simulator closes the connection
    // because the board is taken or unplugged.
    std::unique_ptr<BoardDevice> open(int address) override;
    // The simulator answers a connection to a board that another client holds with the one-byte
    // message "B" before it closes it; an unplugged board closes it without a word.
    bool heldByAnother(int address) override;

    // DIR/board<address>; on Windows DIR\board<address>, with \\.\pipe\ put before a DIR that
    // does not start with it.
    static std::string socketPath(const std::string& dir, int address);

private:
    std::string dir_;
    std::chrono::milliseconds proofTimeout_;
    std::chrono::milliseconds answerTimeout_;
};

}  // namespace qnsrv
