#include "store/FileOps.h"

#include "platform/RunTimeError.h"
#include "store/PartialFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace nelk::fileops {

namespace {

[[noreturn]] void throwErrno(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        throw RunTimeError(Err::PathNotFound, QStringLiteral("Path not found"));
    case EACCES:
    case EPERM:
    case EROFS:
        throw RunTimeError(Err::PermissionDenied, QStringLiteral("Permission denied"));
    case ENOSPC:
    case EDQUOT:
        throw RunTimeError(61, QStringLiteral("Disk full"));
    default:
        throw RunTimeError(
            Err::PathFileAccess,
            QStringLiteral("Path/File access error (%1)").arg(QString::fromLocal8Bit(std::strerror(err))));
    }
}

// The bytes live only until the end of the full expression, so constData() may be passed straight
// into a call but not kept.
QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// Without this test a copy into a missing folder would be reported as "Permission denied", since
// copyReplacing() asks whether the folder is writable and a missing one is not.
void requireFolderOf(const QString& path)
{
    if (!isFolder(QFileInfo(path).absolutePath()))
        throw RunTimeError(Err::PathNotFound, QStringLiteral("Path not found"));
}

void copyReplacing(const QString& src, const QString& dst)
{
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly)) {
        if (in.error() == QFileDevice::PermissionsError)
            throwErrno(EACCES);
        throw RunTimeError(Err::PathFileAccess, in.errorString());
    }
    // Written beside the target and renamed over it, so the old target stays until the copy is whole.
    QSaveFile out(dst);
    if (!out.open(QIODevice::WriteOnly)) {
        // The temporary file is created in the target folder, so that folder's permissions decide
        // which error is reported.
        if (!QFileInfo(QFileInfo(dst).absolutePath()).isWritable())
            throwErrno(EACCES);
        throw RunTimeError(Err::PathFileAccess, out.errorString());
    }
    QByteArray chunk;
    // Copies in pieces of 1 MiB, so memory use does not grow with the file: 2.5 MiB takes three
    // writes. An empty read means either the end or an error, hence the check of in.error() before
    // the commit.
    while (!(chunk = in.read(1 << 20)).isEmpty()) {
        if (out.write(chunk) != chunk.size()) {
            out.cancelWriting();
            throw RunTimeError(Err::PathFileAccess, out.errorString());
        }
    }
    if (in.error() != QFileDevice::NoError) {
        out.cancelWriting();
        throw RunTimeError(Err::PathFileAccess, in.errorString());
    }
    if (!out.commit())
        throw RunTimeError(Err::PathFileAccess, out.errorString());
    QFile::setPermissions(dst, in.permissions());
}

}  // namespace

qint64 bytesAvailable(const QString& path)
{
    struct statvfs volume {};
    if (::statvfs(QFile::encodeName(path).constData(), &volume) != 0)
        return -1;
    return qint64(volume.f_bavail) * qint64(volume.f_frsize);
}

// stat() follows links, so a symbolic link and its target, or two hard links, count as the same
// file. A dst that does not exist yet gives false, and replaceFile() goes on.
bool sameFile(const QString& a, const QString& b)
{
    struct stat sa {};
    struct stat sb {};
    if (::stat(native(a).constData(), &sa) != 0 || ::stat(native(b).constData(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool sameAsFileIn(const QString& path, const QString& folder)
{
    struct stat target {};
    if (::stat(native(path).constData(), &target) != 0)
        return false;
    DIR* dir = ::opendir(native(folder).constData());
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st {};
        // Followed, as a listing of files takes a link to a file for that file.
        if (::fstatat(::dirfd(dir), name, &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (st.st_dev == target.st_dev && st.st_ino == target.st_ino && !partials::isPartial(QFile::decodeName(name))) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

QString applicationDefinedError()
{
    return QStringLiteral("Application-defined or object-defined error");
}

// The process's umask narrows 0777. A folder that already exists is an error too, reported as a
// path/file access error.
void makeFolder(const QString& path)
{
    if (::mkdir(native(path).constData(), 0777) != 0)
        throwErrno(errno);
}

void replaceFile(const QString& src, const QString& dst, bool move)
{
    if (!isFile(src))
        throw RunTimeError(Err::FileNotFound, QStringLiteral("File not found"));
    requireFolderOf(dst);
    // Comes before any change to either file; src is kept here even when a move was asked for.
    if (sameFile(src, dst))
        return;
    if (isFolder(dst))
        throw RunTimeError(Err::PathFileAccess, QStringLiteral("Path/File access error"));
    if (move) {
        if (std::rename(native(src).constData(), native(dst).constData()) == 0)
            return;
        // EXDEV means that src and dst lie on different file systems. The move then becomes a
        // copy, and src is removed only once the copy has been committed.
        if (errno != EXDEV)
            throwErrno(errno);
        copyReplacing(src, dst);
        removeFile(src);
        return;
    }
    copyReplacing(src, dst);
}

namespace {

QString unsafeStat(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("SYMBOLIC LINK");
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("NOT A REGULAR FILE");
    if (st.st_nlink != 1)
        return QStringLiteral("HARD LINK");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("OWNED BY ANOTHER ACCOUNT");
    return {};
}

}  // namespace

QString unsafeEntry(const QString& path)
{
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0)
        return {};
    return unsafeStat(st);
}

int openOwnFile(const QString& path)
{
    const int fd = ::open(native(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            throw RunTimeError(Err::PathFileAccess, QStringLiteral("Path/File access error"));
        throwErrno(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !unsafeStat(st).isEmpty()) {
        ::close(fd);
        throw RunTimeError(Err::PathFileAccess, QStringLiteral("Path/File access error"));
    }
    return fd;
}

void giveNewFileMode(int fd)
{
    // The umask as the kernel reports it: reading it with umask() would change it for a moment
    // under every other thread.
    mode_t mask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint value = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    mask = mode_t(value);
                break;
            }
        }
    }
    if (::fchmod(fd, 0666 & ~mask) != 0)
        throwErrno(errno);
}

void removeFile(const QString& path)
{
    if (::unlink(native(path).constData()) != 0) {
        if (errno == ENOENT)
            throw RunTimeError(Err::FileNotFound, QStringLiteral("File not found"));
        throwErrno(errno);
    }
}

// Not all or nothing: when one entry cannot be deleted, others may already be gone by the time
// this throws.
void removeTree(const QString& path)
{
    if (!isFolder(path))
        throw RunTimeError(Err::PathNotFound, QStringLiteral("Path not found"));
    if (!QDir(path).removeRecursively()) {
        if (!QFileInfo(QFileInfo(path).absolutePath()).isWritable())
            throwErrno(EACCES);
        throw RunTimeError(Err::PathFileAccess, QStringLiteral("Path/File access error"));
    }
}

QStringList fileNames(const QString& folder)
{
    QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    names.removeIf([](const QString& name) { return partials::isPartial(name); });
    return names;
}

QStringList folderNames(const QString& folder)
{
    return QDir(folder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

bool isFolder(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

// True for whatever exists and is not a folder; a symbolic link counts by its target, so a broken
// one is false.
bool isFile(const QString& path)
{
    const QFileInfo fi(path);
    return !path.isEmpty() && fi.exists() && !fi.isDir();
}

}  // namespace nelk::fileops
