#include "window_style.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOption>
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

    // The focus mark is a solid frame in the highlight colour, whichever the desktop's style:
    // the styles' own dotted or faint marks are hard to find on the tab bar and on small boxes,
    // and some styles draw none on a tab or a button.
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_FrameFocusRect)
            drawFocusMark(option, option->rect, painter);
        else
            QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        QProxyStyle::drawControl(element, option, painter, widget);
        if ((element == CE_TabBarTab || element == CE_PushButton) && (option->state & State_HasFocus))
            drawFocusMark(option, option->rect.adjusted(2, 2, -2, -2), painter);
    }

    // A closed drop-down list draws no focus of its own in some styles (Fusion among them), and a
    // number box only a faint outline.
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override
    {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        if ((control == CC_ComboBox || control == CC_SpinBox) && (option->state & State_HasFocus))
            drawFocusMark(option, option->rect, painter);
    }

private:
    static void drawFocusMark(const QStyleOption* option, const QRect& rect, QPainter* painter)
    {
        painter->save();
        QPen pen(option->palette.color(QPalette::Active, QPalette::Highlight));
        pen.setWidth(kFocusMarkWidth);
        pen.setJoinStyle(Qt::MiterJoin);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(QRectF(rect).adjusted(1, 1, -1, -1));
        painter->restore();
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
