#pragma once
// SIGTERM, SIGINT and SIGHUP (system shutdown, Ctrl+C, logout) close the window through its
// normal closing handler. The handler only writes a byte to a pipe; the window's thread reads it.

#include <QObject>

class QSocketNotifier;
class QWidget;

namespace quarn {

class CloseOnSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; call before any other thread starts. A signal that arrives before
    // watch() is kept and acted on once the event loop runs. False when the pipe cannot be made.
    static bool install();

    // Before the window exists (a start-up message box is up): one of the signals ends the
    // program at once with `exitCode`. Nothing is switched on yet, so there is nothing to close.
    static void endProgramOnSignal(int exitCode);

    // Closes `window` on the window's thread when one of the signals has arrived.
    explicit CloseOnSignals(QWidget* window);

private:
    void onSignal();

    QWidget* window_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace quarn
