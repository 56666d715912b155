#include "store/FileLists.h"

#include "platform/Dialogs.h"
#include "platform/RunTimeError.h"
#include "store/FileOps.h"
#include "store/FileSelection.h"
#include "store/StoreServices.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStorageInfo>

namespace nelk {

// Called from catch handlers, so an exception from the dialog itself is swallowed; otherwise it
// would escape in place of the caller's false.
void FileLists::showError(int number, const QString& description, const QString& title)
{
    try {
        m_st.dialogs().messageBox(QStringLiteral("%1: %2").arg(number).arg(description),
                                  Dialogs::SystemModal | Dialogs::Critical, title);
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

// An array takes precedence: when both pointers are given, the counter is not touched. The counter
// is added to, not set, so a caller can total several folders but must start it at zero.
bool FileLists::GetFilesInFolder(const QString& path, QStringList* array, qint32* counter, bool fullPath)
{
    try {
        if (!fileops::isFolder(path))
            return false;
        const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        const QStringList names = fileops::fileNames(folder);
        if (array) {
            QStringList filled;
            // Even without files the array gets one empty entry, so its size alone does not tell
            // whether anything was found; the result does.
            for (const QString& name : names)
                filled << (fullPath ? folder + QLatin1Char('/') + name : name);
            *array = filled.isEmpty() ? QStringList{QString()} : filled;
        } else if (counter) {
            *counter += qint32(names.size());
        }
        if (names.isEmpty())
            return false;
        if (counter && !array)
            return *counter != 0;
        return true;
    } catch (const RunTimeError& e) {
        showError(e.number(), e.description(), QStringLiteral("GetFilesInFolder"));
    } catch (const std::exception& e) {
        showError(Err::PathFileAccess, QString::fromLocal8Bit(e.what()), QStringLiteral("GetFilesInFolder"));
    }
    return false;
}

// Lists into a local array first, because GetFilesInFolder() overwrites its array with one empty
// entry when the folder has no files. The caller's array is replaced only on success.
qint16 FileLists::countFiles(const QString& folder, QStringList* pathArray, bool fullPath)
{
    if (pathArray) {
        QStringList work;
        if (!GetFilesInFolder(folder, &work, nullptr, fullPath))
            return 0;
        *pathArray = work;
        return qint16(work.size());
    }
    qint32 counter = 0;
    if (!GetFilesInFolder(folder, nullptr, &counter, fullPath))
        return 0;
    return qint16(counter);
}

// The old selection is dropped before anything is read, so it is gone even when no folder exists.
// Files keep the order of the folders given, sorted by name within each one.
bool FileLists::select(const QStringList& folders, const QString& where)
{
    FileSelection& sel = m_st.selection();
    sel.Files.clear();
    sel.CurrentFile = -1;
    try {
        for (const QString& path : folders) {
            if (!fileops::isFolder(path))
                continue;
            const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
            for (const QString& name : fileops::fileNames(folder))
                sel.Files << folder + QLatin1Char('/') + name;
        }
        return !sel.Files.isEmpty();
    } catch (const RunTimeError& e) {
        showError(e.number(), e.description(), where);
    } catch (const std::exception& e) {
        showError(Err::PathFileAccess, QString::fromLocal8Bit(e.what()), where);
    }
    return false;
}

// Moves first, then reports whether there is a current file. With two files the calls give true
// (index 0), true (index 1), then false, and the list is emptied; later calls stay false until
// select() runs again.
bool FileLists::GetFilesProperties()
{
    FileSelection& sel = m_st.selection();
    if (sel.Files.isEmpty())
        return false;
    if (sel.CurrentFile < 0) {
        sel.CurrentFile = 0;
    } else if (sel.CurrentFile + 1 < sel.Files.size()) {
        ++sel.CurrentFile;
    } else {
        // Walked once: the selection is spent.
        sel.CurrentFile = -1;
        sel.Files.clear();
    }
    return sel.CurrentFile >= 0;
}

// Sums independent bits: a dot file its owner may not write gives 1 + 2 + 32 = 35. The first bit
// follows the owner's permission flag, not what this process may do.
qint32 FileLists::attributesOf(const QString& path)
{
    const QFileInfo fi(path);
    qint32 bits = 0;
    if (!(fi.permissions() & QFileDevice::WriteOwner))
        bits |= 1;
    if (fi.fileName().startsWith(QLatin1Char('.')))
        bits |= 2;
    if (fi.isDir())
        bits |= 16;
    else if (fi.isFile())
        bits |= 32;
    return bits;
}

// Looks at the folder above the file's own: for /u/InBox/s1/a.txt it climbs from s1 to InBox and
// returns that. A file lying directly in InBox yields the name u, which matches neither box, so
// the result is empty. The comparison is case-sensitive.
QString FileLists::locationOf(const QString& path)
{
    QDir twoUp = QFileInfo(path).absoluteDir();
    if (!twoUp.cdUp())
        return {};
    const QString name = twoUp.dirName();
    if (name == QLatin1String("InBox") || name == QLatin1String("Sent"))
        return name;
    return {};
}

// Returns an empty string when the cursor is on no file, that is before the first
// GetFilesProperties() and after the last. Values are read from disk at each call, so they follow
// changes made since the selection.
QVariant FileLists::CurrentFileProperties(qint32 currentProperty)
{
    const FileSelection& sel = m_st.selection();
    if (sel.CurrentFile < 0 || sel.CurrentFile >= sel.Files.size())
        return QString();
    const QString path = sel.Files.at(sel.CurrentFile);
    const QFileInfo fi(path);
    switch (FilesProperites(currentProperty)) {
    case FilesProperites::Attributes:
        return attributesOf(path);
    case FilesProperites::DateCreated: {
        // Not every file system records a birth time; the last write stands in for it.
        const QDateTime born = fi.birthTime();
        return born.isValid() ? born : fi.lastModified();
    }
    case FilesProperites::DateLastAccessed:
        return fi.lastRead();
    case FilesProperites::DateLastModified:
        return fi.lastModified();
    case FilesProperites::Drive:
        // The root of the mounted volume that holds the file takes the place of a drive letter.
        return QStorageInfo(path).rootPath();
    case FilesProperites::Name:
    case FilesProperites::ShortName:
        return fi.fileName();
    case FilesProperites::ParentFolder:
        return fi.absolutePath();
    case FilesProperites::Size:
        return qint64(fi.size());
    case FilesProperites::FileType:
        return QMimeDatabase().mimeTypeForFile(fi).comment();
    case FilesProperites::FilesLocation:
        return locationOf(path);
    // Numbers outside the enum also end here and give the full path.
    case FilesProperites::Path:
    case FilesProperites::ShortPath:
    default:
        return fi.absoluteFilePath();
    }
}

}  // namespace nelk
