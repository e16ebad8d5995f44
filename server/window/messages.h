#pragma once
// Message boxes. Every text also goes to standard error, and with QUARN_NONINTERACTIVE=1 the box
// is not shown at all and counts as answered OK (scripted runs and tests).

#include <QString>

class QWidget;

namespace quarn {

inline const QString kFatalCaption = QStringLiteral("Fatal Error");

bool nonInteractive();

// An error box (OK button, error icon) with `caption` and `text`, owned by `parent` (may be null).
// Must run on the window's thread; returns when the operator has clicked OK.
void showErrorBox(QWidget* parent, const QString& caption, const QString& text);

// A warning that does not wait for the operator (not modal), e.g. from a poll; also on standard
// error, and only there with QUARN_NONINTERACTIVE=1. Must run on the window's thread.
void showNotice(QWidget* parent, const QString& text);

// "Fatal Error" with no owner window.
void showFatalError(const QString& text);

}  // namespace quarn
