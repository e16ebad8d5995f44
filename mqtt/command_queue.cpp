/*
 * Runs a bounded queue with one worker thread between the broker's callbacks and the server. add()
 * stamps a deadline and queues the entry; run() takes the oldest, lets answerTo() do the exchange
 * and passes both documents to answer_. The mutex guards the queue and the stop flag but is
 * released during the exchange and the answer, so add() does not wait for either.
 */
#include "command_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace quarn::mqtt {

// The thread is the last member, so run() starts once the mutex, queue and descriptor exist.
CommandQueue::CommandQueue(Exchange exchange, Answer answer, std::chrono::milliseconds limit, std::size_t capacity)
    : exchange_(std::move(exchange)), answer_(std::move(answer)), limit_(limit), capacity_(capacity),
      cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); })
{
}

// The worker is joined before the descriptor is closed, so an exchange does not wait on a closed
// or reused number.
CommandQueue::~CommandQueue()
{
    stop();
    if (cancelFd_ >= 0)
        ::close(cancelFd_);
}

void CommandQueue::add(Command command, bool retained)
{
    // The deadline counts from arrival, so time spent waiting in the queue uses it up.
    Entry entry{std::move(command), retained, Clock::now() + limit_};
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        if (waiting_.size() < capacity_) {
            waiting_.push_back(entry);
            changed_.notify_all();
            return;
        }
    }
    // Runs on the caller's thread with the mutex already released.
    answer_(busyDocument(entry.command.request),
            outcomeDocument(Outcome::TooManyCommands, entry.command.request, std::nullopt, entry.command.source));
}

void CommandQueue::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
        changed_.notify_all();
    }
    if (cancelFd_ >= 0) {
        const uint64_t one = 1;
        // Nothing here reads the eventfd back, so it stays readable and also cancels an exchange
        // that starts just after this.
        [[maybe_unused]] const ssize_t written = ::write(cancelFd_, &one, sizeof(one));
    }
    // A thread cannot join itself, so a stop() called from within answer_ skips the join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

CommandQueue::Answered CommandQueue::answerTo(const Entry& entry)
{
    const Command& command = entry.command;
    if (entry.retained)
        return {retainedDocument(), outcomeDocument(Outcome::RetainedCommand, "null", -1, command.source)};
    if (command.word.empty())
        return {rejectedDocument(), outcomeDocument(Outcome::NotACommand, "null", -1, command.source)};
    const Answered unreachable{unreachableDocument(command.request),
                               outcomeDocument(Outcome::ServerUnreachable, command.request, std::nullopt, command.source)};
    // Its client's time is (nearly) over: sent now, it would be given up before any answer.
    if (Clock::now() + limit_ / 10 >= entry.deadline)
        return unreachable;
    // No code means that the deadline passed or the exchange was cancelled; run() drops the answer
    // in the second case.
    if (const std::optional<int32_t> code = exchange_(command.word, entry.deadline, cancelFd_))
        return {resultDocument(command.request, *code), outcomeDocument(outcomeOf(*code), command.request, *code, command.source)};
    return unreachable;
}

void CommandQueue::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_)
            return;
        const Entry entry = waiting_.front();
        waiting_.pop_front();
        lock.unlock();
        const Answered answered = answerTo(entry);
        lock.lock();
        // A command given up at the close gets no answer that would claim the server is away.
        if (stopping_)
            return;
        lock.unlock();
        answer_(answered.result, answered.outcome);
        lock.lock();
    }
}

}  // namespace quarn::mqtt
