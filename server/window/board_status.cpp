/*
 * The constructor and a timer both call check(), which compares the presence with what was last
 * shown and calls show() only on a difference. show() changes title, line and lamps together, then
 * emits changed(). The presence is held by reference and must outlive this object.
 */
#include "board_status.h"

#include <QDateTime>
#include <QGraphicsColorizeEffect>
#include <QLabel>
#include <QPalette>
#include <QTimer>
#include <QWidget>

namespace quarn {

namespace {

const QString kTitleSeparator = QStringLiteral(" - ");

}  // namespace

BoardStatus::BoardStatus(QWidget* window, QWidget* page, const QRect& where, std::vector<QWidget*> lamps,
                         const BoardPresence& presence, std::function<int32_t()> address)
    : QObject(window), window_(window), line_(new QLabel(page)), timer_(new QTimer(this)),
      lamps_(std::move(lamps)), presence_(presence), address_(std::move(address))
{
    line_->setObjectName(QStringLiteral("lblBoardAway"));
    line_->setGeometry(where);
    line_->setAutoFillBackground(true);
    QPalette palette = line_->palette();
    palette.setColor(QPalette::Window, QColor(255, 224, 160));
    palette.setColor(QPalette::WindowText, QColor(160, 0, 0));
    line_->setPalette(palette);
    QFont bold = line_->font();
    bold.setBold(true);
    line_->setFont(bold);
    line_->setAlignment(Qt::AlignCenter);
    line_->hide();
    connect(timer_, &QTimer::timeout, this, &BoardStatus::check);
    timer_->start(kCheckPeriodMs);
    // Runs before anyone can connect to changed(), so the creator has to ask showsAway() for the
    // starting state.
    check();
}

QString BoardStatus::awayText(int32_t address, int64_t sinceMs)
{
    const QString time = QDateTime::fromMSecsSinceEpoch(sinceMs).toString(QStringLiteral("HH:mm:ss"));
    return QStringLiteral("Board %1 not connected since %2").arg(address).arg(time);
}

QString BoardStatus::text() const
{
    // isHidden() is the line's own flag, so the text is still given while another page is in
    // front.
    return line_->isHidden() ? QString() : line_->text();
}

void BoardStatus::check()
{
    const auto [connected, sinceMs] = presence_.get();
    // An absence that ended and began again between two checks shows only as a new time, say 1000
    // and then 5000.
    if (connected != !away_ || (!connected && sinceMs != shownSince_))
        show(!connected, sinceMs);
}

void BoardStatus::show(bool away, int64_t sinceMs)
{
    // The title is saved only on the step from present to away; a second absence would otherwise
    // save the notice with it.
    const bool wasAway = away_;
    away_ = away;
    shownSince_ = sinceMs;
    const QString text = awayText(address_(), sinceMs);
    // The title keeps whatever the window set; only this notice is added and taken away.
    if (!wasAway)
        titleWithoutNotice_ = window_->windowTitle();
    window_->setWindowTitle(away ? titleWithoutNotice_ + kTitleSeparator + text : titleWithoutNotice_);
    line_->setText(text);
    line_->setVisible(away);
    line_->raise();
    for (QWidget* lamp : lamps_) {
        if (!away) {
            lamp->setGraphicsEffect(nullptr);  // deletes the effect
            continue;
        }
        if (lamp->graphicsEffect())
            continue;
        auto* grey = new QGraphicsColorizeEffect;
        grey->setColor(QColor(128, 128, 128));
        grey->setStrength(1.0);
        lamp->setGraphicsEffect(grey);
    }
    emit changed(away);
}

}  // namespace quarn
