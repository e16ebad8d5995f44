/*
 * Finds the README from the program's own folder, so the working directory plays no part.
 */
#include "doc_link.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace quarn {

QString readmeUrl()
{
    const QDir programDir(QCoreApplication::applicationDirPath());
    // A program in /usr/bin gives /usr/share/doc/quarn/README.md.
    const QString installed = QDir::cleanPath(programDir.filePath(QStringLiteral("../share/doc/quarn/README.md")));
    QString chosen = installed;
#ifdef QUARN_SOURCE_README
    const QString source = QStringLiteral(QUARN_SOURCE_README);
    if (!QFileInfo::exists(installed) && QFileInfo::exists(source))
        chosen = source;
#endif
    return QUrl::fromLocalFile(chosen).toString();
}

}  // namespace quarn
