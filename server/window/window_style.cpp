#include "window_style.h"

#include <QApplication>
#include <QPalette>
#include <QProxyStyle>
#include <QToolTip>
#include <QWidget>

namespace quarn {

namespace {

// Qt asks the style for the delay at every mouse move. Its own quick path for the next tooltip
// (a fixed 20 ms while the "fall asleep" timer runs) is switched off, and the reshow delay is
// given here instead.
class TooltipTiming : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override
    {
        if (hint == SH_ToolTip_WakeUpDelay)
            return QToolTip::isVisible() ? kTooltipReshowMs : kTooltipWakeUpMs;
        if (hint == SH_ToolTip_FallAsleepDelay)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

}  // namespace

void useTooltipTiming()
{
    if (dynamic_cast<TooltipTiming*>(QApplication::style()))
        return;
    QApplication::setStyle(new TooltipTiming(QApplication::style()->name()));
}

QColor controlColour()
{
    return QApplication::palette().color(QPalette::Button);
}

QColor lightestControlColour()
{
    return QApplication::palette().color(QPalette::Light);
}

QColor gridLineColour()
{
    return QApplication::palette().color(QPalette::Dark);
}

void setBackground(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    if (palette.color(QPalette::Window) == colour && widget->autoFillBackground())
        return;
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

QColor backgroundOf(const QWidget* widget)
{
    return widget->palette().color(QPalette::Window);
}

QIcon applicationIcon()
{
    QIcon icon;
    for (const char* size : {"16", "32", "48"})
        icon.addFile(QStringLiteral(":/quarn/quarn") + QString::fromLatin1(size) + QStringLiteral(".png"));
    return icon;
}

}  // namespace quarn
