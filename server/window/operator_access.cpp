// What the operator reaches without the mouse and from the tray: every control by Tab with a
// focus mark that shows, Ctrl+Tab between the pages, a Release on the row of an output that a
// "stays on" trigger holds, and the tray icon's menu and tooltip.

#include "form1.h"

#include "board/card.h"
#include "assembly/server.h"
#include "tray_menu_place.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace quarn {

namespace {

constexpr int kTrayTipRefreshMs = 1000;

}  // namespace

void Form1::makeKeyboardReachable()
{
    for (QCheckBox* box : chkInv)
        box->setFocusPolicy(Qt::StrongFocus);
    for (const auto& row : chk) {
        for (QCheckBox* box : row)
            box->setFocusPolicy(Qt::StrongFocus);
    }
    // The tab order is the order the controls were made in: row by row on Operate, trigger by
    // trigger (outputs, time, mode) on Configure.
    // The focus mark itself is drawn by the window's style (window_style.cpp).

    // Ctrl+Tab and Ctrl+Shift+Tab (and Ctrl+PgDown / Ctrl+PgUp) turn the pages from anywhere in
    // the window; the focus goes to the tab bar, from where Tab enters the page. Ctrl+Tab goes
    // round, as Qt's tab widget has it (a cycle, like Tab itself); Ctrl+PgUp and Ctrl+PgDown name a
    // side, like the tab bar's own arrow keys, and stop at the first and last page as those do.
    struct Turn {
        QKeySequence keys;
        int step;
        bool round;
    };
    const auto turnPage = [this](int step, bool round) {
        const int count = tabControl1->count();
        const int next = tabControl1->currentIndex() + step;
        tabControl1->setCurrentIndex(round ? (next + count) % count : std::clamp(next, 0, count - 1));
        tabControl1->tabBar()->setFocus(Qt::TabFocusReason);
    };
    const Turn turns[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_Tab), 1, true},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1, true},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1, true},
        {QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1, false},
        {QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1, false},
    };
    for (const Turn& turn : turns) {
        auto* shortcut = new QShortcut(turn.keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this,
                [turnPage, step = turn.step, round = turn.round] { turnPage(step, round); });
    }
}

// ---- Release: an output that a "stays on" trigger holds offers the trigger's release ----

int Form1::releasableTrigger(int output) const
{
    const int32_t owner = state_.g_outOwners[output];
    if (owner < 0 || owner >= kTriggers || state_.g_usetime[owner] != 0)
        return -1;
    return owner;
}

// Called once the output's group controls are disabled: its own Test button turns into the
// trigger's Release.
void Form1::offerRelease(int output)
{
    // A test pulse takes the output in the name of the trigger with the output's number; it ends
    // by itself and is no trigger's to release.
    if (std::exchange(testPulseStarted_[output], false)) {
        releaseOffered_[output] = -1;
        return;
    }
    const int trigger = releasableTrigger(output);
    releaseOffered_[output] = trigger;
    if (trigger < 0)
        return;
    bttnTest[output]->setText(QStringLiteral("Off"));
    setTestEnabled(output, true);
}

void Form1::withdrawRelease(int output)
{
    testPulseStarted_[output] = false;
    if (releaseOffered_[output] < 0)
        return;
    releaseOffered_[output] = -1;
    bttnTest[output]->setText(QStringLiteral("Test"));
    refreshTestButton(output);
}

// The engine's own release: only the outputs that this switch-on of the trigger holds go off,
// on a thread of its own, as a release from the web does.
bool Form1::releaseInsteadOfTest(int output)
{
    const int trigger = releaseOffered_[output];
    if (trigger < 0)
        return false;
    setTestEnabled(output, false);
    server_.engine.releaseTrigger(trigger);
    return true;
}

// ---- The tray icon: Show and Exit, and a tooltip with the board's address and state ----

void Form1::buildTrayMenu()
{
    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName(QStringLiteral("trayMenu"));
    QAction* showAction = trayMenu_->addAction(QStringLiteral("Show"));
    showAction->setObjectName(QStringLiteral("trayShow"));
    QAction* exitAction = trayMenu_->addAction(QStringLiteral("Exit"));
    exitAction->setObjectName(QStringLiteral("trayExit"));
    exitAction->setToolTip(QStringLiteral("Save settings, switch every output off and exit"));
    // Queued for the same reason as the icon's click: the menu belongs to the icon.
    connect(showAction, &QAction::triggered, this, [this] { notifyIcon1_MouseDoubleClick(); }, Qt::QueuedConnection);
    connect(exitAction, &QAction::triggered, this, [this] { bttnExit_Click(); }, Qt::QueuedConnection);
    // Not the icon's own context menu: the toolkit would open that at the pointer, over the icon.

    auto* refresh = new QTimer(this);
    refresh->setObjectName(QStringLiteral("trayTipRefresh"));
    connect(refresh, &QTimer::timeout, this, &Form1::updateTrayTip);
    refresh->start(kTrayTipRefreshMs);
    updateTrayTip();
}

// The right button on the icon: the menu opens beside the icon (tray_menu_place.h).
void Form1::openTrayMenu()
{
    const QRect icon = notifyIcon1->geometry();
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(icon.isEmpty() ? pointer : icon.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    trayMenu_->ensurePolished();
    const QSize size = trayMenu_->sizeHint();
    trayMenu_->popup(trayMenuPlace(icon, size, screen ? screen->availableGeometry() : QRect(), pointer));
}

QString Form1::trayTipText() const
{
    const bool connected = qnsrv::g_card.handle.load() != nullptr && state_.board.connected();
    return QStringLiteral("K8055 Server\nBoard address %1: %2")
        .arg(state_.g_port.load())
        .arg(connected ? QStringLiteral("connected") : QStringLiteral("not connected"));
}

void Form1::updateTrayTip()
{
    const QString text = trayTipText();
    if (notifyIcon1->toolTip() != text)
        notifyIcon1->setToolTip(text);
}

}  // namespace quarn
