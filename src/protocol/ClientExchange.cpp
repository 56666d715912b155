#include "protocol/ClientExchange.h"

#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "link/CallStatistics.h"
#include "link/Extension.h"
#include "link/FileStreams.h"
#include "link/FrameEngine.h"
#include "link/LinkMode.h"
#include "link/OfferCrc.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/RunTimeError.h"
#include "protocol/LineLayer.h"
#include "protocol/ServerFiles.h"
#include "store/Connection.h"
#include "store/Sessions.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>

// The calling side's half of the conversation. The server's prompts and replies reach
// TreatReturn one line at a time, cut by ParseReturnString at ":", ESC and DLE:
//
//   "USER"      -> our user name, CR
//   "PASSWORD"  -> our password, CR; the next "COMMAND" completes the logon
//   "COMMAND"   -> the logon is complete, or the last request is done: next step
//   "NO_FILES"  -> nothing waits for us on the server: next step
//   "FILE=name|SIZE=n"  -> an offer: CR accepts it (frames follow), ESC refuses it; with
//                  resume agreed and a part of it kept, "RESUME=" p CR accepts it from byte p
//   "RESUME=p"  -> with resume agreed: the server goes on with our file from byte p
//   DLE         -> the server is ready for the file we announced: first frame
//   a number    -> the answer to "FILES /CNT"
//
// The exchange steps 0 -> Receive ("GETALLFILES") -> Send (each OutBox file announced with
// "FILE=name|SIZE=n" CR) -> Complete, then "END" when the user's ExitFlag says so. Automatic
// answers go out only while AutoExchange is on; otherwise the operator types them.

namespace nelk {

namespace {

// The offer's name without any folder part: a file from the server lands in this session's
// InBox folder, never where the server's path would put it.
QString BareName(const QString& name)
{
    qsizetype cut = -1;
    for (QChar c : {QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':')})
        cut = std::max(cut, name.lastIndexOf(c));
    return name.mid(cut + 1);
}

}  // namespace

std::shared_ptr<User> ClientExchange::currentUser()
{
    std::shared_ptr<User> user = m_st.userData().currentUserPeek();
    if (!user)
        throw RunTimeError(91, QStringLiteral("No current user"));
    return user;
}

void ClientExchange::TreatReturn(const QString& line)
{
    LineLayer& lines = m_st.lineLayer();
    try {
        if (line == Line::UserReply) {
            // Asked for the name again after our password: the server refused it.
            if (m_st.proto.PasswordSent) {
                LogonRefused();
                return;
            }
            lines.SendIfAutoExchange(currentUser()->UserName() + Line::Cr);
        } else if (line == Line::PasswordReply) {
            const QString password = currentUser()->UserPassword();
            lines.SendIfAutoExchange(password + Line::Cr);
            m_st.proto.PasswordSent = true;
        } else if (line == Line::CommandReply && m_promptsToSkip > 0) {
            --m_promptsToSkip;
        } else if (line == Line::CommandReply) {
            // The server prompts after every file it received, and that prompt may come in
            // only once the next file of the series is announced: it belongs to the finished
            // file and neither answers the announcement nor ends the exchange.
            if (m_st.LinkSession && m_st.LinkSession->Status == StatusTypes::WaitConfirmationSend
                && m_st.Transfer.ClientSending)
                return;
            if (m_st.proto.PasswordSent) {
                completeLogon();
                if (proposeExtensions())
                    return;
            }
            // The call-back request may have ended the call meanwhile.
            if (std::shared_ptr<Connection> session = m_st.LinkSession) {
                if (session->ExtensionAsked) {
                    session->ExtensionAsked = false;
                    m_st.proto.LoggedOn = true;
                }
                session->ReceiveProgress = ReceiveProgress::Idle;
                if (session->ExchangeStep == StatusTypes::Send)
                    session->ExchangeStep = StatusTypes::Complete;
                NextClientStep();
            }
        } else if (line == Line::NoFiles) {
            m_st.rodi().RaiseEventChangeStatus(StatusTypes::NoFiles, 0, QStringLiteral("NO_FILES TO SERVERS OUTBOX"),
                                               QStringLiteral("Отсутствуют файлы для передачи на сервере"));
            if (std::shared_ptr<Connection> session = m_st.LinkSession) {
                session->NothingWaiting = true;
                if (session->ExchangeStep == StatusTypes::Receive) {
                    session->ReceiveProgress = ReceiveProgress::Idle;
                    session->ExchangeStep = currentUser()->SendFlag ? StatusTypes::Send : StatusTypes::Complete;
                } else if (session->ExchangeStep == StatusTypes::Unknown) {
                    // A single fetch of the automation: answered, and nothing more follows.
                    session->ReceiveProgress = ReceiveProgress::Idle;
                }
            }
            NextClientStep();
        } else if (line.trimmed().compare(Ext::Again, Qt::CaseInsensitive) == 0) {
            // The server found our upload header damaged on the line.
            if (m_st.LinkSession && m_st.LinkSession->Status == StatusTypes::WaitConfirmationSend
                && m_st.Transfer.ClientSending && !m_header.isEmpty() && m_headerRepeats < Ext::MaxAgain) {
                ++m_headerRepeats;
                m_st.LinkSession->WaitTime = 0;
                m_st.lineLayer().Send(m_header + Line::Cr);
            }
        } else if (std::optional<Ext::Agreement> agreed = Ext::agreementOf(line, Ext::Answer)) {
            if (m_st.LinkSession && m_st.LinkSession->ExtensionAsked) {
                QString answer = line;
                if (Ext::takeLineCheck(m_st, answer, QLatin1Char(' ')) == Ext::Check::Bad) {
                    // Damaged on the line: the proposal again; the prompt behind this answer
                    // is not yet the end of the negotiation.
                    if (m_proposals < Ext::MaxAgain) {
                        ++m_proposals;
                        ++m_promptsToSkip;
                        m_st.lineLayer().Send(Ext::proposalLine(Ext::offer(m_st)) + Line::Cr);
                        return;
                    }
                    agreed = Ext::Agreement{};
                } else {
                    agreed = Ext::agreementOf(answer, Ext::Answer);
                }
                extensionsAgreed(agreed.value_or(Ext::Agreement{}));
            }
        } else if (line.startsWith(Ext::ResumeKey) && Ext::ofCall(m_st).has(Ext::Resume)) {
            // The server goes on with our file where its part of it ends; its DLE follows.
            if (m_st.LinkSession->Status == StatusTypes::WaitConfirmationSend && m_st.Transfer.ClientSending)
                m_st.fileStreams().TakeResumeAnswer(line);
        } else if (line.startsWith(Line::FileKey)) {
            offerReceived(line);
        } else if (line.startsWith(QChar(Ctl::DLE))) {
            peerReady(line);
        } else if (m_st.proto.RemoteFileCount == -1) {
            bool isNumber = false;
            const qint32 count = line.trimmed().toInt(&isNumber);
            m_st.proto.RemoteFileCount = isNumber && count >= 0 ? count : -2;
            m_remoteCountAnswered = isNumber && count >= 0;
        }
    } catch (const RunTimeError& e) {
        lines.SetError(QStringLiteral("TreatReturn"), e.number(), e.description());
    } catch (const std::exception& e) {
        lines.SetError(QStringLiteral("TreatReturn"), 0, QString::fromLocal8Bit(e.what()));
    }
}

void ClientExchange::LogonRefused()
{
    m_st.proto.PasswordSent = false;
    const std::shared_ptr<User> user = m_st.userData().currentUserPeek();
    const QString name = user ? user->UserName() : QString();
    m_st.rodi().RaiseEventChangeStatus(StatusTypes::Error, LogonRefusedNumber, QStringLiteral("LOGON REFUSED ") + name,
                                       QStringLiteral("Вход отклонён сервером: ") + name);
    m_st.statistics().callEnding(CallEnd::Refused);
    m_st.sheduler().TaskLogonRefused();
    // Sending the same password again would only feed the server's lock-out.
    if (user)
        user->CallBackFlag = false;
    // The line goes first (DTR down), so that the hang-up's own words reach the modem and
    // not the server's prompt, where they would be taken for a user name.
    m_st.serial().setDtrEnable(false);
    m_st.rodi().StopPort();
}

void ClientExchange::completeLogon()
{
    m_st.rodi().RaiseEventChangeStatus(StatusTypes::LogOn, 3, QStringLiteral("LOGON COMPLETE"),
                                       QStringLiteral("Удачная аудентификация"));
    m_st.proto.PasswordSent = false;
    m_st.proto.LoggedOn = true;
    m_proposals = m_promptsToSkip = m_offerRepeats = m_headerRepeats = 0;
    const std::shared_ptr<User> user = currentUser();
    if (m_st.LinkSession) {
        const std::shared_ptr<Sessions> sessions = user->Sessions(false);
        sessions->setCurrentConnection(sessions->AddConnection(m_st.LinkSession, QString()));
        // An automation call that dialled for one request drives the exchange itself; the
        // logon must not start a round of its own (a second GETALLFILES, or the whole OutBox
        // announced over the caller's list).
        if (m_st.rodi().SendInProgress() || m_st.rodi().ReceiveInProgress())
            m_st.LinkSession->ExchangeStep = StatusTypes::Unknown;
    }
    if (user->CallBackFlag)
        requestCallBack(*user);
}

// Right after the logon, once per call: a classic server answers with its unknown-command
// reply and its prompt, a NELK server with the features it takes, then its prompt; the
// exchange goes on at that prompt either way.
bool ClientExchange::proposeExtensions()
{
    const std::shared_ptr<Connection> session = m_st.LinkSession;
    // An operator typing the dialogue has not asked for it: that call keeps the classic one.
    // A request of the automation that dialled (SendFiles, ReceiveFiles) waits for the answer
    // too, so it proposes as well.
    const bool request = session && session->ExchangeStep == StatusTypes::Unknown
                         && (m_st.rodi().SendInProgress() || m_st.rodi().ReceiveInProgress());
    if (!session || !m_st.proto.AutoExchange || (session->ExchangeStep != 0 && !request) || !Ext::enabled(m_st))
        return false;
    session->ExtensionAsked = true;
    session->ExtensionProposed = true;
    m_proposals = 1;
    m_promptsToSkip = 0;
    // Whoever waits for the logon (an automation call, the operator) goes on once the answer
    // is in, so that no request of theirs crosses it.
    m_st.proto.LoggedOn = false;
    m_st.lineLayer().Send(Ext::proposalLine(Ext::offer(m_st)) + Line::Cr);
    return true;
}

void ClientExchange::extensionsAgreed(const Ext::Agreement& answer)
{
    // A server never takes more than was offered; whatever it names beyond that is not used.
    const Ext::Agreement used = Ext::intersect(Ext::offer(m_st), answer);
    Ext::setForCall(*m_st.LinkSession, used);
    const QString agreed = Ext::answerLine(used);
    m_st.rodi().RaiseEventChangeStatus(StatusTypes::Message, 0, QStringLiteral("EXTENSIONS: ") + agreed,
                                       QStringLiteral("Расширения протокола: ") + agreed);
}

void ClientExchange::requestCallBack(User& user)
{
    m_st.rodi().RaiseEventChangeStatus(StatusTypes::IsCallBack, 1, QStringLiteral("CALLBACK"),
                                       QStringLiteral("Инициализация обратного вызова"));
    // The server's hang-up on the request is the end of a scheduled call-back's task.
    m_st.sheduler().setCallBackAsked(true);
    m_st.statistics().callEnding(CallEnd::End);
    // Written whatever AutoExchange says: the request is the user's, not the operator's.
    m_st.lineLayer().Send(QStringLiteral("CALLBACK") + Line::Cr);
    m_st.lineLayer().Send(QStringLiteral("END") + Line::Cr);
    // Let the server answer and hang up; the carrier loss empties LinkSession, which ends the
    // pause early. Events and timers keep running meanwhile.
    const std::shared_ptr<Connection> session = m_st.LinkSession;
    m_st.timers().pumpUntil([&] { return m_st.LinkSession != session || m_st.rodi().StopRequested(); },
                            CallBackPauseMs);
    user.CallBackFlag = false;
    if (m_st.LinkSession == session || m_st.rodi().StopRequested())
        m_st.sheduler().setCallBackAsked(false);  // the server did not take the request
    else
        m_st.proto.CallBackTaken = true;
}

void ClientExchange::offerReceived(const QString& received)
{
    QString line = received;
    if (Ext::offersChecked(m_st)) {
        const Ext::Check check = Ext::takeLineCheck(m_st, line, QLatin1Char('|'));
        if (check == Ext::Check::Bad) {
            // Damaged on the line (its name perhaps): the server offers it again.
            if (m_offerRepeats < Ext::MaxAgain && m_st.proto.AutoExchange) {
                ++m_offerRepeats;
                m_st.lineLayer().Send(Ext::Again + Line::Cr);
                return;
            }
            m_offerRepeats = 0;
            m_st.fileStreams().ReportRefused(BareName(line.section(QLatin1Char('|'), 0, 0).mid(Line::FileKey.size())),
                                             true, QStringLiteral("OFFER DAMAGED ON THE LINE"));
            m_st.lineLayer().SendIfAutoExchange(QString(QChar(Ctl::ESC)));
            return;
        }
    }
    m_offerRepeats = 0;
    m_st.rodi().RaiseEventChangeStatus(StatusTypes::Receive, 1, line, QStringLiteral("Получение файла ") + line);
    const qsizetype bar = line.indexOf(QLatin1Char('|'));
    const QString head = bar < 0 ? line : line.left(bar);
    const QString tail = bar < 0 ? QString() : line.mid(bar);
    const QString name = BareName(head.mid(Line::FileKey.size()));
    if (m_st.LinkSession) {
        // What was offered, so that a fetch can tell whether it got it whole.
        const qsizetype at = tail.indexOf(QLatin1String("SIZE="));
        qsizetype end = at < 0 ? 0 : at + 5;
        while (end < tail.size() && tail.at(end).isDigit())
            ++end;
        bool known = false;
        const qint64 size = at < 0 ? -1 : tail.mid(at + 5, end - at - 5).toLongLong(&known);
        m_st.LinkSession->Offers.append({name, known ? size : -1});
    }
    bool accepted = false;
    if (name != QLatin1String(".") && name != QLatin1String("..")) {
        QString header = Line::FileKey + name + tail;
        accepted = m_st.serverFiles().ParseFileHeader(header);
    }
    if (!accepted) {
        const QString why = accepted || name == QLatin1String(".") || name == QLatin1String("..")
                                ? QString()
                                : m_st.serverFiles().refusal();
        m_st.fileStreams().ReportRefused(name, true, why.isEmpty() ? QStringLiteral("BAD_FILENAME") : why);
        m_st.lineLayer().SendIfAutoExchange(QString(QChar(Ctl::ESC)));
        return;
    }
    m_st.statistics().fileOffered(false, m_st.Transfer.FileName, m_st.Transfer.FileSize);
    if (!m_st.proto.AutoExchange) {
        m_st.proto.FilePending = true;
        return;
    }
    AcceptPendingOffer();
}

void ClientExchange::AcceptPendingOffer()
{
    m_st.proto.FilePending = false;
    // The frames that follow our CR belong to the frame engine, which the data event starts;
    // the line reader must not take them first. With sequenced frames it starts at once: its
    // idle DLE tells the sender that a first burst lost whole never arrived.
    m_st.linkMode().toDataOnFirstBytes();
    if (Ext::ofCall(m_st).has(Ext::Window))
        m_st.FrameTimer().start(m_st.FrameTimerInterval);
    const qint64 at = m_st.fileStreams().ResumeOffset();
    m_st.lineLayer().Send(at > 0 ? Ext::ResumeKey + QString::number(at) + Line::Cr : Line::Cr);
}

void ClientExchange::peerReady(const QString& line)
{
    std::shared_ptr<Connection> session = m_st.LinkSession;
    if (!session || session->Status != StatusTypes::WaitConfirmationSend)
        return;
    session->Status = StatusTypes::DataMode;
    LineLayer& lines = m_st.lineLayer();
    if (m_st.fileStreams().OpenSendStream(line)) {
        if (m_st.frameEngine().sendFirstFrame() == 0) {
            lines.Send(QString(QChar(Ctl::SI)));
            lines.SetCommandMode(QString(), true, StatusTypes::CommandMode);
            return;
        }
        // The acknowledgement is the frame engine's to read.
        m_st.linkMode().toData();
        return;
    }
    lines.Send(QString(QChar(Ctl::SI)));
    lines.SetCommandMode(QString(), true, StatusTypes::CommandMode);
    if (HoldsEntry(m_st.proto.SentList) && m_st.LinkSession)
        m_st.LinkSession->TakeAwaySended(m_st.proto.SentList);
}

void ClientExchange::NextClientStep()
{
    if (!m_st.proto.AutoExchange)
        return;
    std::shared_ptr<Connection> session = m_st.LinkSession;
    if (!session)
        return;
    const std::shared_ptr<User> userRef = currentUser();
    User& user = *userRef;

    switch (session->ExchangeStep) {
    case 0:
        // Dialled to stay up for requests (automation's CheckConnection): nothing is done yet,
        // so nothing is complete; the requests say so after their files.
        if (!user.ReceiveFlag && !user.SendFlag && !user.ExitFlag) {
            session->ExchangeStep = StatusTypes::Unknown;
            return;
        }
        session->ExchangeStep = user.ReceiveFlag ? StatusTypes::Receive
                                : user.SendFlag  ? StatusTypes::Send
                                                 : StatusTypes::Complete;
        break;
    case StatusTypes::Receive:
        session->ExchangeStep = user.SendFlag ? StatusTypes::Send : StatusTypes::Complete;
        break;
    default:
        break;
    }

    LineLayer& lines = m_st.lineLayer();
    switch (session->ExchangeStep) {
    case StatusTypes::Receive:
        lines.SendIfAutoExchange(QStringLiteral("GETALLFILES") + Line::Cr);
        return;
    case StatusTypes::Send: {
        m_st.proto.GiveList = QStringList{QString()};
        QStringList paths;
        if (user.FilesToSend(&paths, true) > 0 && HoldsEntry(paths)) {
            m_st.proto.GiveList = paths;
            if (GiveFile(false))
                return;
            if (user.ExitFlag) {
                m_st.rodi().RaiseEventChangeStatus(StatusTypes::Error, 0, QStringLiteral("ERROR SEND"),
                                                   QStringLiteral("Ошибка передачи файла"));
                lines.SendIfAutoExchange(QStringLiteral("END") + Line::Cr);
                m_st.statistics().callEnding(CallEnd::End);
                m_st.rodi().StopPort();
            }
            return;
        }
        m_st.rodi().RaiseEventChangeStatus(StatusTypes::NoFiles, 0, QStringLiteral("NO_FILES TO OUTBOX"),
                                           QStringLiteral("Отсутствуют файлы для передачи"));
        exchangeEnded();
        return;
    }
    case StatusTypes::Complete:
        if (session->FailedFiles.isEmpty())
            m_st.rodi().RaiseEventChangeStatus(StatusTypes::Complete, 0, QStringLiteral("COMPLETE"),
                                               QStringLiteral("Операции завершены"));
        exchangeEnded();
        return;
    case StatusTypes::Unknown:
        session->ExchangeStep = StatusTypes::Complete;
        return;
    default:
        return;
    }
}

// The exchange reached its ending: only now is a scheduled call's task done.
void ClientExchange::exchangeEnded()
{
    // Files that did not cross wait for the next call; the exchange says how many.
    if (const std::shared_ptr<Connection> session = m_st.LinkSession; session && !session->FailedFiles.isEmpty()) {
        const auto n = session->FailedFiles.size();
        m_st.rodi().RaiseEventChangeStatus(
            StatusTypes::Error, 22, QStringLiteral("INCOMPLETE: %1 FILES DID NOT CROSS").arg(n),
            QStringLiteral("Операции завершены не полностью: не передано файлов: %1").arg(n));
    }
    m_st.sheduler().TaskExchangeDone();
    if (!currentUser()->ExitFlag)
        return;
    m_st.lineLayer().SendIfAutoExchange(QStringLiteral("END") + Line::Cr);
    m_st.statistics().callEnding(CallEnd::End);
    m_st.rodi().StopPort();
}

bool ClientExchange::GiveFile(bool quiet)
{
    try {
        QStringList& list = m_st.proto.GiveList;
        qsizetype taken = -1;
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (!list[i].isEmpty()) {
                taken = i;
                break;
            }
        }
        if (taken < 0)
            return false;
        const QString entry = list[taken];
        list[taken].clear();

        TransferState& t = m_st.Transfer;
        const bool resolved = FindOutgoingFile(entry, t.FileName, t.FilePath, t.FileSize);
        if (resolved) {
            t.Direction = 1;
            t.ClientSending = true;
            t.StartOffset = 0;
            t.Crossed = false;
            m_st.proto.MoreFiles = (list.size() > 1 || m_st.proto.AutoExchange) ? 2 : 1;
            m_st.linkMode().toCommand(StatusTypes::WaitConfirmationSend);
            if (m_st.LinkSession) {
                m_st.LinkSession->SendProgress = m_st.proto.MoreFiles == TransferState::SeriesOfFiles
                                                     ? SendProgress::Series
                                                     : SendProgress::SingleFile;
                m_st.LinkSession->WaitTime = 0;
            }
            m_st.statistics().fileOffered(true, t.FileName, t.FileSize);
            if (!quiet) {
                const QString header = t.FileName.toUpper() + QStringLiteral("|SIZE=") + QString::number(t.FileSize);
                m_st.rodi().RaiseEventChangeStatus(StatusTypes::Send, 0, QStringLiteral("SEND FILE: ") + header,
                                                   QStringLiteral("Передача файла: ") + header);
                m_header.clear();
                m_headerRepeats = 0;
                if (Ext::offersChecked(m_st))
                    m_st.offerCrc().start(t.FilePath, [this](std::optional<quint32> crc, qint64 size) {
                        sendHeader(Ext::offeredCrc(m_st.Transfer, crc, size));
                    });
                else
                    sendHeader(QString());
            }
        }
        if (taken == list.size() - 1)
            list = QStringList{QString()};
        return resolved;
    } catch (const RunTimeError& e) {
        try {
            m_st.lineLayer().Send(QStringLiteral("ERROR GiveFile: (%1) %2").arg(e.number()).arg(e.description()));
        } catch (...) {
            // The line itself failed: the peer cannot be told any more.
        }
        return false;
    } catch (const std::exception& e) {
        try {
            m_st.lineLayer().Send(QStringLiteral("ERROR GiveFile: (0) %1").arg(QString::fromLocal8Bit(e.what())));
        } catch (...) {
            // The line itself failed: the peer cannot be told any more.
        }
        return false;
    }
}

void ClientExchange::sendHeader(const QString& crc)
{
    const TransferState& t = m_st.Transfer;
    m_header = Line::FileKey + t.FileName + QStringLiteral("|SIZE=") + QString::number(t.FileSize) + crc;
    if (Ext::offersChecked(m_st)) {
        m_header += Ext::lineCheck(m_st, m_header, QLatin1Char('|'));
        if (crc.isEmpty())
            m_st.statistics().offeredWithoutCrc();
    }
    // The wait for the answer starts now, not when the file's CRC began to be read.
    if (m_st.LinkSession)
        m_st.LinkSession->WaitTime = 0;
    m_st.lineLayer().Send(m_header + Line::Cr);
}

bool ClientExchange::FindOutgoingFile(const QString& text, QString& name, QString& path, qint32& size)
{
    QString rest = text;
    if (rest.startsWith(Line::FileKey))
        rest.remove(0, Line::FileKey.size());
    // An operator's own header may carry its size; the name ends at the bar.
    const qsizetype bar = rest.indexOf(QLatin1Char('|'));
    if (bar >= 0)
        rest.truncate(bar);
    if (rest.isEmpty())
        return false;

    QString candidate;
    if (!rest.contains(QLatin1Char('/')) && !rest.contains(QLatin1Char('\\'))) {
        const std::shared_ptr<User> user = m_st.userData().currentUserPeek();
        if (!user)
            return false;
        candidate = user->UserFolderFullPath() + QStringLiteral("/OutBox/") + rest;
    } else {
        candidate = QString(rest).replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    const QFileInfo info(candidate);
    // The size travels as a signed 32-bit number; a larger file cannot be announced truly.
    if (!info.isFile() || info.size() > std::numeric_limits<qint32>::max())
        return false;
    // The name goes out on the link inside one line.
    const QString fileName = info.fileName();
    for (QChar c : fileName) {
        if (c.unicode() < 0x20)
            return false;
    }
    name = fileName;
    path = info.absoluteFilePath();
    size = qint32(info.size());
    return true;
}

}  // namespace nelk
