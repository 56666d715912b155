#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

namespace nelk {

class StoreServices;

// What CurrentFileProperties returns (the spelling is the automation interface's).
enum class FilesProperites : qint32 {
    Attributes = 0,
    DateCreated = 1,
    DateLastAccessed = 2,
    DateLastModified = 3,
    Drive = 4,
    Name = 5,
    ParentFolder = 6,
    Path = 7,
    ShortName = 8,
    ShortPath = 9,
    Size = 10,
    FileType = 11,
    FilesLocation = 12,
};

// Where Connection.SelectFiles looks.
enum class FilesLocation : qint32 { missing = 0, OutBox = 1, InBox = 2, Sent = 3 };

// Listing folders and the one file cursor of the program (Station::fileSelection), shared by
// User and Connection.
class FileLists {
public:
    explicit FileLists(StoreServices& station) : m_st(station) {}

    // The files of a folder into an array (full paths or names), or counted, or just looked
    // for (both null). False when the folder is missing (list untouched) or holds no file (an
    // array is left holding one empty entry). Failures show a message box.
    bool GetFilesInFolder(const QString& path, QStringList* array, qint32* counter, bool fullPath);
    bool GetFilesInFolder(const QString& path, QStringList& array, bool fullPath = true)
    {
        return GetFilesInFolder(path, &array, nullptr, fullPath);
    }

    // FilesToSend, FilesReceived and FilesSended: the number of files in the folder; a given
    // array receives them, and is left as it was when there are none.
    qint16 countFiles(const QString& folder, QStringList* pathArray, bool fullPath);

    // Replaces the selection with the files of these folders (missing ones skipped); true when
    // at least one file was selected. Failures show a message box titled `where`.
    bool select(const QStringList& folders, const QString& where);
    bool GetFilesProperties();
    QVariant CurrentFileProperties(qint32 currentProperty);

    // File attribute bits as the automation side knows them.
    static qint32 attributesOf(const QString& path);
    // "InBox" or "Sent" for a file of a session folder, else "".
    static QString locationOf(const QString& path);

    // The system-modal error box of the listing and cursor members.
    void showError(int number, const QString& description, const QString& title);

private:
    StoreServices& m_st;
};

}  // namespace nelk
