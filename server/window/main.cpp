// quarn: the K8055 board server. One instance per pipe path; finds the board at addresses 0 to 3,
// shows the operator window and serves trigger commands from the pipe until the window closes.
// Exit codes: 0 another instance runs, there is no board or it is in use, or --help; 1 the window
// has closed, 2 the window could not be built (every output is off), 3 the socket's folder or lock
// file is not safe to use, 4 there is no display to show the window on, 5 the rules file (--rules)
// cannot be used. A signal while a start-up message box is up ends the program with the code that
// box would have ended it with.

#include "board/card.h"
#include "close_signals.h"
#include "assembly/life_cycle.h"
#include "assembly/server.h"
#include "form1.h"
#include "messages.h"
#include "pipe/socket_folder.h"
#include "rules/rule_book.h"
#include "start_options.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr int kWindowClosed = 1;
constexpr int kWindowNotBuilt = 2;
constexpr int kPlaceRefused = 3;
constexpr int kNoDisplay = 4;
constexpr int kBadRules = 5;
constexpr int kLowestAddress = 0;
constexpr int kHighestSearchedAddress = 3;

const char kUsage[] =
    "usage: quarn [--simulate[=LIST]] [--no-client-controls] [--rules FILE] [--no-rules]\n"
    "The K8055 board server with its operator window and tray icon. It finds the board at\n"
    "addresses 0 to 3, serves requests on its socket and keeps its settings in quarn.ini in the\n"
    "working folder. Without a display, run quarnd instead.\n"
    "  --simulate[=LIST]  in-process virtual boards at these addresses (default 0)\n"
    "  --no-client-controls  refuse clients' analog output and counter reset requests\n"    "  --rules FILE       local rules to run, read at start and on SAVE (quarnd(8), RULES);\n"
    "                     a bad file stops the start\n"
    "  --no-rules         run no rules, whatever --rules says\n"
    "  --help             print this text and exit\n"
    "Environment: QUARN_PIPE (the socket), QUARN_BOARD_SIM (a k8055sim folder),\n"
    "QUARN_NONINTERACTIVE=1 (no message boxes). See quarn(1).\n"
    "Exit codes: 0 another instance runs, no board, board in use or --help; 1 the window\n"
    "closed; 2 the window could not be built; 3 the socket's place is not safe; 4 no display;\n"
    "5 the rules file cannot be used.\n";

bool asksForHelp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return true;
    }
    return false;
}

// Qt ends the program with abort() when no display can be reached ("no Qt platform plugin could
// be initialized"). While the application is being made its messages are held back; a fatal one
// ends the program with a plain explanation instead, and the others are printed once it is made.
std::vector<std::string> g_heldMessages;

void explainMissingDisplay(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        const std::string category = context.category && std::strcmp(context.category, "default") != 0
                                         ? std::string(context.category) + ": "
                                         : std::string();
        g_heldMessages.push_back(category + text.toStdString());
        return;
    }
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string where;
    if (x11 && *x11)
        where = std::string("the display DISPLAY=") + x11 + " cannot be reached";
    else if (wayland && *wayland)
        where = std::string("the display WAYLAND_DISPLAY=") + wayland + " cannot be reached";
    else
        where = "no display was found (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    std::fprintf(stderr,
                 "quarn: %s. The window needs a display; quarnd serves the board without one "
                 "(see quarnd(8)).\n",
                 where.c_str());
    std::fflush(stderr);
    std::_Exit(kNoDisplay);
}

void releaseHeldMessages()
{
    qInstallMessageHandler(nullptr);
    for (const std::string& line : g_heldMessages)
        std::fprintf(stderr, "%s\n", line.c_str());
    g_heldMessages.clear();
}

// Tells a board that another server holds apart from no board at all.
QString noBoardText(qnsrv::BoardTransport* transport)
{
    for (int address = kLowestAddress; transport && address <= kHighestSearchedAddress; ++address) {
        if (transport->heldByAnother(address))
            return QStringLiteral("The K8055 card at address %1 is in use by another server (quarnd or another "
                                  "quarn). Stop that one first, or use its web page.")
                .arg(address);
    }
    return QStringLiteral("Unable to locate a K8055 card on your system!");
}

// A start-up message box that ends the program; a closing signal ends it as well.
int endWithStartupBox(const QString& text, int exitCode)
{
    quarn::CloseOnSignals::endProgramOnSignal(exitCode);
    quarn::showFatalError(text);
    return exitCode;
}

[[noreturn]] void endProcess(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// Start-up set the board (inverted outputs on); a window that never came up must not leave it so.
[[noreturn]] void failWindowBuild(quarn::Server& server, const std::exception* failure)
{
    server.window.detach();
    server.switchAllOff();
    const QString reason = failure ? QString::fromLocal8Bit(failure->what()) : QStringLiteral("unknown failure");
    quarn::showFatalError(QStringLiteral("The window could not be built: ") + reason);
    endProcess(kWindowNotBuilt);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread leaves these signals to the handler.
    quarn::CloseOnSignals::install();
    if (asksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    qInstallMessageHandler(explainMissingDisplay);
    QApplication app(argc, argv);
    releaseHeldMessages();
    app.setQuitOnLastWindowClosed(false);  // the window's closing ends the program, nothing else
    const quarn::StartOptions options = quarn::parseStartOptions(app.arguments());

    // As quarnd: a bad rules file stops the start before the board is touched, since a server
    // without the rules its operator wrote could leave on what a rule was meant to switch off.
    quarn::Form1::Rules rules{options.rulesInUse(), {}};
    if (!rules.file.empty()) {
        quarn::rules::RulesLoad load = quarn::rules::loadRules(rules.file);
        if (!load.ok())
            return endWithStartupBox(QStringLiteral("rules: %1\n\nThe server has not started: fix the file, or "
                                                    "start with --no-rules.")
                                         .arg(QString::fromStdString(load.problem)),
                                     kBadRules);
        rules.rules = std::move(load.rules);
    }

    const auto transport = quarn::chooseBoardTransport(options);
    qnsrv::qn::useTransport(transport);
    const auto claimed = quarn::LifeCycle::claimBoard(quarn::LifeCycle::kLowestPresent);
    if (!claimed.notice.empty())
        std::fprintf(stderr, "%s\n", claimed.notice.c_str());
    switch (claimed.outcome) {
    case quarn::LifeCycle::Claim::Refused:
        return endWithStartupBox(QString::fromStdString(claimed.problem), kPlaceRefused);
    case quarn::LifeCycle::Claim::HeldElsewhere:
        return endWithStartupBox(
            QStringLiteral("You can only run one instance of this program at a time!\n\n"
                           "Another board server (quarn or quarnd) already serves the request socket %1. "
                           "Close that one first (its window's EXIT, or \"sudo systemctl stop quarnd\"), "
                           "or give this one a socket of its own in QUARN_PIPE.")
                .arg(QString::fromStdString(claimed.socketPath)),
            0);
    case quarn::LifeCycle::Claim::NoBoard:
        return endWithStartupBox(noBoardText(transport.get()), 0);
    case quarn::LifeCycle::Claim::Found:
        break;
    }

    // Never destroyed: timers, the listener and pipe workers may still run when the process
    // ends, and none of them may keep it alive.
    auto* server = new quarn::Server;
    server->state.g_clientControls = options.clientControls;
    quarn::Form1* window = nullptr;
    try {
        window = new quarn::Form1(*server, static_cast<int16_t>(claimed.address), claimed.socketPath, std::move(rules));
    } catch (const std::exception& failure) {
        failWindowBuild(*server, &failure);
    } catch (...) {
        failWindowBuild(*server, nullptr);
    }
    new quarn::CloseOnSignals(window);
    QObject::connect(window, &quarn::Form1::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    window->show();
    app.exec();
    endProcess(kWindowClosed);
}
