#include "window_style.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

namespace quarn {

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
