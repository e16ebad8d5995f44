// quarn: the K8055 board server. One instance per pipe path; finds the board at addresses 0 to 3,
// shows the operator window and serves trigger commands from the pipe until the window closes.
// Exit codes: 0 another instance runs or there is no board, 1 the window has closed, 2 the window
// could not be built (every output is off).

#include "board/card.h"
#include "close_signals.h"
#include "core/life_cycle.h"
#include "core/server.h"
#include "form1.h"
#include "messages.h"
#include "pipe_protocol.h"
#include "start_options.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

constexpr int kWindowClosed = 1;
constexpr int kWindowNotBuilt = 2;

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

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);  // the window's closing ends the program, nothing else
    const quarn::StartOptions options = quarn::parseStartOptions(app.arguments());

    qnsrv::qn::useTransport(quarn::chooseBoardTransport(options));
    int address = -1;
    switch (quarn::LifeCycle::claimBoard(quarn::pipe::pipePath(), quarn::LifeCycle::kLowestPresent, address)) {
    case quarn::LifeCycle::Claim::HeldElsewhere:
        quarn::showFatalError(QStringLiteral("You can only run one instance of this program at a time!"));
        return 0;
    case quarn::LifeCycle::Claim::NoBoard:
        quarn::showFatalError(QStringLiteral("Unable to locate a K8055 card on your system!"));
        return 0;
    case quarn::LifeCycle::Claim::Found:
        break;
    }

    // Never destroyed: timers, the listener and pipe workers may still run when the process
    // ends, and none of them may keep it alive.
    auto* server = new quarn::Server;
    quarn::Form1* window = nullptr;
    try {
        window = new quarn::Form1(*server, static_cast<int16_t>(address));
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
