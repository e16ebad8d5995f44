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

namespace quarn {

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
    return claimed;
}

LifeCycle::LifeCycle(Server& server, FrontEnd& frontEnd, std::filesystem::path settingsFile, std::string pipePath)
    : server_(server), frontEnd_(frontEnd), settingsFile_(std::move(settingsFile)), pipePath_(std::move(pipePath))
{
}

LifeCycle::~LifeCycle()
{
    pipe_.reset();  // stops the listener and waits for it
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
    NamesLoad names = loadNames(namesFileBeside(settingsFile_));
    namesProblems_ = std::move(names.problems);
    state.names.set(std::move(names.names));
    frontEnd_.settingsLoaded();
    server_.prepareCard();
    server_.reconnector.start();
    server_.engine.createPulseTimers();
    frontEnd_.applySettings(server_);

    const Readings readings = currentReadings();
    frontEnd_.showReadings(readings);
    server_.inputs.writeInputFile(readings);
    server_.inputs.startPolling();

    PipeHooks hooks;
    hooks.doCommand = [&engine = server_.engine](int32_t number) { return engine.doCommand(number); };
    hooks.doBoardWord = [&server = server_](const pipe::BoardWord& word) {
        return carryOutBoardWord(server.state, server.inputs, word);
    };
    hooks.stateDocument = [&server = server_] { return stateDocument(server.state, server.engine); };
    hooks.reportProgress = [this](int32_t hits) { frontEnd_.requestAccepted(hits); };
    hooks.cancellationPending = [this] { return cancelled_.load(); };
    hooks.fatalError = [this] { frontEnd_.listenerFailed(); };
    pipe_ = std::make_unique<PipeService>(state, std::move(hooks), pipePath_);
    return settings.fromFile;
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
    guarded([this] { frontEnd_.beforeAllOff(); });
    guarded([this] { server_.switchAllOff(); });
    // Watchers saw the listener stop but carry on until the outputs are off: the bridge learns it.
    guarded([this] { if (pipe_) pipe_->finishWatchers(); });
}

}  // namespace quarn
