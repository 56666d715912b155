#pragma once

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include <memory>

namespace nelk {

class Station;
struct Frame;

// File data streams: a file cut into frames for sending, received frames written back. The
// file of the transfer in progress lives here; Transfer.FileNumber is nonzero while it is open.
class FileStreams {
public:
    explicit FileStreams(Station& station) : m_st(station) {}

    bool OpenSendStream(const QString& reply);
    // frameType: 0 for the first frame of a file, 1 afterwards; set to the type actually sent.
    quint8 ReadData(quint8& frameType);
    bool OpenStream(QString& errorText);
    bool CloseStream(QString& errorText);
    bool WriteData(const Frame& frame, QString& errorText);
    quint8 WriteFrame();
    // Closes the file of the transfer in progress, if one is open (carrier loss, hang-up). A
    // file being received is incomplete then and is thrown away; its target stays as it was.
    void CloseTransferFile();

private:
    void closeReadFile();
    void discardWriteFile();
    void write(const QByteArray& bytes);
    void writeText(const QString& text);

    Station& m_st;
    QFile m_readFile;
    // A received file grows in a temporary file beside its target and replaces the target
    // only when its last frame has been written.
    std::unique_ptr<QSaveFile> m_writeFile;
};

}  // namespace nelk
