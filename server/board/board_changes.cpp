/*
 * Turns the outcomes of opening a board and exchanging reports with it into log lines, through a
 * small state machine behind one mutex. A new outcome is compared with the stored state, gives a
 * line when it is a change, and then becomes the stored state. A failed exchange is silent by
 * itself: it only turns Connected into Lost, which decides the line that the next open attempt
 * gives.
 */
#include "board/board_changes.h"

namespace qnsrv {

namespace {

std::string board(int address)
{
    return "K8055 board at address " + std::to_string(address);
}

std::string within(const std::string& where)
{
    return where.empty() ? std::string() : " (" + where + ")";
}

}  // namespace

void BoardChanges::setReport(Report report)
{
    std::lock_guard lock(mutex_);
    report_ = std::move(report);
}

// Runs with mutex_ held by the caller, so the report function must not call back into this object:
// the mutex is not recursive.
void BoardChanges::say(Level level, const std::string& line)
{
    if (report_)
        report_(level, line);
}

void BoardChanges::opened(int address, const std::string& where)
{
    std::lock_guard lock(mutex_);
    switch (state_) {
    case State::Connected:
        return;
    case State::Unknown:
        break;
    case State::Lost:
        say(Level::Warning, board(address) + " stopped answering and was opened again" + within(where));
        break;
    case State::Absent:
    case State::Unusable:
        // A board that was missing since start-up has not been opened yet, so it gets the "found"
        // line below instead of "back".
        if (everOpened_)
            say(Level::Info, board(address) + " back" + within(where));
        break;
    }
    if (!everOpened_)
        say(Level::Info, "K8055 board found at address " + std::to_string(address) + within(where));
    everOpened_ = true;
    state_ = State::Connected;
    problem_.clear();
}

void BoardChanges::lost()
{
    std::lock_guard lock(mutex_);
    if (state_ == State::Connected)
        state_ = State::Lost;
}

void BoardChanges::notOpened(int address, const std::string& problem)
{
    std::lock_guard lock(mutex_);
    if (!problem.empty()) {
        // Only the same text repeated is silent; a new reason gives a new line.
        if (state_ == State::Unusable && problem == problem_)
            return;
        say(Level::Warning, board(address) + " present but cannot be opened: " + problem);
        state_ = State::Unusable;
        problem_ = problem;
        return;
    }
    switch (state_) {
    case State::Absent:
        return;
    case State::Unknown:
        say(Level::Warning, "no K8055 board at address " + std::to_string(address) + "; waiting for it");
        break;
    case State::Connected:
    case State::Lost:
    case State::Unusable:
        say(Level::Warning, board(address) + " unplugged");
        break;
    }
    state_ = State::Absent;
    problem_.clear();
}

}  // namespace qnsrv
