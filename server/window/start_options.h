#pragma once
// The program's few start options, and the choice of board layer they and the environment make.
// Everything else is configured in "quarn.ini".

#include "board/card.h"

#include <QStringList>

#include <memory>
#include <string>
#include <vector>

namespace quarn {

struct StartOptions {
    // --simulate[=ADDRESSES]: in-process virtual boards at these addresses (default 0).
    bool simulate = false;
    std::vector<int> simulatedAddresses{0};
    // --no-client-controls: clients may not set the analog outputs or reset the counters.
    bool clientControls = true;
    // --rules FILE: local rules, as quarnd's (read at start and on SAVE); empty: none.
    std::string rulesFile;
    // --no-rules: no rules, whatever --rules says.
    bool noRules = false;
    // The rules file in use: empty without one.
    std::string rulesInUse() const { return noRules ? std::string() : rulesFile; }
};

// Reads the options from the program's arguments (the first is the program itself); other
// arguments are ignored. "--rules FILE" and "--rules=FILE" are the same.
StartOptions parseStartOptions(const QStringList& arguments);

// --simulate gives virtual boards; else QUARN_BOARD_SIM names a k8055sim folder; else the USB boards.
std::shared_ptr<qnsrv::BoardTransport> chooseBoardTransport(const StartOptions& options);

}  // namespace quarn
