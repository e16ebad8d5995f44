#include "assembly/life_cycle.h"

#include "board/card.h"
#include "core/guarded.h"
#include "platform/instance_guard.h"
#include "pipe/pipe_service.h"
#include "inputs/board_words.h"
#include "pipe/socket_folder.h"
#include "settings/names_file.h"
#include "settings/settings_file.h"
#include "state/state_document.h"

#include <array>

namespace quarn {

namespace {

// Inputs 1 to 5 sit out of order in the board's raw input byte.
std::array<bool, 5> inputsOf(int32_t digs)
{
    constexpr int kMasks[5] = {0x10, 0x20, 0x01, 0x40, 0x80};
    std::array<bool, 5> inputs{};
    for (int k = 0; k < 5; ++k)
        inputs[k] = (digs & kMasks[k]) != 0;
    return inputs;
}

// The state document with the rules' member after all others: "rules":[...] while rules run.
std::string withRules(std::string document, const rules::RuleRunner* runner)
{
    if (!runner || runner->size() == 0 || document.empty() || document.back() != '}')
        return document;
    document.pop_back();
    document += ",\"rules\":" + runner->statusJson() + '}';
    return document;
}

}  // namespace

void FrontEnd::applySettings(Server& server)
{
    for (int o = 0; o < kOutputs; ++o) {
        server.engine.setPulseTimerInterval(o, server.state.g_outTimes[o]);
        if (server.state.g_inverts[o] == 1)
            server.engine.applyInversion(o);
    }
}

LifeCycle::Claimed LifeCycle::claimBoard(int address)
{
    Claimed claimed;
    const SocketPlace place = prepareSocketPlace();
    claimed.socketPath = place.path;
    claimed.notice = place.notice;
    if (!place.refusal.empty()) {
        claimed.outcome = Claim::Refused;
        claimed.problem = place.refusal;
        return claimed;
    }
    switch (InstanceGuard::acquire(place.path)) {
    case InstanceGuard::Outcome::HeldElsewhere:
        claimed.outcome = Claim::HeldElsewhere;
        return claimed;
    case InstanceGuard::Outcome::Foreign:
        claimed.outcome = Claim::Refused;
        claimed.problem = "The lock file " + InstanceGuard::lockFile(place.path) +
                          " belongs to another user or is a link; remove it";
        return claimed;
    case InstanceGuard::Outcome::Acquired:
    case InstanceGuard::Outcome::Unavailable:
        break;
    }
    claimed.address = address == kLowestPresent ? findBoard() : openBoard(address);
    claimed.outcome = claimed.address < 0 ? Claim::NoBoard : Claim::Found;
    if (claimed.outcome == Claim::NoBoard)
        InstanceGuard::release(place.path);  // a refused start leaves no lock file behind
    return claimed;
}

LifeCycle::LifeCycle(Server& server, FrontEnd& frontEnd, std::filesystem::path settingsFile, std::string pipePath)
    : server_(server), frontEnd_(frontEnd), settingsFile_(std::move(settingsFile)), pipePath_(std::move(pipePath))
{
}

LifeCycle::~LifeCycle()
{
    pipe_.reset();  // stops the listener and waits for it
    if (ruleRunner_)
        ruleRunner_->stop();  // its hooks use this object; the poll may still hand it readings
}

void LifeCycle::stopListener()
{
    cancelled_ = true;
    if (pipe_)
        pipe_->stop();
}

bool LifeCycle::start(int16_t address)
{
    ServerState& state = server_.state;
    state.g_port = address;
    const SettingsLoad settings = loadSettings(state, settingsFile_);
    settingsProblem_ = settings.problem;
    settingsUnusable_ = settings.unusable();
    rereadNames();
    frontEnd_.settingsLoaded();
    server_.prepareCard();
    server_.reconnector.start();
    server_.engine.createPulseTimers();
    frontEnd_.applySettings(server_);

    const Readings readings = currentReadings();
    frontEnd_.showReadings(readings);
    server_.inputs.writeInputFile(readings);
    startRules();
    server_.inputs.startPolling();

    PipeHooks hooks;
    hooks.doCommand = [&engine = server_.engine](int32_t number) { return engine.doCommand(number); };
    hooks.doBoardWord = [&server = server_](const pipe::BoardWord& word) {
        return carryOutBoardWord(server.state, server.inputs, word);
    };
    hooks.stateDocument = [&server = server_, this] {
        return withRules(stateDocument(server.state, server.engine), ruleRunner_.get());
    };
    hooks.reportProgress = [this](int32_t hits) { frontEnd_.requestAccepted(hits); };
    hooks.cancellationPending = [this] { return cancelled_.load(); };
    hooks.fatalError = [this] { frontEnd_.listenerFailed(); };
    pipe_ = std::make_unique<PipeService>(state, std::move(hooks), pipePath_);
    return settings.fromFile;
}

void LifeCycle::rereadNames()
{
    NamesLoad names = loadNames(namesFileBeside(settingsFile_));
    namesProblems_ = std::move(names.problems);
    server_.state.names.set(std::move(names.names));
    server_.state.changes.notify();
}

rules::RulesLoad LifeCycle::rereadRules(const std::filesystem::path& file)
{
    rules::RulesLoad load = rules::loadRules(file);
    if (load.ok() && ruleRunner_) {
        ruleRunner_->replace(load.rules);
        server_.state.changes.notify();
    }
    return load;
}

// The rules act through the calls every client uses, so the interlock, "busy", a board that is
// away and the operator's refusal of client controls hold for them too.
void LifeCycle::startRules()
{
    if (!rulesInUse_)
        return;
    rules::RuleHooks hooks;
    hooks.doCommand = [&engine = server_.engine](int32_t number) { return engine.doCommand(number); };
    hooks.setAnalog = [&server = server_](int output, int value) {
        return carryOutBoardWord(server.state, server.inputs,
                                 {pipe::BoardWord::Kind::Analog, output, static_cast<int32_t>(value)});
    };
    hooks.resetCounter = [&server = server_](int counter) {
        return carryOutBoardWord(server.state, server.inputs, {pipe::BoardWord::Kind::Reset, counter, 0});
    };
    hooks.log = [this](const std::string& line) { frontEnd_.ruleFired(line); };
    hooks.changed = [&state = server_.state] { state.changes.notify(); };
    ruleRunner_ = std::make_shared<rules::RuleRunner>(std::move(rules_), std::move(hooks));
    server_.inputs.setPollWatch([&state = server_.state, runner = ruleRunner_](const Readings* readings) {
        rules::Readings seen;
        // A poll that failed, or one taken while the board is reported away, fires nothing.
        seen.boardThere = readings != nullptr && state.board.connected();
        if (seen.boardThere) {
            seen.inputs = inputsOf(readings->digs);
            seen.analog = {readings->ana1, readings->ana2};
            seen.counters = {readings->ctr1, readings->ctr2};
        }
        runner->readings(seen);
    });
    ruleRunner_->start();
}

void LifeCycle::runListener()
{
    if (!pipe_)
        return;
    listenerRunning_ = true;
    pipe_->BossThread();
    listenerRunning_ = false;
}

bool LifeCycle::waitUntilListening(std::chrono::milliseconds limit)
{
    return pipe_ && pipe_->waitUntilListening(limit);
}

bool LifeCycle::listenerAlive() const
{
    return listenerRunning_ && pipe_ && pipe_->waitUntilListening(std::chrono::milliseconds(0));
}

void LifeCycle::close()
{
    if (closing_)
        return;
    closing_ = true;
    guarded([this] { stopListener(); });
    // No rule switches anything once the close has begun.
    guarded([this] { if (ruleRunner_) ruleRunner_->stop(); });
    guarded([this] { frontEnd_.beforeAllOff(); });
    guarded([this] { server_.switchAllOff(); });
    // Watchers saw the listener stop but carry on until the outputs are off: the bridge learns it.
    guarded([this] { if (pipe_) pipe_->finishWatchers(); });
    // Last: the socket is gone and the outputs are off; no lock file is left behind.
    guarded([this] { InstanceGuard::release(pipePath_); });
}

}  // namespace quarn
