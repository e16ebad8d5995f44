#include "daemon_run.h"

#include "board/card.h"
#include "board/transport_choice.h"
#include "assembly/life_cycle.h"
#include "assembly/server.h"
#include "platform/threads.h"
#include "rules/rule_book.h"
#include "journal_log.h"

#include <chrono>

namespace quarn::daemon {

namespace {

std::string boardSearchText(int address)
{
    return address < 0 ? std::string("at addresses 0 to 3") : "at address " + std::to_string(address);
}

// Why no board was taken: the reason of a board that is there but cannot be used (`present`
// tells), else none found.
std::string noBoardText(int address, qnsrv::BoardTransport& transport, bool& present)
{
    present = true;
    for (int a = address < 0 ? 0 : address; a <= (address < 0 ? 3 : address); ++a) {
        if (const std::string problem = qnsrv::qn::QN_OpenProblem(a); !problem.empty())
            return "K8055 board at address " + std::to_string(a) + " present but cannot be opened: " + problem;
        if (transport.heldByAnother(a))
            return "K8055 board at address " + std::to_string(a) + " present but cannot be opened: in use by "
                   "another server";
    }
    present = false;
    return "no K8055 board found " + boardSearchText(address);
}

// The files read again on request: a bad rules file keeps the rules in use, so nothing a rule was
// meant to do is lost for a typo.
void rereadFiles(const DaemonOptions& options, LifeCycle& life)
{
    life.rereadNames();
    for (const std::string& problem : life.namesProblems())
        logWarning("names: " + problem + "; the line is left out");
    if (options.rulesFile.empty() || options.noRules) {
        logInfo("names reread; no rules file in use (--rules)");
        return;
    }
    const rules::RulesLoad load = life.rereadRules(options.rulesFile);
    if (!load.ok()) {
        logError("rules: " + load.problem + "; the rules in use are kept");
        return;
    }
    logInfo("rules: " + std::to_string(load.rules.size()) + " from " + options.rulesFile + " (reread)");
}

}  // namespace

std::string statusText(int address, int32_t hits)
{
    return "board " + std::to_string(address) + ", " + std::to_string(hits) + " requests served";
}

void ProcessLife::ruleFired(const std::string& line)
{
    logInfo(line);
}

int runServer(const DaemonOptions& options, ProcessLife& frontEnd)
{
    // A bad rules file stops the start before the board is touched: a server that ran without the
    // rules its operator wrote could leave on what a rule was meant to switch off.
    rules::RulesLoad rules;
    if (!options.rulesFile.empty() && !options.noRules) {
        rules = rules::loadRules(options.rulesFile);
        if (!rules.ok()) {
            logError("rules: " + rules.problem + "; not started (fix the file, or start with --no-rules)");
            return kBadRules;
        }
    }
    const auto transport = qnsrv::chooseTransport(options.simulated);
    qnsrv::qn::useTransport(transport);
    const auto claimed = LifeCycle::claimBoard(options.address);
    const std::string& pipePath = claimed.socketPath;
    if (!claimed.notice.empty())
        logInfo(claimed.notice);
    switch (claimed.outcome) {
    case LifeCycle::Claim::Refused:
        logError(claimed.problem);
        return kPlaceRefused;
    case LifeCycle::Claim::HeldElsewhere:
        logError("another server uses the request socket " + pipePath);
        return kHeldElsewhere;
    case LifeCycle::Claim::NoBoard: {
        bool present = false;
        logError(noBoardText(options.address, *transport, present));
        return present ? kBoardBusy : kNoBoard;
    }
    case LifeCycle::Claim::Found:
        break;
    }
    const int address = claimed.address;

    // Never destroyed, as in the window program: the process ends without waiting for threads.
    auto* server = new Server;
    server->state.g_clientControls = options.clientControls;
    if (!options.clientControls)
        logInfo("clients may not set the analog outputs or reset the counters (--no-client-controls)");
    server->inputs.setWriteFailureReport([](const std::string& text) { logWarning(text); });
    server->state.commands.setSink([](const std::string& line) { logInfo(line); });
    server->reconnector.setChangeReport([](qnsrv::BoardChanges::Level level, const std::string& line) {
        level == qnsrv::BoardChanges::Level::Warning ? logWarning(line) : logInfo(line);
    });
    frontEnd.useChannel(pipePath);
    auto* life = new LifeCycle(*server, frontEnd, options.settingsFile, pipePath);
    if (!rules.rules.empty())
        logInfo("rules: " + std::to_string(rules.rules.size()) + " from " + options.rulesFile);
    else if (options.noRules && !options.rulesFile.empty())
        logInfo("rules: none (--no-rules)");
    if (!options.rulesFile.empty() && !options.noRules)
        life->useRules(std::move(rules.rules));
    frontEnd.useReread([&options, life] { rereadFiles(options, *life); });
    if (!life->start(static_cast<int16_t>(address)))
        logWarning("settings: " + life->settingsProblem() + "; using the factory settings");
    for (const std::string& problem : life->namesProblems())
        logWarning("names: " + problem + "; the line is left out");
    startDetachedThread([life] { life->runListener(); });

    int code = kNoChannel;
    if (life->waitUntilListening(std::chrono::seconds(30))) {
        logInfo("started: board at address " + std::to_string(address) + ", socket " + pipePath + ", settings " +
                options.settingsFile);
        frontEnd.ready(statusText(address, server->state.g_hits));
        code = frontEnd.serve(*server, *life, address);
    }
    frontEnd.stopping();
    life->close();
    // The board goes back to the driver that held it before the server.
    server->reconnector.stop();
    {
        std::lock_guard card(server->state.mutCard);
        qnsrv::qn::QN_Close();
    }
    logInfo("closed: every output off");
    return code;
}

}  // namespace quarn::daemon
