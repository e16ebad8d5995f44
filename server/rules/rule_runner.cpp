/*
 * Carries out rule firings one after another on a thread of its own and keeps each rule's count
 * and last outcome. Firings reach pending_ from readings(), on the caller's thread, and from the
 * tick inside run(); both judge the same RuleBook under mutex_. carryOut() works without that
 * mutex during the action and takes it again to record the result for statusJson(). generation_
 * ties a batch to the rules it was judged by, so replace() can swap them while the batch is worked
 * through.
 */
#include "rules/rule_runner.h"

#include <chrono>

namespace quarn::rules {

namespace {

// The clock rules and the inputs' time on are judged this often: a tenth of a second late at most.
constexpr auto kTick = std::chrono::milliseconds(100);

// Any code from 0 up counts as done here, whereas boardWordOutcome accepts only 0, so the two
// cannot share one mapping.
std::string commandOutcome(int32_t code)
{
    if (code >= 0)
        return "done";
    switch (code) {
    case -2: return "refused: busy (a group it needs is held)";
    case -3: return "refused: interlock (two of its outputs share a group)";
    case -4: return "refused: the board is away";
    default: return "refused: code " + std::to_string(code);
    }
}

std::string boardWordOutcome(int32_t code)
{
    if (code == 0)
        return "done";
    if (code == -5)
        return "refused: the operator refuses client controls";
    if (code == -4)
        return "refused: the board is away";
    return "refused: code " + std::to_string(code);
}

// Control characters are left out, not escaped. The cast lets bytes from 0x80 up, as in UTF-8
// text, pass unchanged.
void appendJsonString(std::string& json, const std::string& text)
{
    json += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\')
            json += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            json += c;
    }
    json += '"';
}

}  // namespace

std::string actionText(const Action& action)
{
    const std::string n = std::to_string(action.target);
    switch (action.what) {
    case Do::Pulse: return "pulse trigger " + n;
    case Do::Release: return "release trigger " + n;
    case Do::SetAnalog: return "set analog " + n + " to " + std::to_string(action.value);
    case Do::ResetCounter: return "reset counter " + n;
    }
    return {};
}

// status_ takes its size from book_, so book_ must stay declared before it.
RuleRunner::RuleRunner(std::vector<Rule> rules, RuleHooks hooks)
    : hooks_(std::move(hooks)), book_(std::move(rules)), status_(book_.rules().size())
{
}

RuleRunner::~RuleRunner()
{
    stop();
}

void RuleRunner::start()
{
    std::lock_guard hold(mutex_);
    if (running_ || stopping_)
        return;
    // Set before the thread starts, so a stop() that follows at once already waits for the loop.
    // run() first needs this mutex, so it cannot go ahead until thread_ is assigned.
    running_ = true;
    thread_ = startDetachedThread([this] {
        setCurrentThreadName("Rules");
        run();
    });
}

// Waits for the loop itself, not only for the thread's end (which Linux does not wait for): an
// action under way ends before the close switches everything off.
void RuleRunner::stop()
{
    std::unique_lock hold(mutex_);
    // Set under the mutex, so run() cannot miss the wake-up between its test and its wait. Called
    // from within a hook, stop() would never return, as the loop ends only after the hook does.
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(hold, [this] { return !running_; });
    hold.unlock();
    thread_.wait();
}

void RuleRunner::replace(std::vector<Rule> rules)
{
    {
        std::lock_guard hold(mutex_);
        // Rules, status and pending firings share their indexes, so they change under one lock.
        // The new generation invalidates a batch that run() has already taken out of pending_.
        book_ = RuleBook(std::move(rules));
        status_.assign(book_.rules().size(), Status{});
        pending_.clear();
        ++generation_;
    }
    wake_.notify_all();
}

std::size_t RuleRunner::size() const
{
    std::lock_guard hold(mutex_);
    return book_.rules().size();
}

void RuleRunner::readings(const Readings& readings)
{
    bool fired = false;
    {
        std::lock_guard hold(mutex_);
        const std::vector<Firing> firings = book_.reading(readings, std::chrono::steady_clock::now());
        pending_.insert(pending_.end(), firings.begin(), firings.end());
        fired = !firings.empty();
    }
    // Notified after the lock is released, so the woken loop does not run straight into it.
    if (fired)
        wake_.notify_all();
}

void RuleRunner::run()
{
    std::unique_lock hold(mutex_);
    auto nextTick = std::chrono::steady_clock::now();
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextTick) {
            const std::vector<Firing> firings = book_.tick(std::chrono::system_clock::now(), now);
            pending_.insert(pending_.end(), firings.begin(), firings.end());
            // Counted from now, so a long action, which holds up the ticks, is followed by one
            // tick and not a row of missed ones.
            nextTick = now + kTick;
        }
        if (pending_.empty()) {
            wake_.wait_until(hold, nextTick, [this] { return stopping_ || !pending_.empty(); });
            continue;
        }
        const std::vector<Firing> firings = std::move(pending_);
        // A vector that was moved from is valid but not promised to be empty.
        pending_.clear();
        // Read under the same lock that took the firings, so the two belong together.
        const uint64_t generation = generation_;
        // The engine takes its own locks: none of ours is held while it switches.
        hold.unlock();
        for (const Firing& firing : firings)
            carryOut(firing, generation);
        hold.lock();
    }
    running_ = false;
    ended_.notify_all();
}

std::string RuleRunner::act(const Action& action)
{
    switch (action.what) {
    case Do::Pulse: return commandOutcome(hooks_.doCommand(action.target));
    // Trigger 3 is released by request 30; pulses use 1 to 8 and releases 10 to 80, so they never
    // meet.
    case Do::Release: return commandOutcome(hooks_.doCommand(action.target * 10));
    case Do::SetAnalog: return boardWordOutcome(hooks_.setAnalog(action.target, action.value));
    case Do::ResetCounter: return boardWordOutcome(hooks_.resetCounter(action.target));
    }
    return "refused: unknown action";
}

void RuleRunner::carryOut(const Firing& firing, uint64_t generation)
{
    Rule rule;
    {
        std::lock_guard hold(mutex_);
        // Tested for each firing, so a stop or a replacement midway drops the rest of the batch. A
        // matching generation also means the index fits the current rules. The rule is then
        // copied, as replace() may swap the book during the action.
        if (generation != generation_ || stopping_)
            return;
        rule = book_.rules()[firing.rule];
    }
    const std::string outcome = act(rule.action);
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    {
        std::lock_guard hold(mutex_);
        // Replaced while it acted: the action was done and is logged, the new rules count from zero.
        if (generation == generation_) {
            Status& status = status_[firing.rule];
            ++status.fired;
            status.lastMs = nowMs;
            status.outcome = outcome;
        }
    }
    if (hooks_.log) {
        std::string line = "rule " + rule.name + " (line " + std::to_string(rule.line) + "): " +
                           actionText(rule.action) + ": " + outcome;
        if (firing.suppressed > 0)
            line += " (" + std::to_string(firing.suppressed) + " more held back by its hold-off)";
        hooks_.log(line);
    }
    // No lock is held here, so the hook may call statusJson(), which takes the same mutex. Only
    // log and changed may be left empty; the action hooks are called untested.
    if (hooks_.changed)
        hooks_.changed();
}

std::string RuleRunner::statusJson() const
{
    // Held for the whole text, so rules and status stay matched. A rule that has not fired shows
    // null for both last and outcome.
    std::lock_guard hold(mutex_);
    std::string json = "[";
    for (std::size_t i = 0; i < status_.size(); ++i) {
        const Rule& rule = book_.rules()[i];
        const Status& status = status_[i];
        if (i > 0)
            json += ',';
        json += "{\"name\":";
        appendJsonString(json, rule.name);
        json += ",\"line\":" + std::to_string(rule.line);
        json += ",\"do\":";
        appendJsonString(json, actionText(rule.action));
        json += ",\"fired\":" + std::to_string(status.fired);
        json += ",\"last\":" + (status.lastMs < 0 ? std::string("null") : std::to_string(status.lastMs));
        json += ",\"outcome\":";
        if (status.outcome.empty())
            json += "null";
        else
            appendJsonString(json, status.outcome);
        json += '}';
    }
    json += ']';
    return json;
}

}  // namespace quarn::rules
