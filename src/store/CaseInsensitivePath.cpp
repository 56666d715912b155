#include "store/CaseInsensitivePath.h"

#include <QDir>
#include <QFileInfo>

namespace nelk {

namespace {

QString join(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

}  // namespace

QString CaseInsensitivePath::resolve(const QString& path, const QString& base, bool* exists)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString current;
    if (QDir::isAbsolutePath(p))
        current = QStringLiteral("/");
    else
        current = QDir::cleanPath(QDir(base.isEmpty() ? QDir::currentPath() : base).absolutePath());

    bool matched = true;
    const QStringList parts = p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            current = QDir::cleanPath(join(current, part));
            continue;
        }
        const QString exact = join(current, part);
        if (!matched || QFileInfo::exists(exact)) {
            current = exact;
            continue;
        }
        const QStringList entries = QDir(current).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        QString found;
        for (const QString& entry : entries) {
            if (entry.compare(part, Qt::CaseInsensitive) == 0) {
                found = entry;
                break;
            }
        }
        if (found.isEmpty()) {
            matched = false;
            current = exact;
        } else {
            current = join(current, found);
        }
    }
    if (exists)
        *exists = matched && QFileInfo::exists(current);
    return current;
}

}  // namespace nelk
