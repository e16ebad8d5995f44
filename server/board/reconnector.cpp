#include "board/reconnector.h"

#include "board/crash_switch_off.h"

#include "platform/threads.h"

namespace qnsrv {

BoardReconnector::BoardReconnector(std::mutex& mutCard, std::chrono::milliseconds retryPeriod)
    : mutCard_(mutCard), retryPeriod_(retryPeriod)
{
}

BoardReconnector::~BoardReconnector()
{
    stop();
}

void BoardReconnector::start()
{
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        return;
    stopping_ = false;
    if (const BoardDevice* board = g_card.handle)
        changes_.opened(g_card.address, board->describe());
    thread_ = std::thread([this] { run(); });
    qn::watchExchanges(this);
}

void BoardReconnector::stop()
{
    qn::unwatchExchanges(this);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void BoardReconnector::exchangeFailed()
{
    if (presence_)
        presence_(false);
    {
        std::lock_guard lock(mutex_);
        lost_ = true;
    }
    wake_.notify_all();
}

void BoardReconnector::run()
{
    quarn::setCurrentThreadName("Reconnect");
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return lost_ || stopping_; });
            if (stopping_)
                return;
            lost_ = false;
        }
        closeFailedBoard();
        changes_.lost();
        while (!reopen()) {
            if (!pause())
                return;
        }
        ++reconnections_;
    }
}

// Until the board is back the handle stays empty, so exchanges fail at once instead of waiting on
// a device that is gone.
void BoardReconnector::closeFailedBoard()
{
    std::lock_guard card(mutCard_);
    qn::QN_Close();
}

bool BoardReconnector::reopen()
{
    // Opening may wait for the device; no lock is held meanwhile, so requests are answered.
    std::string problem;
    BoardDevice* board = qn::QN_Open(g_card.address, problem);
    if (!board) {
        changes_.notOpened(g_card.address, problem);
        return false;
    }
    std::string where = board->describe();
    {
        std::lock_guard card(mutCard_);
        g_card.handle = board;
        armCrashSwitchOff(board, qn::allOffReport());
        // A board back from a reset has lost what start-up told it: the counters' debounce
        // settings, and the output image the server holds now (every output is off on it).
        const bool taken = qn::QN_Write(1) == 0 && qn::QN_Write(2) == 0 && qn::QN_Write(5) == 0;
        if (!taken)
            qn::QN_Close();
        {
            // Exchanges tried while no board was open failed on the board that left, not on this
            // one: no exchange reaches the new board before this, as each holds the card's lock.
            std::lock_guard lock(mutex_);
            lost_ = false;
        }
        if (!taken)
            return false;
        if (presence_)
            presence_(true);
    }
    // Logged without the card lock: a slow log must not hold up the board.
    changes_.opened(g_card.address, where);
    return true;
}

bool BoardReconnector::pause()
{
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, retryPeriod_, [this] { return stopping_; });
}

}  // namespace qnsrv
