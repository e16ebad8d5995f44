/*
 * A signal handler may call very little, so it only writes to a pipe, and a socket notifier turns
 * that byte into an event loop call. install() must come first: without the pipe the other
 * functions do nothing.
 */
#include "close_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quarn {

namespace {

int g_signalPipe[2] = {-1, -1};

void onCloseSignal(int)
{
    // The write may change errno under the code that the signal interrupted.
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe drops the byte without blocking, which loses nothing: unread bytes already wake
    // the notifier.
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

bool CloseOnSignals::install()
{
    if (g_signalPipe[0] >= 0)
        return true;
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action{};
    action.sa_handler = onCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &action, nullptr);
    return true;
}

void CloseOnSignals::endProgramOnSignal(int exitCode)
{
    if (g_signalPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [exitCode] {
        std::fputs("quarn: ended by a signal during start-up\n", stderr);
        // _Exit flushes no streams, so both are flushed here.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exitCode);
    });
}

CloseOnSignals::CloseOnSignals(QWidget* window) : QObject(window), window_(window)
{
    if (g_signalPipe[0] < 0)
        return;
    notifier_ = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &CloseOnSignals::onSignal);
}

void CloseOnSignals::onSignal()
{
    char bytes[16];
    // Empties the pipe, or the notifier would fire again; several signals at once thus give one
    // close.
    while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    window_->close();
}

}  // namespace quarn
