#include "command_queue.h"

#include "command_payload.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace quarn::mqtt {

CommandQueue::CommandQueue(Exchange exchange, Answer answer, std::chrono::milliseconds limit, std::size_t capacity)
    : exchange_(std::move(exchange)), answer_(std::move(answer)), limit_(limit), capacity_(capacity),
      cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); })
{
}

CommandQueue::~CommandQueue()
{
    stop();
    if (cancelFd_ >= 0)
        ::close(cancelFd_);
}

void CommandQueue::add(std::string_view payload, bool retained)
{
    Entry entry{commandNumber(payload), retained, Clock::now() + limit_};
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
    answer_(busyDocument(entry.number));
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
        [[maybe_unused]] const ssize_t written = ::write(cancelFd_, &one, sizeof(one));
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

std::string CommandQueue::resultOf(const Entry& entry)
{
    if (entry.retained)
        return retainedDocument();
    if (!entry.number)
        return rejectedDocument();
    // Its client's time is (nearly) over: sent now, it would be given up before any answer.
    if (Clock::now() + limit_ / 10 >= entry.deadline)
        return unreachableDocument(*entry.number);
    if (const std::optional<int32_t> code = exchange_(*entry.number, entry.deadline, cancelFd_))
        return resultDocument(*entry.number, *code);
    return unreachableDocument(*entry.number);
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
        const std::string result = resultOf(entry);
        lock.lock();
        // A command given up at the close gets no answer that would claim the server is away.
        if (stopping_)
            return;
        lock.unlock();
        answer_(result);
        lock.lock();
    }
}

}  // namespace quarn::mqtt
