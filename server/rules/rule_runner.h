#pragma once
// The rules at work: readings from each input poll and a clock tick judge them (RuleBook), and a
// thread of its own carries each firing out through the hooks, which the assembly connects to the
// same engine and inputs calls every client goes through. A refused action is logged and shown,
// never kept to run later.

#include "rules/rule_book.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/threads.h"

namespace quarn::rules {

struct RuleHooks {
    // A request number as a client sends it (N pulses trigger N, N*10 releases it); the engine's
    // result code.
    std::function<int32_t(int32_t)> doCommand;
    // Set analog output `output` to `value`, or reset counter `counter`: 0 done, -4 the board is
    // away, -5 the operator refuses the clients' analog and counter requests.
    std::function<int32_t(int output, int value)> setAnalog;
    std::function<int32_t(int counter)> resetCounter;
    // One line of the log (no line end).
    std::function<void(const std::string&)> log;
    // A firing changed what the state document shows.
    std::function<void()> changed;
};

class RuleRunner {
public:
    RuleRunner(std::vector<Rule> rules, RuleHooks hooks);
    // Stops the thread and waits for it.
    ~RuleRunner();
    RuleRunner(const RuleRunner&) = delete;
    RuleRunner& operator=(const RuleRunner&) = delete;

    // start() after stop() does nothing: a closing server's rules never come back. stop() returns
    // once an action under way has ended; the caller must not be one the action waits for.
    void start();
    void stop();

    // The rules from now on, read again while the server runs: judged afresh from the next poll
    // (an edge or an input's time on counts from there, as at start), their counts from zero.
    // Firings of the old rules not yet carried out are dropped; an action already under way ends
    // as it would. Never waits for the runner's thread, so any thread may call it.
    void replace(std::vector<Rule> rules);

    // One poll's readings, from the poll's thread with no lock held; the rules fire on the
    // runner's thread. `readings.boardThere` false: the poll found the board away.
    void readings(const Readings& readings);

    // The rules as the state document's "rules" member: [{"name":..,"line":..,"fired":N,
    // "last":Unix ms or null,"outcome":text or null},...].
    std::string statusJson() const;

    std::size_t size() const;

private:
    struct Status {
        int64_t fired = 0;
        int64_t lastMs = -1;
        std::string outcome;
    };

    void run();
    // Carries out a firing of the rules of `generation`, unless they have been replaced since.
    void carryOut(const Firing& firing, uint64_t generation);
    // The action's outcome: "done", or "refused: ..." with the reason.
    std::string act(const Action& action);

    RuleHooks hooks_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;  // the loop has returned
    RuleBook book_;                 // under mutex_
    std::vector<Firing> pending_;   // under mutex_: fired, not yet carried out
    std::vector<Status> status_;    // under mutex_
    uint64_t generation_ = 0;       // under mutex_: counts the replacements
    bool stopping_ = false;
    bool running_ = false;
    ThreadEnd thread_;
};

// "pulse trigger 3", "set analog 1 to 200": the action as the rules file writes it.
std::string actionText(const Action& action);

}  // namespace quarn::rules
