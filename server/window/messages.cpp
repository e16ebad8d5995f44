/*
 * Puts each text on standard error, flushed, before deciding whether a box follows, so it can be
 * read there even while a modal box holds up its caller.
 */
#include "messages.h"

#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarn {

bool nonInteractive()
{
    const char* value = std::getenv("QUARN_NONINTERACTIVE");
    // Exactly "1" silences the boxes; unset, empty, "0" or "true" leave them on.
    return value && std::strcmp(value, "1") == 0;
}

void showErrorBox(QWidget* parent, const QString& caption, const QString& text)
{
    const QByteArray line = (caption + QStringLiteral(": ") + text + QLatin1Char('\n')).toLocal8Bit();
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
    if (nonInteractive())
        return;
    QMessageBox::critical(parent, caption, text, QMessageBox::Ok);
}

void showNotice(QWidget* parent, const QString& text)
{
    std::fputs((QStringLiteral("quarn: ") + text + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    if (nonInteractive())
        return;
    // On the heap because show() returns at once; WA_DeleteOnClose frees it when the operator
    // closes it.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("quarn"), text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

void showFatalError(const QString& text)
{
    showErrorBox(nullptr, kFatalCaption, text);
}

}  // namespace quarn
