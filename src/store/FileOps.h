#pragma once

#include <QString>
#include <QStringList>

namespace nelk::fileops {

// Folder and file operations of the user database, failing with the run-time numbers the
// rest of the program knows: 53 file not found, 70 permission denied, 75 path/file access
// error, 76 path not found, 61 disk full. Each throws a RunTimeError.

// The application-defined failure text that goes with the database's own codes 1000-1004.
QString applicationDefinedError();

// Creates one folder level; the parent must exist.
void makeFolder(const QString& path);
// Puts src at dst, replacing a file there. The old dst survives a failed copy; a file put
// onto itself is left alone.
void replaceFile(const QString& src, const QString& dst, bool move);
void removeFile(const QString& path);
// Deletes a folder with all its content.
void removeTree(const QString& path);

// Plain files of a folder (dot files too, but for the partials of received files), in one
// stable order: by name, ignoring case, as the original platform lists them. Names only.
QStringList fileNames(const QString& folder);
// Subfolders of a folder, in the same order. Names only.
QStringList folderNames(const QString& folder);

bool isFolder(const QString& path);
// The same file by identity (device and inode), however each path spells it; false when
// either does not exist.
bool sameFile(const QString& a, const QString& b);
// Whether path is, by identity, one of the files fileNames(folder) names: one look at each
// entry and no list of names made, cheap enough for every offer.
bool sameAsFileIn(const QString& path, const QString& folder);
bool isFile(const QString& path);
// Bytes an unprivileged writer may still put on the volume that holds path; -1 when it
// cannot be told. One call to the file system, cheap enough for every offer.
qint64 bytesAvailable(const QString& path);

// Received files and their parts are only ever written as regular files of this account with
// one link: anyone who can write into an InBox could otherwise plant a symbolic or hard link
// there and have the next upload written into its target. Why the entry at path is not such a
// file ("SYMBOLIC LINK", "HARD LINK", "NOT A REGULAR FILE", "OWNED BY ANOTHER ACCOUNT"); empty
// when it is one or there is nothing.
QString unsafeEntry(const QString& path);
// Opens path for reading and writing without following a link, created (owner only) when it
// is missing, and checked again once open; throws as the other operations do, 75 for an entry
// that is not a file of ours. The descriptor belongs to the caller.
int openOwnFile(const QString& path);
// Gives the open file the mode a file created afresh gets (0666 less the umask): a file kept
// to its owner while it was incomplete is, once whole, like any other received file.
void giveNewFileMode(int fd);

}  // namespace nelk::fileops
