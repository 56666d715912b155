#pragma once


#include <QByteArray>
#include <QString>

namespace nelk {

class Station;
struct Frame;

// File data streams: a file cut into frames for sending, received frames written back.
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
    // Closes the file of the transfer in progress, if one is open (carrier loss, hang-up).
    void CloseTransferFile();

private:
    Station& m_st;
};

}  // namespace nelk
