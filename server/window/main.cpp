// quarn: the K8055 board server. One instance per pipe path; finds the board at addresses 0 to 3,
// shows the operator window and serves trigger commands from the pipe until the window closes.

#include "board/card.h"
#include "close_signals.h"
#include "core/instance_guard.h"
#include "core/server.h"
#include "form1.h"
#include "messages.h"
#include "pipe/socket_folder.h"
#include "start_options.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread leaves these signals to the handler.
    quarn::CloseOnSignals::install();

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);  // the window's closing ends the program, nothing else
    const quarn::StartOptions options = quarn::parseStartOptions(app.arguments());

    const quarn::SocketPlace socket = quarn::prepareSocketPlace();
    if (!socket.notice.empty())
        std::fprintf(stderr, "%s\n", socket.notice.c_str());
    if (!socket.refusal.empty()) {
        quarn::showFatalError(QString::fromStdString(socket.refusal));
        return 2;
    }
    const auto guard = quarn::InstanceGuard::acquire(socket.path);
    if (guard == quarn::InstanceGuard::Outcome::HeldElsewhere) {
        quarn::showFatalError(QStringLiteral("You can only run one instance of this program at a time!"));
        return 0;
    }
    if (guard == quarn::InstanceGuard::Outcome::Foreign) {
        quarn::showFatalError(QString::fromStdString("The lock file " + quarn::InstanceGuard::lockFile(socket.path) +
                                                     " belongs to another user or is a link; remove it"));
        return 2;
    }

    qnsrv::qn::useTransport(quarn::chooseBoardTransport(options));
    const int address = quarn::findBoard();
    if (address < 0) {
        quarn::showFatalError(QStringLiteral("Unable to locate a K8055 card on your system!"));
        return 0;
    }

    // Never destroyed: timers, the listener and pipe workers may still run when the process
    // ends, and none of them may keep it alive.
    auto* server = new quarn::Server;
    auto* window = new quarn::Form1(*server, static_cast<int16_t>(address));
    new quarn::CloseOnSignals(window);
    QObject::connect(window, &quarn::Form1::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    window->show();
    app.exec();

    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}
