#include "protocol/ServerFiles.h"

#include "automation/RodiZudedi.h"
#include "link/CallStatistics.h"
#include "link/Extension.h"
#include "link/FileStreams.h"
#include "link/Frame.h"
#include "link/LinkMode.h"
#include "link/OfferCrc.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/RunTimeError.h"
#include "protocol/LineLayer.h"
#include "protocol/ServerSession.h"
#include "store/CaseInsensitivePath.h"
#include "store/Connection.h"
#include "store/FileOps.h"
#include "store/PartialFiles.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"

#include <QDir>
#include <QFileInfo>

#include <limits>

namespace nelk {

namespace {

bool hasFolderPart(const QString& name)
{
    return name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'));
}

// A name that can stand alone in a folder: not "." or "..", no control characters.
bool isPlainName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.size() > 255)
        return false;
    for (QChar c : name)
        if (c.unicode() < 0x20 || c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return false;
    return true;
}

QString bareName(const QString& name)
{
    qsizetype at = -1;
    for (QChar sep : {QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':')})
        at = std::max(at, name.lastIndexOf(sep));
    return name.mid(at + 1);
}

}  // namespace

QString ServerFiles::currentFolderPath()
{
    if (!m_st.proto.CurrentFolder.isEmpty())
        return m_st.proto.CurrentFolder;
    const std::shared_ptr<User>& user = m_st.userData().currentUserPeek();
    return user ? user->UserFolderFullPath() + QStringLiteral("/OutBox") : QString();
}

// No caller reads or replaces over the link the user list (it holds every password) or the
// program folder's own files (settings, tasks, the log and its rotations, the lock, the station's
// TLS key wherever it is). They are
// known by identity, so no spelling reaches them: case, "//", "..", backslashes, symbolic or
// hard links. A file not there yet is guarded by the folder it would be made in.
bool ServerFiles::isGuarded(const QString& path)
{
    const QString list = m_st.userData().usersFile();
    const QString programFolder = m_st.programFolder();
    if (fileops::sameFile(path, list))
        return true;
    // The station's private key, wherever [VirtualModem] Key puts it.
    QString key = m_st.settings()
                      .ReadSetting(QStringLiteral("NELK"), QStringLiteral("VirtualModem"), QStringLiteral("Key"))
                      .trimmed();
    if (key.isEmpty())
        key = QStringLiteral("station.key");
    if (fileops::sameFile(path, QDir::isAbsolutePath(key) ? key : QDir(programFolder).filePath(key)))
        return true;
    if (fileops::sameAsFileIn(path, programFolder))
        return true;
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    if (fileops::sameFile(folder, programFolder))
        return true;
    return fileops::sameFile(folder, QFileInfo(list).absolutePath())
           && target.fileName().compare(QFileInfo(list).fileName(), Qt::CaseInsensitive) == 0;
}

bool ServerFiles::CheckFile(const QString& name)
{
    if (!m_st.userData().currentUserPeek())
        return false;
    try {
        bool exists = false;
        QString path;
        const bool administrator = m_st.serverSession().isAdministrator();
        if (!administrator && hasFolderPart(name)) {
            m_st.lineLayer().Send(QStringLiteral("BAD_FILENAME>") + name);
            return false;
        }
        if (!hasFolderPart(name)) {
            path = CaseInsensitivePath::resolve(name, currentFolderPath(), &exists);
            if (administrator && (!exists || !QFileInfo(path).isFile()))
                path = CaseInsensitivePath::resolve(name, QString(), &exists);
        } else {
            path = CaseInsensitivePath::resolve(name, QString(), &exists);
        }
        const QFileInfo info(path);
        if (!exists || !info.isFile() || !info.isReadable() || isGuarded(path)) {
            m_st.lineLayer().Send(QStringLiteral("BAD_FILENAME>") + name);
            return false;
        }
        if (info.size() > std::numeric_limits<qint32>::max())
            throw RunTimeError(6, QStringLiteral("Overflow"));
        TransferState& t = m_st.Transfer;
        t.Direction = 1;
        t.FileName = info.fileName();
        t.FilePath = info.absoluteFilePath();
        t.FileSize = qint32(info.size());
        t.StartOffset = 0;
        t.Crossed = false;
        return true;
    } catch (const RunTimeError& e) {
        m_st.lineLayer().Send(QStringLiteral("ERROR CHECKFILE: (%1) %2").arg(e.number()).arg(e.description()));
        return false;
    }
}

bool ServerFiles::GetFile()
{
    LineLayer& line = m_st.lineLayer();
    try {
        QStringList& list = m_st.proto.GiveList;
        qsizetype taken = -1;
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (!list.at(i).isEmpty()) {
                taken = i;
                break;
            }
        }
        if (taken < 0)
            return false;
        const QString entry = list.at(taken);
        list[taken].clear();
        const bool wasLast = taken == list.size() - 1;

        bool offered = false;
        if (CheckFile(entry)) {
            const TransferState& t = m_st.Transfer;
            const QString offer = t.FileName.toUpper() + QStringLiteral("|SIZE=") + QString::number(t.FileSize);
            m_st.rodi().RaiseEventChangeStatus(StatusTypes::Data, 1,
                                               QStringLiteral("GETFILE: ") + offer + QLatin1Char(':'),
                                               QStringLiteral("Отправка файла ") + offer);
            // Asked by the frame engine after a file of the series, or by a command.
            const bool nextOfSeries = line.sessionStatus() == StatusTypes::DataMode;
            m_st.linkMode().toCommand(StatusTypes::WaitConfirmationSend);
            expectAnswer(nextOfSeries);
            m_offer.clear();
            m_offerRepeats = 0;
            m_st.statistics().fileOffered(true, t.FileName, t.FileSize);
            offered = true;
            if (Ext::offersChecked(m_st))
                m_st.offerCrc().start(t.FilePath, [this](std::optional<quint32> crc, qint64 size) {
                    makeOffer(Ext::offeredCrc(m_st.Transfer, crc, size));
                });
            else
                makeOffer(QString());
        }
        if (wasLast)
            list = QStringList{QString()};
        return offered;
    } catch (const RunTimeError& e) {
        line.Send(QStringLiteral("ERROR GETFILE: (%1) %2").arg(e.number()).arg(e.description()));
        return false;
    }
}

void ServerFiles::makeOffer(const QString& crc)
{
    const TransferState& t = m_st.Transfer;
    m_offer = Line::FileKey + t.FileName + Line::SizeKey + QString::number(t.FileSize) + crc;
    if (Ext::offersChecked(m_st)) {
        m_offer += Ext::lineCheck(m_st, m_offer, QLatin1Char('|'));
        if (crc.isEmpty())
            m_st.statistics().offeredWithoutCrc();
    }
    // The wait for the answer starts now, not when the offer's CRC began to be read.
    if (m_st.LinkSession)
        m_st.LinkSession->WaitTime = 0;
    m_st.lineLayer().Send(Line::CrLf + m_offer + QLatin1Char(':'));
}

bool ServerFiles::offerAgain()
{
    if (!Ext::offersChecked(m_st) || m_offer.isEmpty() || m_offerRepeats >= Ext::MaxAgain)
        return false;
    ++m_offerRepeats;
    if (m_st.LinkSession)
        m_st.LinkSession->WaitTime = 0;
    m_st.lineLayer().Send(Line::CrLf + m_offer + QLatin1Char(':'));
    return true;
}

// After a file of a series, what came with its acknowledgement belongs to that file, not to
// the next offer: the receiver's "OK" follows its ACK, and however the bytes were cut, what of
// it has not arrived yet is dropped as it comes (the line layer does that with FileEndRemnant).
// An offer made for a command is answered by what the caller sent behind that command, even
// in the same chunk: those lines stay in the buffer for the line layer to read.
void ServerFiles::expectAnswer(bool nextOfSeries)
{
    ProtocolState& proto = m_st.proto;
    proto.FileEndRemnant.clear();
    if (m_st.LinkSession)
        m_st.LinkSession->WaitTime = 0;
    if (!nextOfSeries)
        return;
    const QString& buffer = proto.InputBuffer;
    const qsizetype ack = buffer.lastIndexOf(QLatin1Char(Ctl::ACK));
    const QString after = ack >= 0 ? buffer.mid(ack + 1) : QString();
    qsizetype seen = 0;
    while (seen < after.size() && seen < Line::Ok.size() && after.at(seen) == Line::Ok.at(seen))
        ++seen;
    if (seen == after.size())
        proto.FileEndRemnant = Line::Ok.mid(seen);
    proto.InputBuffer.clear();
}

bool ServerFiles::GetAllFiles()
{
    LineLayer& line = m_st.lineLayer();
    try {
        QStringList paths;
        // A user confined to his folders is offered their files by bare names, the only form
        // his offers may take; the current folder is one of his own.
        const bool administrator = m_st.serverSession().isAdministrator();
        if (m_st.proto.CurrentFolder.isEmpty()) {
            if (const std::shared_ptr<User>& user = m_st.userData().currentUserPeek())
                user->FilesToSend(&paths, administrator);
        } else {
            bool exists = false;
            const QString folder = CaseInsensitivePath::resolve(m_st.proto.CurrentFolder, QString(), &exists);
            if (exists)
                for (const QFileInfo& f :
                     QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name))
                    if (!partials::isPartial(f.fileName()))
                        paths << (administrator ? f.absoluteFilePath() : f.fileName());
        }
        m_st.proto.GiveList = HoldsEntry(paths) ? paths : QStringList{QString()};
        if (HoldsEntry(m_st.proto.GiveList)) {
            if (GetFile())
                return true;
        } else {
            line.Send(Line::NoFiles);
        }
    } catch (const RunTimeError& e) {
        line.Send(QStringLiteral("ERROR GETALLFILES: (%1) %2").arg(e.number()).arg(e.description()));
    }
    line.SetCommandMode(QString(), true, StatusTypes::CommandMode);
    return false;
}

void ServerFiles::ReceiveFile(const QString& upper)
{
    QString header = upper;
    if (Ext::offersChecked(m_st)) {
        // The check covers the header as the caller wrote it, case and all.
        QString raw = m_st.lineLayer().receivedLine().trimmed();
        const Ext::Check check = Ext::takeLineCheck(m_st, raw, QLatin1Char('|'));
        if (check == Ext::Check::Bad) {
            if (m_headerRepeats < Ext::MaxAgain) {
                ++m_headerRepeats;
                m_st.lineLayer().Send(Line::CrLf + Ext::Again + QLatin1Char(':'));
                return;
            }
            m_headerRepeats = 0;
            m_st.fileStreams().ReportRefused(header.section(QLatin1Char('|'), 0, 0).mid(Line::FileKey.size()), true,
                                             QStringLiteral("HEADER DAMAGED ON THE LINE"));
            m_st.lineLayer().Send(Line::Refused);
            return;
        }
        if (check == Ext::Check::Good)
            header = raw.toUpper();
    }
    m_headerRepeats = 0;
    if (ParseFileHeader(header)) {
        m_st.statistics().fileOffered(false, m_st.Transfer.FileName, m_st.Transfer.FileSize);
        // The caller reads the answer before the first DLE, which is the go-ahead.
        if (const qint64 at = m_st.fileStreams().ResumeOffset(); at > 0)
            m_st.lineLayer().Send(Line::CrLf + Ext::ResumeKey + QString::number(at) + QLatin1Char(':'));
        m_st.linkMode().toData();
        m_st.portEvents().RefreshTerminalButtons();
        return;
    }
    const QString name = header.section(QLatin1Char('|'), 0, 0).mid(Line::FileKey.size());
    m_st.fileStreams().ReportRefused(name, true, m_refusal);
    // The refusal a caller knows stays ESC; a size it cannot take is said before it.
    if (m_refusal.startsWith(QLatin1String("BAD_FILE_SIZE")))
        m_st.lineLayer().Send(Line::CrLf + QStringLiteral("ERROR: ") + m_refusal);
    m_st.lineLayer().Send(Line::Refused);
}

bool ServerFiles::ParseFileHeader(const QString& header)
{
    TransferState& t = m_st.Transfer;
    m_refusal.clear();
    try {
        const qsizetype bar = header.indexOf(QLatin1Char('|'));
        const QString head = bar < 0 ? header : header.left(bar);
        const QString tail = bar < 0 ? QString() : header.mid(bar + 1);
        t.StartOffset = 0;
        if (head.startsWith(Line::FileKey)) {
            QString name = head.mid(Line::FileKey.size());
            t.FilePath = MakeInBoxPath(name, inBoxFolder());
            t.FileName = t.FilePath.isEmpty() ? QString() : name;
            if (!t.FileName.isEmpty()) {
                t.FileSize = 0;
                if (tail.startsWith(QLatin1String("SIZE="))) {
                    // A size that is there but is no number of 0 to 2^31-1 cannot be checked:
                    // taken as 0 it would let a file of any length through as complete.
                    const QString digits = tail.mid(5).section(QLatin1Char('|'), 0, 0);
                    bool ok = digits.trimmed().isEmpty();
                    const qint32 size = ok ? 0 : digits.toInt(&ok);
                    if (!ok || size < 0) {
                        m_refusal = QStringLiteral("BAD_FILE_SIZE>") + digits.left(64);
                        return false;
                    }
                    t.FileSize = size;
                }
                // Only a call that agreed on it checks a CRC; a classic peer's header is read as ever.
                const std::optional<quint32> crc = m_st.LinkSession && (m_st.LinkSession->Extensions & Ext::Crc32)
                                                       ? Ext::crcOfTail(tail)
                                                       : std::nullopt;
                t.HasCrc = crc.has_value();
                t.Crc = crc.value_or(0);
            }
        } else {
            t.FileName.clear();
            t.FileSize = 0;
        }
        if (t.FileName.isEmpty()) {
            m_refusal = QStringLiteral("BAD_FILENAME");
            return false;
        }
        t.Direction = 2;
        t.Crossed = false;
        return true;
    } catch (const RunTimeError&) {
        return false;
    }
}

QString ServerFiles::inBoxFolder()
{
    const std::shared_ptr<User>& user = m_st.userData().currentUserPeek();
    if (!user || !m_st.LinkSession)
        return {};
    return user->UserFolderFullPath() + QStringLiteral("/InBox/") + m_st.LinkSession->IDConn();
}

QString ServerFiles::MakeInBoxPath(QString& name, const QString& folder)
{
    const auto refuse = [&name] {
        name.clear();
        return QString();
    };
    const auto inFolder = [&](const QString& bare) {
        if (folder.isEmpty())
            return refuse();
        name = bare.trimmed().isEmpty() ? temporaryName(folder) : bare;
        if (!isPlainName(name))
            return refuse();
        return folder + QLatin1Char('/') + name;
    };

    const bool separated = hasFolderPart(name) || name.contains(QLatin1Char(':'));
    // The calling side keeps only the bare name of what the server offers; so does the answering
    // side for a caller who is not one of its administrators.
    const bool client = m_st.LinkSession && m_st.LinkSession->SessionMode == StatusTypes::Client;
    if (!separated || client || !m_st.serverSession().isAdministrator())
        return inFolder(bareName(name));

    QString path = name;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
    if (cut >= 0) {
        const QString parent = cut == 0 ? QStringLiteral("/") : path.left(cut);
        const QString rest = path.mid(cut + 1);
        // The sender may name a folder of this computer, but only by its full path: a relative
        // one would depend on the server's working folder, and ".." would lead out of the InBox.
        bool exists = false;
        const QString real =
            QDir::isAbsolutePath(parent) ? CaseInsensitivePath::resolve(parent, QString(), &exists) : QString();
        if (exists && QFileInfo(real).isDir()) {
            if (!isPlainName(rest))
                return refuse();
            const QString target = CaseInsensitivePath::resolve(rest, real);
            if (isGuarded(target))
                return refuse();
            name = QFileInfo(target).fileName();
            return target;
        }
        return inFolder(bareName(rest));
    }
    // A drive part ("C:NAME"): there are no drives here; the name after it goes to the InBox.
    return inFolder(bareName(path));
}

QString ServerFiles::temporaryName(const QString& folder)
{
    const QString stamp = m_st.timers().now().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    for (int n = 0;; ++n) {
        const QString candidate = QStringLiteral("NELK%1_%2.TMP").arg(stamp).arg(n);
        if (!QFileInfo::exists(folder + QLatin1Char('/') + candidate))
            return candidate;
    }
}

void ServerFiles::ListFolder(const QString& path, bool fullPaths, bool withSubfolders)
{
    enum class Mode { Names, Count, Sizes };
    Mode mode = Mode::Names;
    QString folder = path.trimmed();
    if (folder.isEmpty() || folder.startsWith(QLatin1String("FILES"))) {
        if (path == QLatin1String("FILES /CNT"))
            mode = Mode::Count;
        else if (path == QLatin1String("FILES /SZ"))
            mode = Mode::Sizes;
        folder = currentFolderPath();
    }

    QStringList replies;
    qint64 total = 0;
    bool exists = false;
    const QString real = CaseInsensitivePath::resolve(folder, QString(), &exists);
    if (!folder.isEmpty() && exists && QFileInfo(real).isDir()) {
        const QDir dir(real);
        QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        files.removeIf([](const QFileInfo& f) { return partials::isPartial(f.fileName()); });
        if (mode == Mode::Count) {
            replies << QString::number(files.size());
        } else {
            if (withSubfolders)
                for (const QFileInfo& d :
                     dir.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
                    replies << QLatin1Char('<') + d.absoluteFilePath() + QLatin1Char('>');
            for (const QFileInfo& f : files) {
                QString entry = fullPaths ? f.absoluteFilePath() : f.fileName();
                if (mode == Mode::Sizes) {
                    entry += QLatin1Char('|') + QString::number(f.size());
                    total += f.size();
                }
                replies << entry;
            }
        }
    } else {
        replies << QStringLiteral("BAD_PATH: ") + folder;
    }

    LineLayer& line = m_st.lineLayer();
    if (replies.isEmpty()) {
        line.Send(Line::NoFiles + Line::CrLf);
    } else {
        line.Send(replies.join(Line::CrLf));
        if (mode == Mode::Sizes)
            line.Send(Line::CrLf + QStringLiteral("TOTAL=") + QString::number(total));
    }
    line.SetCommandMode(QString(), true, StatusTypes::CommandMode);
}

void ServerFiles::TakeAwaySended()
{
    if (m_st.LinkSession && HoldsEntry(m_st.proto.SentList))
        m_st.LinkSession->TakeAwaySended(m_st.proto.SentList);
}

}  // namespace nelk
