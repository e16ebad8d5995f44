#pragma once
// A numeric up-down that never holds a value outside its range: typed text above the maximum
// becomes the maximum, below the minimum the minimum (a plain spin box would refuse the keys).

#include <QSpinBox>

namespace quarn {

class UpDown : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

protected:
    QValidator::State validate(QString& text, int& position) const override;
    void fixup(QString& text) const override;

private:
    bool typedNumber(const QString& text, qlonglong& number) const;
};

}  // namespace quarn
