#include "store/UserPaths.h"

#include "platform/RunTimeError.h"
#include "store/FileOps.h"
#include "store/Reporter.h"
#include "store/StoreServices.h"

#include <QDir>
#include <QFileInfo>

namespace nelk {

QString MakeRelativePath(const QString& base, const QString& path)
{
    QString result = path;
    // The size test comes before at(), which must not read past the end when path equals base.
    if (!base.isEmpty() && path.startsWith(base)
        && (base.endsWith(QLatin1Char('/')) || path.size() == base.size() || path.at(base.size()) == QLatin1Char('/')))
        result = QStringLiteral("./") + path.mid(base.size());
    // A base without its final slash leaves one in the remainder: "/a/Users" and "/a/Users/Ivan"
    // give ".//Ivan", shortened here to "./Ivan".
    if (result.startsWith(QLatin1String(".//")))
        result = QStringLiteral("./") + result.mid(3);
    return result;
}

bool isRelativeUserPath(const QString& path)
{
    return path.startsWith(QLatin1String("./")) || path.startsWith(QLatin1String(".\\"));
}

QString MakeFullPath(const QString& base, const QString& path)
{
    if (!isRelativeUserPath(path))
        return path;
    const bool original = path.at(1) == QLatin1Char('\\');
    QString rest = path.mid(2);
    if (rest.startsWith(QLatin1Char('/')) || rest.startsWith(QLatin1Char('\\')))
        rest = rest.mid(1);
    // Only the ".\" spelling is converted; after "./" a backslash may be part of a file name.
    if (original)
        rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString prefix = base;
    if (!prefix.isEmpty() && !prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    return prefix + rest;
}

bool CreateFolderTree(StoreServices& st, const QString& path)
{
    try {
        const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        const QString parent = QFileInfo(folder).path();
        // The parent of "/" is "/" itself, which ends the recursion.
        if (folder == parent)
            return false;
        if (!QFileInfo::exists(parent) && !CreateFolderTree(st, parent))
            return false;
        fileops::makeFolder(folder);
        return true;
    } catch (const RunTimeError& e) {
        QString en;
        QString ru;
        if (e.number() == Err::PathNotFound) {
            en = QStringLiteral("Path not found!");
            ru = QStringLiteral("Неверный путь: ") + path;
        } else if (e.number() == Err::PermissionDenied) {
            en = QStringLiteral("Permission denied");
            ru = QStringLiteral("Ошибка создания каталога: ") + path + QStringLiteral(" (нет доступа)");
        } else {
            en = QStringLiteral("Error: %1(%2)").arg(e.number()).arg(e.description());
            ru = QStringLiteral("Ошибка создания каталога: %1(%2)").arg(e.number()).arg(e.description());
        }
        try {
            st.reporter().OptionalMsgBox(ru, QString(), StatusTypes::Error, StatusNumbers::PathNotFound, en);
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
        return false;
    }
}

}  // namespace nelk
