#pragma once

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QString>
#include <QStringList>

#include "store/PartialFiles.h"

#include <memory>
#include <optional>

namespace nelk {

class Station;
struct Frame;

// File data streams: a file cut into frames for sending, received frames written back. The
// file of the transfer in progress lives here; Transfer.FileNumber is nonzero while it is open.
class Connection;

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
    // crc: the CRC-32 of the frame's data when the caller has it already.
    bool WriteData(const Frame& frame, QString& errorText, std::optional<quint32> crc = std::nullopt);
    quint8 WriteFrame();
    // Closes the file of the transfer in progress, if one is open (carrier loss, hang-up,
    // failure). A file being received is incomplete then and is thrown away, but for the part
    // a call that agreed on resume keeps; its target stays as it was.
    void CloseTransferFile();

    // Resume (a call that agreed on it). Receiving, once the offer is read into Transfer: the
    // length of the part a cut call left of that file (same name, size and CRC), which becomes
    // Transfer.StartOffset and what the offer is answered with; 0 when nothing is kept.
    qint64 ResumeOffset();
    // Sending: takes the receiver's "RESUME=" answer; false when it is none or names no
    // offset within the file. OpenSendStream then starts at that offset.
    bool TakeResumeAnswer(const QString& reply);
    // Removes the partials older than [Link] PartialKeepDays from every user's InBox.
    void SweepPartials();

    // Failures. Why the transfer in progress is ending, when the peer said so (its error line,
    // its prompt): the first note until the transfer is over wins.
    void NoteFailure(const QString& cause);
    // The file of the transfer in progress did not cross (it is being received, or it is being
    // sent and was not delivered): an event names it and the cause, once per file and call.
    // Nothing when no such file is there.
    void ReportUncrossed(const QString& cause);
    // An offer or upload header refused before any frame: the event of the side that refused.
    void ReportRefused(const QString& name, bool receiving, const QString& cause);

private:
    void closeReadFile();
    quint8 fileReadWhole();
    void readFailed(const QString& description);
    void discardWriteFile();
    QFileDevice* writeFile() const;
    bool openPartial(const QString& path);
    QString partialPath() const;
    QString storedRecordPath() const;
    void keepStoredRecord();
    bool clearUnsafe(const QString& path);
    QString receivedFileError(qint64 received, bool exactSize);
    void reportResume();
    void reportRepeat();
    QString inboxOfCall() const;
    void noteDiskFull(int errorNumber);
    void reclaimSpace(const QString& folder, const std::optional<partials::Part>& incoming = std::nullopt);
    int partialKeepDays();
    void write(const QByteArray& bytes);
    void writeText(const QString& text);

    Station& m_st;
    QFile m_readFile;
    // A received file grows in a temporary file beside its target and replaces the target
    // only when its last frame has been written.
    std::unique_ptr<QSaveFile> m_writeFile;
    // In a call that agreed on resume it grows in its partial instead (see PartialFiles.h),
    // which a cut call leaves for the next one to go on with.
    std::unique_ptr<QFile> m_partFile;
    QString m_partPath;  // the descriptor it is open on was opened without following links
    // The record of the offered file when the offer repeats a file already stored whole: it
    // was answered as a resume at its end, and nothing is written.
    QString m_repeatOf;
    // The InBox whose volume a receive found full: its parts are thinned once the file is closed.
    QString m_spaceShortIn;
    bool m_repeatOpen = false;
    // The partials of the InBox a call receives into, by the name of their file: listed (and
    // swept) once per call, as every partial made or removed there meanwhile goes through here.
    struct KnownPartials {
        std::weak_ptr<Connection> call;
        QString folder;
        QHash<QString, QStringList> byName;
    };
    KnownPartials m_partials;
    QHash<QString, QStringList>& partialsIn(const QString& folder);
    QString m_failureCause;
};

}  // namespace nelk
