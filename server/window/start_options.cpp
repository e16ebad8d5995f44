/*
 * Turns the program's arguments into a StartOptions and picks the board layer from it. One pass
 * from left to right fills the fields, so where two arguments set the same field the last one
 * wins. The choice reaches qnsrv::chooseTransport as an optional list of addresses, which holds a
 * value just when simulation was asked for.
 */
#include "start_options.h"

#include "board/transport_choice.h"

namespace quarn {

namespace {

const QString kSimulate = QStringLiteral("--simulate");
const QString kNoClientControls = QStringLiteral("--no-client-controls");
const QString kRules = QStringLiteral("--rules");
const QString kNoRules = QStringLiteral("--no-rules");

// "1,3" gives {1, 3}; entries that are not whole numbers are skipped, so "" gives no board.
std::vector<int> parseAddressList(const QString& text)
{
    std::vector<int> addresses;
    for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int address = item.trimmed().toInt(&ok);
        if (ok && address >= 0)
            addresses.push_back(address);
    }
    return addresses;
}

}  // namespace

StartOptions parseStartOptions(const QStringList& arguments)
{
    StartOptions options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == kNoClientControls) {
            options.clientControls = false;
        } else if (argument == kNoRules) {
            options.noRules = true;
        } else if (argument == kRules && i + 1 < arguments.size()) {
            // Takes the next argument as the file whatever it looks like, and ++i keeps it from
            // being read as an option too. A last "--rules" with nothing after it matches no
            // branch and is ignored.
            options.rulesFile = arguments[++i].toStdString();
        } else if (argument.startsWith(kRules + QLatin1Char('='))) {
            options.rulesFile = argument.mid(kRules.size() + 1).toStdString();
        } else if (argument == kSimulate) {
            options.simulate = true;
            options.simulatedAddresses = {0};
        } else if (argument.startsWith(kSimulate + QLatin1Char('='))) {
            options.simulate = true;
            options.simulatedAddresses = parseAddressList(argument.mid(kSimulate.size() + 1));
        }
    }
    return options;
}

std::shared_ptr<qnsrv::BoardTransport> chooseBoardTransport(const StartOptions& options)
{
    // "--simulate=" with nothing after it passes an optional that holds an empty list, which is
    // not the same as nullopt.
    return qnsrv::chooseTransport(options.simulate ? std::optional(options.simulatedAddresses) : std::nullopt);
}

}  // namespace quarn
