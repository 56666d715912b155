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

namespace {

// Folders may differ from one another only in case ("Tmp" beside "tmp"): every spelling that
// matches a component is tried, the exact one first, then in name order, and the first that
// leads to an existing whole path wins. Without one, the first candidate's path is the answer.
// The probes are bounded, so a tree of many such look-alikes costs no more than a few lookups.
struct Walk {
    const QStringList& parts;
    int probes = 256;

    // Resolves parts[from..] below current; true when every component matched.
    bool from(qsizetype at, QString current, QString& result)
    {
        for (; at < parts.size(); ++at) {
            const QString& part = parts.at(at);
            if (part == QLatin1String("."))
                continue;
            if (part == QLatin1String("..")) {
                current = QDir::cleanPath(join(current, part));
                continue;
            }
            const QStringList candidates = spellings(current, part);
            if (candidates.isEmpty()) {
                result = keptAsWritten(at, join(current, part));
                return false;
            }
            if (candidates.size() == 1 || probes <= 0) {
                current = join(current, candidates.front());
                continue;
            }
            QString first;
            for (qsizetype i = 0; i < candidates.size(); ++i) {
                --probes;
                QString tried;
                if (from(at + 1, join(current, candidates.at(i)), tried)) {
                    result = tried;
                    return true;
                }
                if (i == 0)
                    first = tried;
                if (probes <= 0)
                    break;
            }
            result = first;
            return false;
        }
        result = current;
        return QFileInfo::exists(current);
    }

    QStringList spellings(const QString& folder, const QString& part) const
    {
        QStringList found;
        if (QFileInfo::exists(join(folder, part)))
            found.append(part);
        const QStringList entries =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& entry : entries)
            if (entry != part && entry.compare(part, Qt::CaseInsensitive) == 0)
                found.append(entry);
        return found;
    }

    // From the first component that matches nothing on, the rest stands as written.
    QString keptAsWritten(qsizetype at, QString current) const
    {
        for (++at; at < parts.size(); ++at) {
            const QString& part = parts.at(at);
            if (part == QLatin1String("."))
                continue;
            current = part == QLatin1String("..") ? QDir::cleanPath(join(current, part)) : join(current, part);
        }
        return current;
    }
};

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

    const QStringList parts = p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The path as written is the walk's first choice at every component: when it is there,
    // nothing needs listing. ".." is taken lexically by the walk, so only a path without one
    // (whose every component then exists too) may be taken from the file system as it stands.
    if (!parts.contains(QLatin1String(".."))) {
        QString written = current;
        for (const QString& part : parts)
            if (part != QLatin1String("."))
                written = join(written, part);
        if (QFileInfo::exists(written)) {
            if (exists)
                *exists = true;
            return written;
        }
    }
    Walk walk{parts};
    QString result;
    const bool matched = walk.from(0, current, result);
    if (exists)
        *exists = matched;
    return result;
}

}  // namespace nelk
