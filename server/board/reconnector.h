#pragma once
// Brings a board back after a failed exchange, as a relay board drops off USB when an inductive
// load switches: the failed board is closed, the same address is opened again at most once per
// retry period without any lock held while it tries, and the board that answers is sent the
// current output image (digital and analog outputs) at once. Exchanges made meanwhile fail fast.

#include "board/board_changes.h"
#include "board/card.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qnsrv {

class BoardReconnector : public ExchangeWatcher {
public:
    static constexpr std::chrono::milliseconds kRetryPeriod{500};

    // `mutCard` is the lock that guards the card record and every exchange.
    explicit BoardReconnector(std::mutex& mutCard, std::chrono::milliseconds retryPeriod = kRetryPeriod);
    ~BoardReconnector() override;
    BoardReconnector(const BoardReconnector&) = delete;
    BoardReconnector& operator=(const BoardReconnector&) = delete;

    // Starts watching the board in g_card (its address as g_card.address holds it).
    void start();
    // Stops watching and waits for a reopen in progress to give up.
    void stop();

    void exchangeFailed() override;
    // Where the board's changes are logged, one line each (found at start(), unplugged, back,
    // present but cannot be opened). Set before start().
    void setChangeReport(BoardChanges::Report report) { changes_.setReport(std::move(report)); }
    // How often the board has come back.
    int reconnections() const { return reconnections_; }

private:
    void run();
    void closeFailedBoard();
    bool reopen();
    // Waits until the retry period has passed; false once stop() was called.
    bool pause();

    std::mutex& mutCard_;
    const std::chrono::milliseconds retryPeriod_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool lost_ = false;
    bool stopping_ = false;
    std::atomic<int> reconnections_{0};
    BoardChanges changes_;
    std::thread thread_;
};

}  // namespace qnsrv
