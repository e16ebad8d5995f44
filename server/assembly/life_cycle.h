#pragma once
// The server's life, written once for every front end: start-up (single-instance guard, board
// search, settings, card preparation, pulse timers, first readings and input file, input poll,
// listener) and close (listener cancelled, every output off). A front end adds its own steps
// where the sequence calls it.

#include "assembly/server.h"
#include "inputs/input_file.h"
#include "rules/rule_runner.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quarn {

class PipeService;

// The steps a front end adds. Each is called on the thread that drives the sequence, except
// requestAccepted and listenerFailed, which run on the listener's thread.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // The settings are in the tables; the board has not been touched yet.
    virtual void settingsLoaded() {}
    // The card is prepared and the pulse timers exist: the settings reach the engine and the board
    // (pulse intervals, inverted outputs to their rest level). The default does just that.
    virtual void applySettings(Server& server);
    // The first readings, before the input file is written.
    virtual void showReadings(const Readings&) {}
    // The listener took a connection; `hits` counts them. Must not block.
    virtual void requestAccepted(int32_t) {}
    // The request socket could not be created; the listener has ended.
    virtual void listenerFailed() {}
    // Close: the listener is cancelled and the outputs are still as they were.
    virtual void beforeAllOff() {}
    // A local rule fired: its log line (rule, action, outcome). On the rules' thread; must not
    // wait for the front end's own thread.
    virtual void ruleFired(const std::string&) {}
};

class LifeCycle {
public:
    enum class Claim {
        Found,          // the board is open and stored in the card record
        HeldElsewhere,  // another server uses the same request socket path
        Refused,        // the socket's folder or its lock file is not safe to use; see problem
        NoBoard,        // no board at the address asked for (or at any address)
    };
    static constexpr int kLowestPresent = -1;

    struct Claimed {
        Claim outcome = Claim::NoBoard;
        int address = -1;         // the board's address when Found
        std::string socketPath;   // where the listener is to bind
        std::string notice;       // one line for the log when the server uses its session folder
        std::string problem;      // why, when Refused
    };

    // Before any front end exists: the socket's place (path, folder created or checked), the
    // single-instance guard for it, then the board at `address` (kLowestPresent: the first of
    // 0 to 3).
    static Claimed claimBoard(int address);

    LifeCycle(Server& server, FrontEnd& frontEnd, std::filesystem::path settingsFile, std::string pipePath);
    // Stops the listener. The thread that ran runListener must have been joined first: the
    // listener's last steps still use this object.
    ~LifeCycle();
    LifeCycle(const LifeCycle&) = delete;
    LifeCycle& operator=(const LifeCycle&) = delete;

    // The start-up from the settings to the poll, for the board at `address`. True when the
    // settings came from the file; otherwise `settingsProblem` says why they are the factory's.
    bool start(int16_t address);
    // Local rules that start() sets to work once the poll runs; none by default. Call before start,
    // even with no rules, when a rules file is in use: only then can rereadRules change them.
    void useRules(std::vector<rules::Rule> rules)
    {
        rules_ = std::move(rules);
        rulesInUse_ = true;
    }
    // Reads the rules file again while the server runs: a good file's rules take over at once
    // (RuleRunner::replace), the outputs untouched; a bad one changes nothing. The load, whose
    // problem names the file, the line and the reason. Any thread; no lock of the engine's held.
    rules::RulesLoad rereadRules(const std::filesystem::path& file);
    // Reads the names file beside the settings again; its problems as namesProblems().
    void rereadNames();
    // The rules at work, or null without any.
    rules::RuleRunner* ruleRunner() { return ruleRunner_.get(); }
    const std::string& settingsProblem() const { return settingsProblem_; }
    // A settings file was there but could not be used (see SettingsLoad::unusable).
    bool settingsFileUnusable() const { return settingsUnusable_; }
    // The lines of the names file beside the settings that start() left out, each naming the file
    // and the line; the names are in the state either way.
    const std::vector<std::string>& namesProblems() const { return namesProblems_; }

    // The listener loop on the caller's thread; returns once close() or stop has ended it, or the
    // socket could not be created. Call once, after start().
    void runListener();
    // True once the listener takes connections, false when it ended without (waits up to `limit`).
    bool waitUntilListening(std::chrono::milliseconds limit);
    // True while the listener takes connections.
    bool listenerAlive() const;

    // Cancels the listener and removes its socket; runListener then returns.
    void stopListener();

    // The close: cancel the listener, the front end's step, every output off, the watchers' last
    // document (waited for about 3 s at most). Each step runs even
    // when the one before failed, so the outputs always go off. Runs once; later calls do nothing.
    void close();
    bool closing() const { return closing_; }

    const std::string& pipePath() const { return pipePath_; }

private:
    void startRules();

    Server& server_;
    FrontEnd& frontEnd_;
    const std::filesystem::path settingsFile_;
    const std::string pipePath_;
    std::string settingsProblem_;
    bool settingsUnusable_ = false;
    std::vector<std::string> namesProblems_;
    std::vector<rules::Rule> rules_;
    bool rulesInUse_ = false;
    // Shared with the poll's watch, which may outlive this object in a test.
    std::shared_ptr<rules::RuleRunner> ruleRunner_;
    std::unique_ptr<PipeService> pipe_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> listenerRunning_{false};
    bool closing_ = false;
};

}  // namespace quarn
