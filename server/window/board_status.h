#pragma once
// The board's absence on the window: while the board does not answer, a line on the Operate page
// says since when ("Board 0 not connected since 08:15:02"), the window's title says it too, and
// the lamps are greyed, for what they show is the last state the board had. Looks at the server's
// board presence a few times a second on the window's thread; owns nothing of the window's.

#include "core/server_state.h"

#include <QObject>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class QLabel;
class QTimer;
class QWidget;

namespace quarn {

class BoardStatus : public QObject {
    Q_OBJECT

public:
    static constexpr int kCheckPeriodMs = 200;

    // `line` goes on `page` at `where` (pixels); `lamps` are greyed while the board is away.
    // `window` gets the title's addition. `address` gives the board's address when asked.
    BoardStatus(QWidget* window, QWidget* page, const QRect& where, std::vector<QWidget*> lamps,
                const BoardPresence& presence, std::function<int32_t()> address);

    // Looks at the presence now (the timer does this every kCheckPeriodMs).
    void check();
    bool showsAway() const { return away_; }
    QString text() const;

    // "Board 0 not connected since 08:15:02" (local time of `sinceMs`).
    static QString awayText(int32_t address, int64_t sinceMs);

signals:
    // The board went away, came back, or went away again since another time (text() says so).
    void changed(bool away);

private:
    void show(bool away, int64_t sinceMs);

    QWidget* window_;
    QLabel* line_;
    QTimer* timer_;
    std::vector<QWidget*> lamps_;
    const BoardPresence& presence_;
    std::function<int32_t()> address_;
    bool away_ = false;
    int64_t shownSince_ = 0;
    QString titleWithoutNotice_;
};

}  // namespace quarn
