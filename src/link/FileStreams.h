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
    // Reads at most maxBytes at the read position for a sequenced frame: offset is where they
    // stand in the file; atEnd tells that the file ends with them (it is closed then, the phase
    // set as by ReadData). False when it cannot be read: an "ERROR_READ_DATA: " line has gone
    // to the peer.
    bool ReadChunk(qint64 maxBytes, QByteArray& chunk, qint64& offset, bool& atEnd);
    bool OpenStream(QString& errorText);
    bool CloseStream(QString& errorText);
    bool WriteData(const Frame& frame, QString& errorText);
    quint8 WriteFrame();
    // Closes the file of the transfer in progress, if one is open (carrier loss, hang-up). A
    // file being received is incomplete then and is thrown away; its target stays as it was.
    void CloseTransferFile();

private:
    void closeReadFile();
    quint8 fileReadWhole();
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
