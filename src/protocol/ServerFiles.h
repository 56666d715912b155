#pragma once


#include <QByteArray>
#include <QString>

namespace nelk {

class Station;
struct Frame;

// The server's file transfer commands.
class ServerFiles {
public:
    explicit ServerFiles(Station& station) : m_st(station) {}

    bool CheckFile(const QString& name);
    bool GetFile();
    bool GetAllFiles();
    bool ParseFileHeader(const QString& header);
    QString MakeInBoxPath(QString& name, const QString& folder);
    void ListFolder(const QString& path, bool fullPaths, bool withSubfolders);

private:
    Station& m_st;
};

}  // namespace nelk
