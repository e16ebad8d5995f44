/*
 * Lets whole numbers outside the range be typed and has fixup() pull them into it, with
 * typedNumber() deciding for both overrides what counts as a number.
 */
#include "up_down.h"

#include <QLocale>

#include <algorithm>

namespace quarn {

bool UpDown::typedNumber(const QString& text, qlonglong& number) const
{
    QString digits = text.trimmed();
    digits.remove(locale().groupSeparator());
    bool ok = false;
    // Digits beyond the qlonglong range fail here and leave number at 0, so both callers fall back
    // to QSpinBox's own answer for such text.
    number = digits.toLongLong(&ok);
    return ok;
}

QValidator::State UpDown::validate(QString& text, int& position) const
{
    const QValidator::State state = QSpinBox::validate(text, position);
    qlonglong number = 0;
    if (state == QValidator::Invalid && typedNumber(text, number))
        return QValidator::Intermediate;  // fixup() brings it into range
    return state;
}

void UpDown::fixup(QString& text) const
{
    qlonglong number = 0;
    if (typedNumber(text, number)) {
        const qlonglong clamped = std::clamp<qlonglong>(number, minimum(), maximum());
        text = textFromValue(static_cast<int>(clamped));
        return;
    }
    QSpinBox::fixup(text);
}

}  // namespace quarn
