#include "link/FileStreams.h"

#include "link/CallStatistics.h"
#include "link/Extension.h"
#include "link/Frame.h"
#include "link/FrameEngine.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "platform/CodePage.h"
#include "platform/RunTimeError.h"
#include "store/Connection.h"
#include "store/FileOps.h"
#include "store/PartialFiles.h"
#include "store/Reporter.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"

#include <QFileInfo>
#include <QStorageInfo>

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <limits>
#include <utility>

// A file crosses the link as frames of at most 255 data bytes (see Frame.cpp). Sending cuts it
// into a FileBegin frame, FileData frames and a FileEnd frame, or one FileWhole frame when it
// fits, or one FileEmpty frame; receiving writes each frame's data in order. Every failure
// becomes a result and a text for the peer; nothing is thrown out of these routines.
//
// Resume, in a call that agreed on RESUME (it needs CRC32: the offer's CRC tells that the
// file offered is the one the part was cut from). The receiver keeps a file as it grows in
// its partial, "." name "." size "." CRC ".part" directly in the user's InBox; a cut call,
// a time-out or the sender's failure leave the partial, only a check that fails (CRC, size)
// removes it. The next offer of that file (same name, size and CRC) finds a partial of p
// bytes, 0 < p <= size, and is answered with its offset instead of the classic go-ahead:
//     a download: the calling side answers the offer with  "RESUME=" p CR
//     an upload:  the server answers the header with       CR LF "RESUME=" p ":"
//                 before its first DLE (the calling side cuts the line at the colon)
// The sender starts reading at p: with classic frames the rest goes as a frame series of its
// own (FileBegin ... FileEnd, or one FileWhole, of 0 bytes when p is the whole size), with
// sequenced frames the first frame's OFFSET is p. The receiver appends to the partial, and
// the whole-file CRC runs over the partial's bytes first, so it covers the joined file. A
// complete file with the right CRC takes its final name as ever; then the partial is gone.
// Both sides report "RESUME: " name " AT " p " OF " size. An offer without a partial is
// answered as in the classic link, and a call that did not agree on RESUME never makes one.

namespace nelk {

namespace {

// The one file of the transfer is always the first free file number.
constexpr qint16 kFileNumber = 1;

const QString kBadFileName = QStringLiteral("Bad file name or number");
const QString kPathFileAccess = QStringLiteral("Path/File access error");

[[noreturn]] void fail(int number, const QString& description)
{
    throw RunTimeError(number, description);
}

constexpr int kDiskFull = 61;

// Qt reports a write to a full volume as a plain write error of no text: errno, read before
// anything else runs, or the volume's free space tells.
bool diskFull(const QFileDevice& file, int error)
{
    if (file.error() == QFileDevice::ResourceError || error == ENOSPC || error == EDQUOT)
        return true;
    if (file.error() != QFileDevice::WriteError || file.fileName().isEmpty())
        return false;
    const QStorageInfo volume(QFileInfo(file.fileName()).absolutePath());
    return volume.isValid() && volume.bytesAvailable() < 4096;
}

// What a failing file device amounts to, as the run-time error the peer knows.
[[noreturn]] void failFrom(const QFileDevice& file)
{
    const int error = errno;
    if (diskFull(file, error))
        fail(kDiskFull, QStringLiteral("Disk full"));
    fail(Err::PathFileAccess, kPathFileAccess);
}

// Text of an open or close failure after its "ERROR_..._STREAM: " prefix.
QString streamErrorText(const RunTimeError& e)
{
    switch (e.number()) {
    case Err::BadFileNameOrNumber:
        return QStringLiteral("BAD FILE NAME");
    case Err::PathFileAccess:
        return e.description().toUpper();
    case Err::PathNotFound:
        return QStringLiteral("PATH NOT FOUND");
    case kDiskFull:
        return QStringLiteral("DISK FULL");
    default:
        return QStringLiteral("%1 (%2)").arg(e.number()).arg(e.description());
    }
}

// position of total as a whole percentage, rounded, never above 100.
quint8 percentOf(qint64 position, qint64 total)
{
    if (total <= 0)
        return 0;
    const qint64 p = (position * 100 + total / 2) / total;
    return quint8(std::clamp<qint64>(p, 0, 100));
}

}  // namespace

void FileStreams::write(const QByteArray& bytes)
{
    m_st.serial().output(bytes);
}

void FileStreams::writeText(const QString& text)
{
    m_st.serial().output(m_st.codePage().encode(text));
}

void FileStreams::closeReadFile()
{
    if (m_readFile.isOpen())
        m_readFile.close();
}

void FileStreams::discardWriteFile()
{
    m_repeatOpen = false;
    if (m_writeFile) {
        m_writeFile->cancelWriting();
        m_writeFile.reset();  // removes the temporary file
    }
    if (m_partFile) {
        // Kept for the next call, flushed by the close; a part without a byte is of no use.
        const std::unique_ptr<QFile> part = std::move(m_partFile);
        part->close();
        if (QFileInfo(m_partPath).size() == 0)
            QFile::remove(m_partPath);
    }
}

QFileDevice* FileStreams::writeFile() const
{
    if (m_partFile)
        return m_partFile.get();
    return m_writeFile.get();
}

// Where the file being received grows in a call that agreed on resume; empty when it grows
// in a temporary file (a classic call, an offer without CRC, no user, a name too long).
QString FileStreams::partialPath() const
{
    const TransferState& t = m_st.Transfer;
    if (!Ext::ofCall(m_st).has(Ext::Resume) || !t.HasCrc || t.FileName.isEmpty())
        return {};
    const std::shared_ptr<User>& user = m_st.userData().currentUserPeek();
    const QString name = partials::fileName({t.FileName, t.FileSize, t.Crc});
    if (!user || name.isEmpty())
        return {};
    return user->UserFolderFullPath() + QStringLiteral("/InBox/") + name;
}

// The record left when the file of the offer was stored whole; empty when there is no partial.
QString FileStreams::storedRecordPath() const
{
    const QString part = partialPath();
    if (part.isEmpty())
        return {};
    const TransferState& t = m_st.Transfer;
    const QString name = partials::fileName({t.FileName, t.FileSize, t.Crc, true});
    if (name.isEmpty())
        return {};
    return QFileInfo(part).absolutePath() + QLatin1Char('/') + name;
}

// The file has been stored whole from its partial: a later offer of it is a repeat. A record
// that cannot be written only loses that recognition.
void FileStreams::keepStoredRecord()
{
    const TransferState& t = m_st.Transfer;
    if (t.FileSize <= 0)
        return;
    try {
        const QString path = storedRecordPath();
        if (path.isEmpty() || !clearUnsafe(path))
            return;
        QFile record(path);
        const int fd = fileops::openOwnFile(path);
        if (!record.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            return;
        }
        record.resize(0);
        // Its time is the store's, which the sweep goes by.
        record.setFileTime(m_st.timers().now(), QFileDevice::FileModificationTime);
        record.close();
        QStringList& sameName = partialsIn(QFileInfo(path).absolutePath())[t.FileName];
        if (!sameName.contains(QFileInfo(path).fileName()))
            sameName.append(QFileInfo(path).fileName());
    } catch (...) {
        // Without the record a late repeat is stored again, as on a classic link.
    }
}

// The InBox a call that agreed on resume receives into; empty otherwise.
QString FileStreams::inboxOfCall() const
{
    if (!Ext::ofCall(m_st).has(Ext::Resume))
        return {};
    const std::shared_ptr<User>& user = m_st.userData().currentUserPeek();
    return user ? user->UserFolderFullPath() + QStringLiteral("/InBox") : QString();
}

void FileStreams::noteDiskFull(int errorNumber)
{
    if (errorNumber == kDiskFull && m_spaceShortIn.isEmpty())
        m_spaceShortIn = inboxOfCall();
}

// Space is short where parts are kept: what can no longer complete goes, and the station says so.
void FileStreams::reclaimSpace(const QString& folder, const std::optional<partials::Part>& incoming)
{
    try {
        const QStringList removed = partials::reclaim(folder, incoming);
        m_partials.call.reset();  // listed afresh at the next offer
        if (!removed.isEmpty())
            m_st.reporter().RaiseEventChangeStatus(
                StatusTypes::Error, 25,
                QStringLiteral("DISK FULL: PARTS REMOVED: %1").arg(removed.join(QStringLiteral(", "))),
                QStringLiteral("Диск заполнен, удалены части файлов: %1").arg(removed.join(QStringLiteral(", "))));
    } catch (...) {
        // Thinning parts only frees space: what stays is used only if it still matches an offer.
    }
}

int FileStreams::partialKeepDays()
{
    return Ext::linkNumber(m_st, "PartialKeepDays", partials::DefaultKeepDays, 0, std::numeric_limits<int>::max());
}

void FileStreams::reportResume()
{
    const TransferState& t = m_st.Transfer;
    m_st.statistics().fileResumed(t.StartOffset);
    m_st.reporter().RaiseEventChangeStatus(
        StatusTypes::Data, 4,
        QStringLiteral("RESUME: %1 AT %2 OF %3").arg(t.FileName).arg(t.StartOffset).arg(t.FileSize),
        QStringLiteral("Продолжение файла %1 с байта %2 из %3").arg(t.FileName).arg(t.StartOffset).arg(t.FileSize));
}

QHash<QString, QStringList>& FileStreams::partialsIn(const QString& folder)
{
    KnownPartials& known = m_partials;
    const std::shared_ptr<Connection>& call = m_st.LinkSession;
    if (!call || known.call.lock() != call || known.folder != folder) {
        partials::sweep(folder, m_st.timers().now(), partialKeepDays());
        known.call = call;
        known.folder = folder;
        known.byName.clear();
        for (const QString& name : partials::names(folder))
            known.byName[partials::parse(name)->name].append(name);
    }
    return known.byName;
}

qint64 FileStreams::ResumeOffset()
{
    TransferState& t = m_st.Transfer;
    t.StartOffset = 0;
    m_repeatOf.clear();
    try {
        const QString path = partialPath();
        if (path.isEmpty())
            return 0;
        const QString folder = QFileInfo(path).absolutePath();
        partialsIn(folder);
        if (!clearUnsafe(path))
            return 0;
        // Not room for the rest of this file: parts that can no longer complete make room.
        if (const qint64 free = fileops::bytesAvailable(folder);
            free >= 0 && free < t.FileSize - std::max<qint64>(0, QFileInfo(path).size())) {
            reclaimSpace(folder, partials::Part{t.FileName, t.FileSize, t.Crc});
            partialsIn(folder);
        }
        const QFileInfo part(path);
        if (!part.isFile() || part.size() == 0) {
            // No part: the file may have been stored whole already, its last ACK too late.
            const QString record = storedRecordPath();
            if (t.FileSize > 0 && !record.isEmpty() && QFileInfo(record).isFile() && clearUnsafe(record)
                && QFileInfo(record).isFile()) {
                m_repeatOf = record;
                t.StartOffset = t.FileSize;
                reportRepeat();
            }
            return t.StartOffset;
        }
        // Longer than the file it claims to be the start of: it went wrong somewhere.
        if (part.size() > t.FileSize) {
            QFile::remove(path);
            return 0;
        }
        t.StartOffset = part.size();
        if (t.StartOffset > 0)
            reportResume();
        return t.StartOffset;
    } catch (...) {
        t.StartOffset = 0;
        m_repeatOf.clear();
        return 0;
    }
}

void FileStreams::reportRepeat()
{
    const TransferState& t = m_st.Transfer;
    // No byte of it crosses again: its line in the statistics says so, as the sender's does.
    m_st.statistics().fileResumed(t.StartOffset);
    m_st.reporter().RaiseEventChangeStatus(
        StatusTypes::Data, 5, QStringLiteral("ALREADY RECEIVED: %1 OF %2 BYTES").arg(t.FileName).arg(t.FileSize),
        QStringLiteral("Файл %1 (%2 байт) уже принят").arg(t.FileName).arg(t.FileSize));
}

bool FileStreams::TakeResumeAnswer(const QString& reply)
{
    TransferState& t = m_st.Transfer;
    const QString answer = reply.trimmed().toUpper();
    if (!answer.startsWith(Ext::ResumeKey) || !Ext::ofCall(m_st).has(Ext::Resume)
        || t.Direction != TransferState::Sending)
        return false;
    bool ok = false;
    const qint64 offset = answer.mid(Ext::ResumeKey.size()).toLongLong(&ok);
    if (!ok || offset <= 0 || offset > t.FileSize)
        return false;
    t.StartOffset = offset;
    try {
        reportResume();
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
    return true;
}

void FileStreams::SweepPartials()
{
    try {
        const std::shared_ptr<Users> users = m_st.userData().Users();
        if (!users)
            return;
        const int days = partialKeepDays();
        for (const std::shared_ptr<User>& user : users->list())
            partials::sweep(user->UserFolderFullPath() + QStringLiteral("/InBox"), m_st.timers().now(), days);
    } catch (...) {
        // Sweeping old parts is housekeeping: what cannot be read now is swept on a later call.
    }
}

// The peer's answer to an announcement: DLE, "OK", "NULLSTRING", "REPEAT" (any case) or an
// empty line let the transfer start. "REPEAT" asks for the previous file of a series again: the
// file just offered goes back to the front of the list of files to offer.
bool FileStreams::OpenSendStream(const QString& reply)
{
    const QString answer = reply.toUpper();
    const bool allowed = reply == QString(QChar(Ctl::DLE)) || answer.isEmpty() || answer == Line::Ok
                         || answer == QLatin1String("NULLSTRING") || answer == QLatin1String("REPEAT")
                         || TakeResumeAnswer(reply);
    if (!allowed)
        return false;
    try {
        TransferState& t = m_st.Transfer;
        if (answer == QLatin1String("REPEAT")) {
            QStringList& list = m_st.proto.GiveList;
            if (list.isEmpty())
                list.append(t.FilePath);
            else
                list[0] = t.FilePath;
            t = m_st.SavedTransfer;
            t.Percent = 0;
            t.Phase = TransferState::BeforeFirstFrame;
            t.StartOffset = 0;
        }
        closeReadFile();
        t.FileNumber = 0;
        if (t.FilePath.isEmpty())
            return false;
        m_readFile.setFileName(t.FilePath);
        if (!m_readFile.open(QIODevice::ReadOnly))
            return false;
        if (t.StartOffset > 0 && (t.StartOffset > m_readFile.size() || !m_readFile.seek(t.StartOffset))) {
            closeReadFile();
            return false;
        }
        t.FileNumber = kFileNumber;
        if (m_st.LinkSession)
            m_st.LinkSession->Status = StatusTypes::DataMode;
        m_st.portEvents().SetTrayIcon(0);
        return true;
    } catch (...) {
        return false;
    }
}

// Reads the next chunk of the open file, sends it as a frame and tells what is left: 0 failure
// (an "ERROR_READ_DATA: " line has gone to the peer), 1 more frames follow, 2 the only or last
// file went out whole, 3 a file of a series went out whole.
quint8 FileStreams::ReadData(quint8& frameType)
{
    TransferState& t = m_st.Transfer;
    try {
        if (!m_readFile.isOpen())
            fail(Err::BadFileNameOrNumber, kBadFileName);
        const qint64 length = m_readFile.size();
        const qint64 position = m_readFile.pos();
        QByteArray chunk;
        if (length != 0) {
            // A file that shrank under the read position would never come to its end.
            if (position > length)
                fail(62, QStringLiteral("Input past end of file"));
            const qint64 count = std::min<qint64>(255, length - position);
            chunk = m_readFile.read(count);
            if (chunk.size() != count)
                failFrom(m_readFile);
            t.Percent = percentOf(m_readFile.pos(), length);
        } else {
            frameType = FileEmpty;
        }
        m_st.statistics().fileProgress(m_readFile.pos());
        m_st.portEvents().RefreshTerminalCaption();

        const bool atEnd = m_readFile.pos() == length;
        if (atEnd) {
            if (frameType == FileBegin)
                frameType = FileWhole;
            else if (frameType == FileData)
                frameType = FileEnd;
        }
        m_st.CurrentFrame = PackFrame(chunk, frameType);
        if (!m_st.CurrentFrame.Error.isEmpty()) {
            readFailed(m_st.CurrentFrame.Error);
            return 0;
        }
        if (!atEnd) {
            t.Phase = TransferState::MoreFrames;
            write(m_st.CurrentFrame.Bytes);
            return TransferState::MoreFrames;
        }
        write(m_st.CurrentFrame.Bytes);
        return fileReadWhole();
    } catch (const RunTimeError& e) {
        readFailed(QStringLiteral("(%1) %2").arg(e.number()).arg(e.description()));
        return 0;
    } catch (...) {
        readFailed(QString());
        return 0;
    }
}

bool FileStreams::ReadChunk(qint64 maxBytes, QByteArray& chunk, qint64& offset, bool& atEnd)
{
    TransferState& t = m_st.Transfer;
    try {
        if (!m_readFile.isOpen())
            fail(Err::BadFileNameOrNumber, kBadFileName);
        const qint64 length = m_readFile.size();
        offset = m_readFile.pos();
        if (offset > length)
            fail(62, QStringLiteral("Input past end of file"));
        const qint64 count = std::min(maxBytes, length - offset);
        chunk = m_readFile.read(count);
        if (chunk.size() != count)
            failFrom(m_readFile);
        if (length > 0)
            t.Percent = percentOf(m_readFile.pos(), length);
        m_st.statistics().fileProgress(m_readFile.pos());
        m_st.portEvents().RefreshTerminalCaption();
        atEnd = m_readFile.pos() == length;
        if (atEnd)
            fileReadWhole();
        else
            t.Phase = TransferState::MoreFrames;
        return true;
    } catch (const RunTimeError& e) {
        readFailed(QStringLiteral("(%1) %2").arg(e.number()).arg(e.description()));
        return false;
    } catch (...) {
        readFailed(QString());
        return false;
    }
}

// The file being sent cannot be read: it is closed, and the peer hears why (when there is a why).
void FileStreams::readFailed(const QString& description)
{
    closeReadFile();
    m_st.Transfer.FileNumber = 0;
    if (description.isEmpty())
        return;
    try {
        writeText(QStringLiteral("\r\nERROR_READ_DATA: ") + description);
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

// The file's last bytes are read: it is closed, and the phase tells what follows its last
// acknowledgement.
quint8 FileStreams::fileReadWhole()
{
    TransferState& t = m_st.Transfer;
    closeReadFile();
    t.FileNumber = 0;
    switch (m_st.proto.MoreFiles) {
    case TransferState::SingleFile:
        t.Phase = TransferState::LastFileSent;
        return TransferState::LastFileSent;
    case TransferState::SeriesOfFiles:
        m_st.SavedTransfer = t;
        m_st.SavedTransfer.Percent = 0;
        t.Phase = TransferState::SeriesFileSent;
        return TransferState::SeriesFileSent;
    default:
        return TransferState::MoreFrames;
    }
}

// Opens the received file. It is written beside FilePath and takes its place on CloseStream,
// so a file of that name stays whole until the new one is complete.
bool FileStreams::OpenStream(QString& errorText)
{
    TransferState& t = m_st.Transfer;
    try {
        discardWriteFile();
        t.FileNumber = 0;
        if (t.FilePath.isEmpty())
            fail(Err::BadFileNameOrNumber, kBadFileName);
        const QFileInfo target(t.FilePath);
        m_repeatOpen = false;
        if (!QFileInfo(target.absolutePath()).isDir())
            fail(Err::PathNotFound, QStringLiteral("Path not found"));
        if (target.isDir())
            fail(Err::PathFileAccess, kPathFileAccess);
        if (!clearUnsafe(target.absoluteFilePath()))
            fail(Err::PathFileAccess, kPathFileAccess);
        t.WrittenCrc = 0;
        if (!m_repeatOf.isEmpty() && t.StartOffset == t.FileSize && m_repeatOf == storedRecordPath()) {
            // A repeat: the stored copy's CRC is the offer's, and no byte is to come.
            t.WrittenCrc = t.Crc;
            m_repeatOpen = true;
        } else if (const QString part = partialPath(); !part.isEmpty()) {
            if (!openPartial(part)) {
                errorText = QStringLiteral("ERROR_OPEN_STREAM: RESUME PART MISSING");
                return false;
            }
        } else {
            auto file = std::make_unique<QSaveFile>(target.absoluteFilePath());
            if (!file->open(QIODevice::WriteOnly))
                failFrom(*file);
            m_writeFile = std::move(file);
        }
        t.FileNumber = kFileNumber;
        return true;
    } catch (const RunTimeError& e) {
        m_partFile.reset();
        noteDiskFull(e.number());
        errorText = QStringLiteral("ERROR_OPEN_STREAM: ") + streamErrorText(e);
        return false;
    }
}

// Opens the partial to append at StartOffset, the CRC run over what it holds; false when it
// no longer has the bytes the offer was answered with. Started afresh, it is emptied, and the
// partials of older versions of the file go.
bool FileStreams::openPartial(const QString& path)
{
    TransferState& t = m_st.Transfer;
    const QString folder = QFileInfo(path).absolutePath();
    const QString own = QFileInfo(path).fileName();
    QStringList& sameName = partialsIn(folder)[t.FileName];
    sameName.removeIf([&](const QString& name) {
        if (name == own)
            return false;
        QFile::remove(folder + QLatin1Char('/') + name);
        return true;
    });
    if (!sameName.contains(own))
        sameName.append(own);
    if (!clearUnsafe(path))
        fail(Err::PathFileAccess, kPathFileAccess);
    auto file = std::make_unique<QFile>(path);
    const int fd = fileops::openOwnFile(path);
    if (!file->open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        failFrom(*file);
    }
    if (file->size() < t.StartOffset)
        return false;
    if (file->size() > t.StartOffset && !file->resize(t.StartOffset))
        failFrom(*file);
    quint32 crc = 0;
    while (file->pos() < t.StartOffset) {
        const QByteArray block = file->read(std::min<qint64>(1 << 16, t.StartOffset - file->pos()));
        if (block.isEmpty())
            failFrom(*file);
        crc = Ext::crc32(block, crc);
    }
    t.WrittenCrc = crc;
    t.Percent = percentOf(t.StartOffset, t.FileSize);
    m_partFile = std::move(file);
    m_partPath = path;
    return true;
}

// Closes the file of the transfer; a received file replaces its target here. Classic frames
// carry no sequence number, so a frame lost whole leaves a gap and a copy of a frame that the
// line duplicated as a piece of its own is written twice; the announced size is the one check
// left. A file shorter or longer than a non-zero announced size is thrown away like any other
// failed transfer (an announced 0 is a peer that named no size). A partial that fails a check
// is removed: going on from it could never give the file.
bool FileStreams::CloseStream(QString& errorText)
{
    TransferState& t = m_st.Transfer;
    try {
        closeReadFile();
        t.FileNumber = 0;
        if (std::exchange(m_repeatOpen, false)) {
            // The copy stored before stays; the record's time is renewed, as a part's would be.
            m_repeatOf.clear();
            keepStoredRecord();
            if (m_st.LinkSession)
                m_st.LinkSession->StoredBefore.append(t.FileName);
            m_st.statistics().fileCrossed();
            return true;
        }
        if (m_writeFile) {
            const std::unique_ptr<QSaveFile> file = std::move(m_writeFile);
            errorText = receivedFileError(file->size(), false);
            if (!errorText.isEmpty()) {
                file->cancelWriting();
                return false;
            }
            if (!file->commit())
                failFrom(*file);
        } else if (m_partFile) {
            const std::unique_ptr<QFile> part = std::move(m_partFile);
            if (!part->flush())
                failFrom(*part);
            // Should it fail its checks, it goes; whole, it takes its name with this mode.
            fileops::giveNewFileMode(part->handle());
            part->close();
            errorText = receivedFileError(QFileInfo(m_partPath).size(), true);
            if (!errorText.isEmpty()) {
                QFile::remove(m_partPath);
                return false;
            }
            // A failed rename keeps the whole partial: the next offer goes on at its end.
            if (!clearUnsafe(t.FilePath))
                fail(Err::PathFileAccess, kPathFileAccess);
            fileops::replaceFile(m_partPath, t.FilePath, true);
            keepStoredRecord();
        } else {
            return true;
        }
        // Whole under its name: this is where the file has crossed.
        m_st.statistics().fileCrossed();
        return true;
    } catch (const RunTimeError& e) {
        noteDiskFull(e.number());
        errorText = QStringLiteral("ERROR_CLOSE_STREAM: ") + streamErrorText(e);
        return false;
    }
}

// Why a received file of that length fails its checks (reported as an event for a CRC
// mismatch); empty when it passes.
QString FileStreams::receivedFileError(qint64 received, bool exactSize)
{
    const TransferState& t = m_st.Transfer;
    if ((t.FileSize > 0 && received != t.FileSize) || (exactSize && received > t.FileSize))
        return QStringLiteral("ERROR_CLOSE_STREAM: %1 THAN ANNOUNCED (%2 OF %3 BYTES)")
            .arg(received < t.FileSize ? QStringLiteral("SHORTER") : QStringLiteral("LONGER"))
            .arg(received)
            .arg(t.FileSize);
    if (t.HasCrc && t.WrittenCrc != t.Crc) {
        const QString text = QStringLiteral("ERROR_CLOSE_STREAM: %1 (%2, ANNOUNCED %3)")
                                 .arg(Ext::CrcMismatch, Ext::crcText(t.WrittenCrc), Ext::crcText(t.Crc));
        m_st.reporter().RaiseEventChangeStatus(StatusTypes::Error, 0, text + QStringLiteral(": ") + t.FileName,
                                               QStringLiteral("Ошибка контрольной суммы файла ") + t.FileName);
        return text;
    }
    return {};
}

// Appends the frame's data bytes to the received file and moves the percentage on.
bool FileStreams::WriteData(const Frame& frame, QString& errorText, std::optional<quint32> crc)
{
    TransferState& t = m_st.Transfer;
    try {
        if (m_repeatOpen && t.FileNumber != 0) {
            if (frame.Bytes.isEmpty())
                return true;
            m_repeatOpen = false;
            m_repeatOf.clear();
            errorText = receivedFileError(t.FileSize + frame.Bytes.size(), true);
            return false;
        }
        QFileDevice* file = writeFile();
        if (!file || t.FileNumber == 0)
            fail(Err::BadFileNameOrNumber, kBadFileName);
        // Bytes beyond the announced size can only fail the file: refused as they come, so a
        // peer cannot fill the disk behind a small announcement.
        if (t.FileSize > 0 && file->pos() + frame.Bytes.size() > t.FileSize) {
            errorText = receivedFileError(file->pos() + frame.Bytes.size(), true);
            if (m_partFile) {
                const std::unique_ptr<QFile> part = std::move(m_partFile);
                part->close();
                QFile::remove(m_partPath);
            }
            return false;
        }
        if (file->write(frame.Bytes) != frame.Bytes.size())
            failFrom(*file);
        if (t.HasCrc)
            t.WrittenCrc =
                crc ? Ext::crc32Combine(t.WrittenCrc, *crc, frame.Bytes.size()) : Ext::crc32(frame.Bytes, t.WrittenCrc);
        if (t.FileSize > 0)
            t.Percent = percentOf(file->pos(), t.FileSize);
        m_st.statistics().fileProgress(file->pos());
        m_st.portEvents().RefreshTerminalCaption();
        return true;
    } catch (const RunTimeError& e) {
        noteDiskFull(e.number());
        errorText = QStringLiteral("ERROR_WRITE_DATA: (%1)%2").arg(e.number()).arg(e.description());
        return false;
    }
}

// Writes CurrentFrame by its type: 0 failure (the transfer has been ended with the error
// line), 1 written, 2 the file is complete. CurrentFrame is cleared in every case.
quint8 FileStreams::WriteFrame()
{
    TransferState& t = m_st.Transfer;
    QString errorText;
    quint8 result = 0;
    try {
        const Frame& frame = m_st.CurrentFrame;
        const auto finish = [&] {
            m_st.SavedTransfer = t;
            t.Direction = TransferState::NoDirection;
            return CloseStream(errorText);
        };
        switch (frame.FrameType) {
        case FileEmpty:
            if (OpenStream(errorText) && finish())
                result = 2;
            break;
        case FileBegin:
        case FileWhole:
            if (t.FileNumber != 0) {
                errorText = QStringLiteral("ERROR_OPEN_STREAM: UNEXPECTED_BEGINNING_FILE");
                break;
            }
            if (!OpenStream(errorText))
                break;
            t.Direction = TransferState::Receiving;
            if (!WriteData(frame, errorText))
                break;
            if (frame.FrameType == FileBegin)
                result = 1;
            else if (finish())
                result = 2;
            break;
        case FileData:
            if (WriteData(frame, errorText))
                result = 1;
            break;
        case FileEnd:
            if (t.FileNumber == 0) {
                errorText = QStringLiteral("CLOSE_STREAM: UNEXPECTED_END_FILE");
                break;
            }
            if (WriteData(frame, errorText) && finish())
                result = 2;
            break;
        default:
            result = 1;
            break;
        }
    } catch (const RunTimeError& e) {
        result = 0;
        errorText = QStringLiteral("WRITE_FRAME: (%1)%2").arg(e.number()).arg(e.description());
    } catch (const std::exception& e) {
        result = 0;
        errorText = QStringLiteral("WRITE_FRAME: (%1)%2").arg(Err::OutOfMemory).arg(QString::fromLocal8Bit(e.what()));
    }
    ClearFrame(m_st.CurrentFrame);
    if (result == 0) {
        // The partial file goes before the peer hears of the failure; the file did not cross,
        // also when it failed at its close.
        t.Direction = TransferState::Receiving;
        CloseTransferFile();
        m_st.frameEngine().giveUp(errorText);
    }
    return result;
}

// A received file or its part would be written at path: whatever stands there that is not a
// plain file of ours (a link planted in the InBox) is removed first, and the station says so.
// False when it cannot be removed: the file is refused.
bool FileStreams::clearUnsafe(const QString& path)
{
    const QString why = fileops::unsafeEntry(path);
    if (why.isEmpty())
        return true;
    bool removed = true;
    try {
        fileops::removeFile(path);
    } catch (const RunTimeError&) {
        removed = false;
    }
    try {
        if (removed)
            m_st.reporter().RaiseEventChangeStatus(StatusTypes::Error, 23,
                                                   QStringLiteral("UNSAFE FILE REMOVED: %1: %2").arg(path, why),
                                                   QStringLiteral("Удалён небезопасный файл: %1: %2").arg(path, why));
        else
            m_st.reporter().RaiseEventChangeStatus(
                StatusTypes::Error, 24, QStringLiteral("UNSAFE FILE REFUSED: %1: %2").arg(path, why),
                QStringLiteral("Небезопасный файл не принят: %1: %2").arg(path, why));
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
    return removed;
}

void FileStreams::NoteFailure(const QString& cause)
{
    if (m_failureCause.isEmpty())
        m_failureCause = cause.simplified();
}

void FileStreams::ReportUncrossed(const QString& cause)
{
    const TransferState& t = m_st.Transfer;
    const QString noted = std::exchange(m_failureCause, QString());
    const bool sending = t.Direction == TransferState::Sending && !t.Crossed;
    const bool receiving = t.Direction == TransferState::Receiving;
    if ((!sending && !receiving) || t.FileName.isEmpty())
        return;
    QString why = cause.simplified();
    if (why.isEmpty())
        why = noted;
    if (why.isEmpty())
        why = QStringLiteral("ENDED BY THE PEER");
    ReportRefused(t.FileName, receiving, why);
    m_st.statistics().fileFailed(why);
}

// Failure events, beside the per-file statistics: Error 11, number 20 a file this side was
// sending, 21 a file it was receiving, each naming the file and the cause.
void FileStreams::ReportRefused(const QString& name, bool receiving, const QString& cause)
{
    if (m_st.LinkSession) {
        QStringList& failed = m_st.LinkSession->FailedFiles;
        const QString key = (receiving ? QStringLiteral("<") : QStringLiteral(">")) + name;
        if (failed.contains(key))
            return;
        failed.append(key);
    }
    if (receiving)
        m_st.reporter().RaiseEventChangeStatus(StatusTypes::Error, 21,
                                               QStringLiteral("FILE NOT RECEIVED: %1: %2").arg(name, cause),
                                               QStringLiteral("Файл не принят: %1: %2").arg(name, cause));
    else
        m_st.reporter().RaiseEventChangeStatus(StatusTypes::Error, 20,
                                               QStringLiteral("FILE NOT SENT: %1: %2").arg(name, cause),
                                               QStringLiteral("Файл не передан: %1: %2").arg(name, cause));
    m_st.statistics().fileFailed(cause);
}

void FileStreams::CloseTransferFile()
{
    closeReadFile();
    discardWriteFile();
    m_st.Transfer.FileNumber = 0;
    if (const QString folder = std::exchange(m_spaceShortIn, QString()); !folder.isEmpty())
        reclaimSpace(folder);
}

}  // namespace nelk
