// The text layer of the link.
//
// Once the modem reports a connection the two ends talk in lines of single-byte text (the
// link's code page). Only file contents travel in frames, from the acceptance of a file
// announcement to the end of that file.
//
// Line ends. The server accepts CR, LF or CR LF after a command; after a line is cut one CR
// and then one LF directly behind the terminator are dropped, so CR LF and LF CR are one line
// end. Its prompts end with a colon and no line break, so the client cuts its input at ":",
// ESC and DLE, never at a line break. BS erases itself and the character before it; ESC
// discards what the server has buffered and is read as the line "STOP".
//
// Commands the server accepts (logged on; upper-cased; a leading "COMMAND:" is dropped), tested
// in this order, the first keyword that begins the line wins; the rest of the line, trimmed, is
// the argument (case kept for CALLBACK and ADDTASK):
//
//   LOGOFF        log off; "USER:"
//   CALLBACK      [name | PHONE=number] [/NS]: "OK" CR and hang up to call back, or
//                 "BAD_USERNAME>" name CR and the prompt
//   GETFILE       name or path: the file is offered, or "BAD_FILENAME>" name and the prompt
//   FILE=         name|SIZE=n: the caller uploads; ESC refuses the header
//   GETALLFILES   every file of the current folder offered in turn, or "NO_FILES" and the prompt
//   CD            (with its blank) path: the new current folder or "BAD_PATH: " path
//   DIR           [path]: "<subfolder>" lines, then file paths
//   FILES         [/CNT | /SZ]: names, their count, or "name|size" lines and "TOTAL=" sum
//   DRIVES        "root|SIZE=free/total" for each volume
//   SHELL         command line [|style]: "OK", "NOT_EXECUTABLE" or "BAD_PATH", CR LF
//   CURDIR        the current folder, CR LF
//   CDOUTBOX      the user's OutBox becomes the current folder
//   CDLASTCNT     the newest earlier session folder under Sent becomes the current folder
//   ADDTASK       instant|type|parameter|description|: nothing, or an error text
//   TASKS         "instant|type|parameter|description|status|tries" CR per pending task, or
//                 "NO_TASKS" CR
//   DATE          the date and time, CR LF
//   DISABLED      "OK" CR LF, hang up, close the port
//   END, EXIT     "OK" CR LF, hang up once it has left the port
//   NULLSTRING    (or a line starting with CR or LF) CR LF "COMMAND:"
//   blank line    "COMMAND:"
//   STOP          (the ESC line) CR LF "COMMAND:"
//   other         "UNKNOUN_COMMAND>" line CR LF "COMMAND:"
//
// A line holding the peer's own error notices "ERROR: BAD_BEGINNING_FRAMES>10" SI or
// "ERROR: CONFIRM_TIMEOUT" has them cut out and the rest is read again.
//
// Lines the server writes (terminator in brackets): the banner [CR LF]; "USER:", "PASSWORD:",
// "COMMAND:" [none]; "ПНХ" [CR LF] after the third wrong password; "OK" [CR LF, CR alone after
// CALLBACK, none at the end of a file]; CR LF "FILE=" name "|SIZE=" size ":" (an offer);
// "NO_FILES" [none after GETALLFILES, CR LF after FILES and DIR]; CR LF "TOTAL=" total;
// "BAD_FILENAME>" name [none]; "BAD_USERNAME>" name [CR]; "UNKNOUN_COMMAND>" line [CR LF];
// CR LF "ERROR: " text (the return to command mode after a failure); "ERROR CHECKFILE: (",
// "ERROR GETFILE: (", "ERROR GETALLFILES: (" n ") " description [none]; "ERROR SETERROR: (",
// "ERROR BACKBUFFER: (" n ") " description [CR LF]; "PARSECOMMANDSSTRING: (" or
// "PARSERETURNSTRING: (" n ") " description, upper-cased [none]; ESC (a refused upload);
// "END" and "ATH" [CR each] at every hang-up.
//
// Error texts after "ERROR: ": "WAIT_TIMEOUT" (no answer to an offer or to "FILES /CNT" within
// ten seconds), "CallBack: (" n ") " description, "<PROCEDURE>: n (description)" CR LF from an
// unexpected failure, and the frame engine's and file streams' own texts.
//
// Replies the client understands, whole lines compared exactly: "USER", "PASSWORD", "COMMAND",
// "NO_FILES", a line beginning with "FILE=", a line beginning with DLE and, while a "FILES /CNT"
// question is open, a number. After our password, "USER" again or "ПНХ" anywhere in the text
// is the server's refusal of the logon.

#include "protocol/LineLayer.h"

#include "automation/RodiZudedi.h"
#include "link/CallStatistics.h"
#include "link/Extension.h"
#include "link/FileStreams.h"
#include "link/Frame.h"
#include "link/FrameEngine.h"
#include "link/LinkMode.h"
#include "link/OfferCrc.h"
#include "link/PortEvents.h"
#include "link/SequencedFrames.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/CodePage.h"
#include "platform/RunTimeError.h"
#include "protocol/ClientExchange.h"
#include "protocol/Dialer.h"
#include "protocol/LineIntake.h"
#include "protocol/ServerAdmin.h"
#include "protocol/ServerFiles.h"
#include "protocol/ServerSession.h"
#include "store/Connection.h"
#include "store/Status.h"

#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace nelk {

namespace {

constexpr QChar kCR = QLatin1Char('\r');
constexpr QChar kLF = QLatin1Char('\n');
constexpr QChar kBS = QLatin1Char(Ctl::BS);
constexpr QChar kESC = QLatin1Char(Ctl::ESC);
constexpr QChar kDLE = QLatin1Char(Ctl::DLE);
constexpr QChar kColon = QLatin1Char(':');

// How much of a line cut at its cap the unknown-command answer repeats.
constexpr qsizetype kShownOfOverlong = 64;
// Before the connection only the modem's "CONNECT " is looked for; older text is of no use.
constexpr qsizetype kBeforeConnectKept = 4096;
const QString kBadBeginningNotice = QStringLiteral("ERROR: BAD_BEGINNING_FRAMES>10\x0f");
const QString kConfirmTimeoutNotice = QStringLiteral("ERROR: CONFIRM_TIMEOUT");
const QString kLogonRefusal = QStringLiteral("ПНХ");

// Marks a reader busy for as long as it runs.
class ReadingMark {
public:
    explicit ReadingMark(bool& flag) : m_flag(flag), m_outer(flag) { m_flag = true; }
    ~ReadingMark() { m_flag = m_outer; }
    ReadingMark(const ReadingMark&) = delete;
    ReadingMark& operator=(const ReadingMark&) = delete;

private:
    bool& m_flag;
    bool m_outer;
};

bool isLineEnd(QChar c)
{
    return c == kCR || c == kLF;
}

qsizetype firstOf(const QString& text, std::initializer_list<QChar> chars)
{
    for (qsizetype i = 0; i < text.size(); ++i)
        for (QChar c : chars)
            if (text.at(i) == c)
                return i;
    return -1;
}

void dropLeadingLineEnd(QString& buffer)
{
    if (buffer.startsWith(kCR))
        buffer.remove(0, 1);
    if (buffer.startsWith(kLF))
        buffer.remove(0, 1);
}

// Catches what a protocol routine throws and hands number and description on.
template <typename Body, typename Handler>
void guardedProtocol(Body body, Handler onError)
{
    try {
        body();
    } catch (const RunTimeError& e) {
        onError(e.number(), e.description());
    } catch (const std::exception& e) {
        onError(0, QString::fromLocal8Bit(e.what()));
    }
}

// The command keywords in the order they are tested; the vocabulary is documented above.
enum class Cmd {
    LogOff,
    CallBack,
    GetFile,
    FileHeader,
    GetAllFiles,
    Cd,
    Dir,
    Files,
    Drives,
    Shell,
    CurDir,
    CdOutBox,
    CdLastCnt,
    AddTask,
    Tasks,
    Date,
    Disabled,
    End
};

struct Keyword {
    const char* text;
    Cmd cmd;
    qint16 eventType;  // -1: no event
    qint16 eventNumber;
    const char* russian;
    bool appendArgument;
    bool caseKept;
};

const Keyword kKeywords[] = {
    {"LOGOFF", Cmd::LogOff, StatusTypes::LogOn, 0, "ДЕАудентификация", false, false},
    {"CALLBACK", Cmd::CallBack, StatusTypes::IsCallBack, 0, "Обратный вызов", false, true},
    {"GETFILE", Cmd::GetFile, StatusTypes::Data, 1, "Отправка файла ", true, false},
    {"FILE=", Cmd::FileHeader, StatusTypes::Data, 2, "Получение файла ", true, false},
    {"GETALLFILES", Cmd::GetAllFiles, StatusTypes::Data, 3, "Запрос на отправку файлов из OutBox", false, false},
    {"CD ", Cmd::Cd, StatusTypes::CommandRun, 1, "Смена текущего каталога ", true, false},
    {"DIR", Cmd::Dir, StatusTypes::CommandRun, 2, "Просмотр каталога ", true, false},
    {"FILES", Cmd::Files, StatusTypes::CommandRun, 3, "Просмотр файлов текущего каталога", false, false},
    {"DRIVES", Cmd::Drives, StatusTypes::CommandRun, 4, "Просмотр дисков", false, false},
    {"SHELL", Cmd::Shell, StatusTypes::CommandRun, 5, "Запуск программы ", true, false},
    {"CURDIR", Cmd::CurDir, StatusTypes::CommandRun, 6, "Текущий каталог", false, false},
    {"CDOUTBOX", Cmd::CdOutBox, StatusTypes::CommandRun, 7, "Текущий каталог - OutBox", false, false},
    {"CDLASTCNT", Cmd::CdLastCnt, -1, 0, "", false, false},
    {"ADDTASK", Cmd::AddTask, StatusTypes::CommandRun, 8, "Добавление задачи ", true, true},
    {"TASKS", Cmd::Tasks, StatusTypes::CommandRun, 9, "Просмотр списка задач", false, false},
    {"DATE", Cmd::Date, StatusTypes::CommandRun, 10, "Просмотр текущей даты", false, false},
    {"DISABLED", Cmd::Disabled, StatusTypes::CommandRun, 11, "Останов", false, false},
    {"END", Cmd::End, StatusTypes::CommandRun, 12, "Разрыв связи", false, false},
    {"EXIT", Cmd::End, StatusTypes::CommandRun, 12, "Разрыв связи", false, false},
};

}  // namespace

qint16 LineLayer::sessionStatus() const
{
    return m_st.LinkSession ? m_st.LinkSession->Status : qint16(0);
}

void LineLayer::setSessionStatus(qint16 status)
{
    if (m_st.LinkSession)
        m_st.LinkSession->Status = status;
}

QString LineLayer::RemoveBackspaces(QString line)
{
    return LineIntake::RemoveBackspaces(line);
}

void LineLayer::Send(const QString& text)
{
    if (text.isEmpty())
        return;
    m_st.serial().output(m_st.codePage().encode(text));
}

void LineLayer::SendIfAutoExchange(const QString& text)
{
    if (m_st.proto.AutoExchange)
        Send(text);
}

void LineLayer::TerminalPrint(const QString& text)
{
    TerminalView& term = m_st.terminal();
    if (!term.isVisible())
        return;
    term.setText(term.text() + Line::CrLf + text);
}

// ---------------------------------------------------------------------------------------------
// Reading

void LineLayer::OnLineTimer()
{
    const ReadingMark mark(m_reading);
    if (m_st.FrameTimer().isRunning()) {
        m_st.LineTimer().stop();
        return;
    }
    SerialControl& port = m_st.serial();
    if (!port.cdHolding()) {
        const QByteArray bytes = port.input();
        if (!bytes.isEmpty())
            m_st.dialer().CheckErrorBeforeCD(bytes);
        m_st.LineTimer().stop();
        return;
    }
    if (port.inBufferCount() > 0) {
        readChunk();
        return;
    }
    if (!m_st.LinkSession) {
        m_st.LineTimer().stop();
        return;
    }
    const qint32 interval = m_st.LineTimer().Interval() > 0 ? m_st.LineTimer().Interval() : m_st.LineTimerInterval;
    if (sessionStatus() == StatusTypes::WaitConfirmationSend && waitLimitPassed(interval))
        return;
    if (m_st.proto.RemoteFileCount < 0)
        waitLimitPassed(interval);
}

void LineLayer::bytesArrived()
{
    if (m_reading || m_st.FrameTimer().isRunning() || !m_st.LinkSession || !m_st.serial().cdHolding())
        return;
    if (sessionStatus() == StatusTypes::DataMode || !completesLine(m_st.serial().peek()))
        return;
    m_st.guard("OnLineTimer", [this] {
        const ReadingMark mark(m_reading);
        readChunk();
    });
}

// The server cuts its lines at CR, LF or ESC; the client's replies end in ":" (the prompts,
// an offer), DLE or ESC, and a colon inside a reply that goes on is no end of it.
bool LineLayer::completesLine(const QByteArray& waiting) const
{
    if (waiting.isEmpty())
        return false;
    if (m_st.LinkSession->SessionMode == StatusTypes::Client)
        return waiting.contains(Ctl::ESC) || waiting.contains(Ctl::DLE) || waiting.endsWith(':');
    return waiting.contains('\r') || waiting.contains('\n') || waiting.contains(Ctl::ESC);
}

// A file still under way when the link returns to command mode did not cross: its event
// names the cause, this side's own error text or what the peer said.
void LineLayer::reportUncrossedFile(const QString& errorText)
{
    try {
        const TransferState& t = m_st.Transfer;
        if (t.Direction == TransferState::NoDirection)
            return;
        QString cause = errorText;
        const QString& buffer = m_st.proto.InputBuffer;
        if (cause.isEmpty()) {
            if (const qsizetype at = buffer.indexOf(QLatin1String("ERROR")); at >= 0)
                cause = buffer.mid(at).section(QLatin1Char('\r'), 0, 0).section(QLatin1Char('\n'), 0, 0);
        }
        if (cause.isEmpty() && m_st.LinkSession && m_st.LinkSession->Status == StatusTypes::WaitConfirmationSend)
            cause = QStringLiteral("NOT ACCEPTED");
        m_st.fileStreams().ReportUncrossed(cause);
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

void LineLayer::transferEnded(const QString& errorText)
{
    SetCommandMode(errorText, true, StatusTypes::CommandMode);
}

void LineLayer::transferNotice(const QString& text)
{
    TerminalPrint(text);
}

void LineLayer::readReplies()
{
    ParseReturnString();
}

bool LineLayer::offerNextFile()
{
    return m_st.Transfer.ClientSending ? m_st.clientExchange().GiveFile(false) : m_st.serverFiles().GetFile();
}

bool LineLayer::waitLimitPassed(qint32 interval)
{
    Connection& session = *m_st.LinkSession;
    // The offer is not out yet: nothing is waited for.
    if (m_st.offerCrc().pending()) {
        session.WaitTime = 0;
        return false;
    }
    session.WaitTime += interval;
    if (session.WaitTime <= Station::ConfirmTimeout)
        return false;
    session.WaitTime = 0;
    SetCommandMode(QStringLiteral("WAIT_TIMEOUT"), true, StatusTypes::CommandMode);
    return true;
}

namespace {

// Line ends and the command prompt are all that answers the watchdog's own CR.
bool movesTheCallOn(const QString& text)
{
    const QString rest = QString(text).remove(Line::CommandPrompt);
    return std::any_of(rest.begin(), rest.end(), [](QChar c) {
        return c != QLatin1Char('\r') && c != QLatin1Char('\n') && c != QLatin1Char(' ');
    });
}

}  // namespace

void LineLayer::readChunk()
{
    const QByteArray bytes = m_st.serial().input();
    QString text = m_st.codePage().decode(bytes);
    if (m_st.offerCrc().pending()) {
        // Nothing the peer says before our offer is out answers it (its nudge, say).
        m_st.portEvents().TerminalEcho(text);
        return;
    }
    // Once logged on, a CR and the prompt that answers it are no sign of life: two idle
    // stations would keep their call up for ever, each answering the other's nudge.
    const qint16 before = sessionStatus();
    if (!m_st.proto.LoggedOn || before == StatusTypes::DataMode || before == StatusTypes::WaitConfirmationSend
        || movesTheCallOn(text))
        m_st.proto.InactivityCounter = 0;
    text.replace(LineIntake::Overlong, QChar(QChar::ReplacementCharacter));

    // The answering side takes the caller's text in before anything shows it: the password
    // reaches no screen, not even this side's Terminal window, and no line grows past its cap.
    std::optional<LineIntake::Result> intake;
    const qint16 status = sessionStatus();
    if (status != StatusTypes::DataMode)
        dropFrameTail(text);
    const bool serving = m_st.LinkSession && m_st.LinkSession->SessionMode == StatusTypes::Server;
    if (serving && status != StatusTypes::DataMode && status != StatusTypes::WaitConfirmationSend)
        text = dropLinkBytes(text);
    QString shown = text;
    if (serving && status != StatusTypes::DataMode) {
        QString kept = text;
        dropConnectLineTail(kept);
        if (status == StatusTypes::WaitConfirmationSend)
            dropFileEndRemnant(kept);
        else
            m_st.proto.FileEndRemnant.clear();
        intake = takeIn(kept, status);
        shown = text.left(text.size() - kept.size()) + intake->shown;
    }
    // Before a call the chunk may end in what the caller typed behind the CONNECT line: it is
    // shown once it has been taken in as his.
    const bool beforeCall = !m_st.LinkSession;
    if (!beforeCall)
        m_st.portEvents().TerminalEcho(shown);
    if (m_st.dialer().CheckErrorBeforeCD(bytes)) {
        if (beforeCall)
            m_st.portEvents().TerminalEcho(shown);
        return;  // a failure answer ended the call; the chunk was the modem's
    }

    if (intake && m_st.LinkSession) {
        takeInChunk(*intake, status);
        return;
    }

    if (!m_st.LinkSession) {
        // With the carrier held before any call, the line tells no call by its signals: the
        // modem's result lines are all there is of a ring.
        static const QRegularExpression lineEnds(QStringLiteral("[\r\n]"));
        for (const QString& line : text.split(lineEnds))
            if (line.trimmed() == QLatin1String("RING"))
                m_st.portEvents().RingTextHeard();
        m_st.proto.InputBuffer += text;
        const qsizetype at = m_st.proto.InputBuffer.indexOf(Line::Connect);
        if (at < 0) {
            m_st.portEvents().TerminalEcho(text);
            if (m_st.proto.InputBuffer.size() > kBeforeConnectKept)
                m_st.proto.InputBuffer = m_st.proto.InputBuffer.right(Line::Connect.size() - 1);
            return;
        }
        // Whatever of the modem's CONNECT line has not arrived yet is not the peer's.
        const QString tail = m_st.proto.InputBuffer.mid(at + Line::Connect.size());
        const qsizetype end = firstOf(tail, {kCR, kLF});
        QString after;
        if (end < 0) {
            m_st.proto.ConnectLineTail = 1;
        } else {
            after = tail.mid(end + 1);
            if (tail.at(end) == kCR && after.startsWith(kLF))
                after.remove(0, 1);
            m_st.proto.ConnectLineTail = (tail.at(end) == kCR && end + 1 == tail.size()) ? 2 : 0;
        }
        // What came behind the CONNECT line is the peer's, and all of it is in this chunk.
        const bool callerWrote = m_st.link.LinkMode != StatusTypes::Client && !after.isEmpty() && typedText(after);
        m_st.portEvents().TerminalEcho(callerWrote ? text.left(text.size() - after.size()) : text);
        if (!m_st.serverSession().OnCD()) {
            m_st.rodi().StopPort();
            return;
        }
        // The calling side reads the server's greeting, which may have come in the same chunk;
        // the answering side takes a caller who wrote at once as if he had waited for "USER:".
        if (m_st.LinkSession && m_st.LinkSession->SessionMode == StatusTypes::Client) {
            m_st.proto.InputBuffer = after;
        } else if (m_st.LinkSession && callerWrote) {
            const qint16 first = sessionStatus();
            const LineIntake::Result taken = takeIn(after, first);
            m_st.portEvents().TerminalEcho(taken.shown);
            takeInChunk(taken, first);
            return;
        }
        ParseReturnString();
        return;
    }

    dropConnectLineTail(text);
    m_st.LinkSession->WaitTime = 0;
    if (m_st.LinkSession->SessionMode == StatusTypes::Client) {
        m_st.proto.InputBuffer += text;
        if (sessionStatus() == StatusTypes::DataMode) {
            m_st.LineTimer().stop();
        } else {
            ParseReturnString();
            // A reply is what follows the last line break; a peer that never ends one is cut.
            QString& buffer = m_st.proto.InputBuffer;
            if (buffer.size() > LineIntake::CommandCap)
                buffer = buffer.right(LineIntake::CommandCap);
        }
        return;
    }

    // The answering side while frames flow: the frame engine owns the port.
    m_st.proto.FileEndRemnant.clear();
    m_st.proto.InputBuffer += text;
    m_st.LineTimer().stop();
}

// Text a person or a script typed: no control byte but the line layer's own. What else
// comes with the CONNECT line (a TLS hello meeting a plain line, noise) is not a caller's.
bool LineLayer::typedText(const QString& text)
{
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() < 0x20 && c != kCR && c != kLF && c != kESC && c != QChar(Ctl::BS) && c != QLatin1Char('\t');
    });
}

// A chunk of the caller's, taken in: echoed back (not while an offer waits for its answer),
// then its lines served.
void LineLayer::takeInChunk(const LineIntake::Result& intake, qint16 status)
{
    m_st.LinkSession->WaitTime = 0;
    m_st.proto.InputBuffer = intake.buffer;
    holdWithinCap(m_st.proto.InputBuffer);
    if (status != StatusTypes::WaitConfirmationSend) {
        try {
            Send(intake.echo);
        } catch (const RunTimeError& e) {
            try {
                Send(QStringLiteral("ERROR BACKBUFFER: (%1) %2\r\n").arg(e.number()).arg(e.description()));
            } catch (...) {
                // The line itself failed: the peer cannot be told any more.
            }
        }
    }
    ParseCommandsString();
    if (intake.overlongLines > 0)
        reportOverlong(status);
}

// While a wrong password's answer is held back, lines pile up unread: no more than a command
// line's worth of whole lines is kept.
void LineLayer::holdWithinCap(QString& buffer) const
{
    if (!m_st.proto.LogonHeld || buffer.size() <= LineIntake::CommandCap)
        return;
    qsizetype end = LineIntake::CommandCap;
    while (end > 0 && !isLineEnd(buffer.at(end - 1)))
        --end;
    buffer.truncate(end);
}

LineIntake::Result LineLayer::takeIn(const QString& text, qint16 status)
{
    LineIntake::Start start;
    if (status == StatusTypes::LogOnUserName) {
        start.role = LineIntake::Role::Name;
    } else if (status == StatusTypes::LogOnUserPsswrd) {
        start.role = LineIntake::Role::Password;
        start.name = m_st.proto.EnteredUserName;
    }
    ServerSession& session = m_st.serverSession();
    return LineIntake::take(
        m_st.proto.InputBuffer, text, start,
        [&session](const QString& name, const QString& password) { return session.logsOn(name, password); });
}

void LineLayer::reportOverlong(qint16 status)
{
    const bool logon = status == StatusTypes::LogOnUserName || status == StatusTypes::LogOnUserPsswrd;
    const int cap = logon ? LineIntake::LogonCap : LineIntake::CommandCap;
    m_st.rodi().RaiseEventChangeStatus(StatusTypes::Error, 0,
                                       QStringLiteral("LINE TOO LONG: DISCARDED PAST %1 CHARACTERS").arg(cap),
                                       QStringLiteral("Строка длиннее %1 символов отброшена").arg(cap));
}

void LineLayer::dropConnectLineTail(QString& text)
{
    quint8& pending = m_st.proto.ConnectLineTail;
    if (pending == 0 || text.isEmpty())
        return;
    if (pending == 2) {
        if (text.startsWith(kLF))
            text.remove(0, 1);
        pending = 0;
        return;
    }
    const qsizetype end = firstOf(text, {kCR, kLF});
    if (end < 0) {
        text.clear();
        return;
    }
    const bool cr = text.at(end) == kCR;
    text.remove(0, end + 1);
    pending = 0;
    if (cr) {
        if (text.startsWith(kLF))
            text.remove(0, 1);
        else if (text.isEmpty())
            pending = 2;
    }
}

void LineLayer::dropFrameTail(QString& text)
{
    QString& tail = m_st.proto.FrameTail;
    while (!tail.isEmpty() && !text.isEmpty()) {
        if (text.front() != tail.front()) {
            tail.clear();
            return;
        }
        text.remove(0, 1);
        tail.remove(0, 1);
    }
}

// What the link layer leaves on the line after a transfer reaches command mode too: a
// receiver's idle DLE written as it saw the close, a late ACK or a sequenced answer, the SI of
// a sender that gave up, a second copy of a frame. None of it is part of a command, and left
// in the line it would spoil the next one. Control bytes other than BS, TAB, ESC, CR and LF are
// dropped (but for the SI of the peer's BAD_BEGINNING_FRAMES notice), and so are whole good
// frames and, with sequenced frames, good answers.
QString LineLayer::dropLinkBytes(const QString& text)
{
    const auto isLinkByte = [](QChar c) {
        return c.unicode() < 0x20 && c != kCR && c != kLF && c != kESC && c != QChar(Ctl::BS) && c != QLatin1Char('\t');
    };
    if (std::none_of(text.begin(), text.end(), isLinkByte))
        return text;
    const QByteArray bytes = m_st.codePage().encode(text);
    const bool sequenced = Ext::ofCall(m_st).has(Ext::Window);
    QByteArray kept;
    for (qsizetype at = 0; at < bytes.size();) {
        const char c = bytes.at(at);
        if (c == Ctl::SOH) {
            static const QByteArray emptyFile = PackFrame(QByteArray(), FileEmpty).Bytes;
            if (bytes.mid(at, emptyFile.size()) == emptyFile) {
                at += emptyFile.size();
                continue;
            }
            QByteArray rest;
            const Frame classic = UnPackFrame(Frame{}, bytes.mid(at, 263), rest, 0);
            if (classic.Complete && classic.Error.isEmpty() && classic.FrameType != FileEmpty) {
                at += classic.Length + 8;
                continue;
            }
            const Seq::Scan s = Seq::scanFrame(bytes, at, Ext::MaxFrameSize);
            if (s.what == Seq::Scan::Good) {
                at += s.length;
                continue;
            }
        }
        if (sequenced && (c == Ctl::ACK || c == Ctl::SI) && Seq::scanAnswer(bytes, at).what == Seq::Answer::Good) {
            at += Seq::AnswerSize;
            continue;
        }
        // The SI that ends a receiver's notice of giving up is part of that notice.
        if (!isLinkByte(QChar(uchar(c))) || (c == Ctl::SI && kept.endsWith("BAD_BEGINNING_FRAMES>10")))
            kept.append(c);
        ++at;
    }
    return m_st.codePage().decode(kept);
}

void LineLayer::dropFileEndRemnant(QString& text)
{
    QString& remnant = m_st.proto.FileEndRemnant;
    while (!remnant.isEmpty() && !text.isEmpty()) {
        if (text.front() != remnant.front()) {
            remnant.clear();  // the caller has moved on; nothing more of it is coming
            return;
        }
        text.remove(0, 1);
        remnant.remove(0, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Echo

void LineLayer::BackBuffer(const QByteArray& received, bool masked)
{
    const QString chunk = m_st.codePage().decode(received);
    QString& buffer = m_st.proto.InputBuffer;
    // The chunk has been appended to the buffer already.
    const QString before = buffer.endsWith(chunk) ? buffer.left(buffer.size() - chunk.size()) : buffer;
    LineIntake::Start start;
    start.maskAll = masked;
    LineIntake::Result r = LineIntake::take(before, chunk, start, {});
    buffer = r.buffer;
    try {
        Send(r.echo);
    } catch (const RunTimeError& e) {
        try {
            Send(QStringLiteral("ERROR BACKBUFFER: (%1) %2\r\n").arg(e.number()).arg(e.description()));
        } catch (...) {
            // The line itself failed: the peer cannot be told any more.
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Splitting

std::optional<QString> LineLayer::CutCommandLine(QString& buffer)
{
    const qsizetype i = firstOf(buffer, {kCR, kLF, kESC});
    if (i < 0)
        return std::nullopt;
    const bool esc = buffer.at(i) == kESC;
    const QString line = (esc && i == 0) ? Line::Stop : RemoveBackspaces(buffer.left(i));
    buffer.remove(0, esc ? i + 1 : i + LineIntake::CutLineEnd(buffer, i));
    return line;
}

std::optional<QString> LineLayer::CutReturnLine(QString& buffer)
{
    if (firstOf(buffer, {kESC, kDLE, kColon}) < 0)
        return std::nullopt;
    // Only what follows the last line break can be a prompt or a reply.
    for (;;) {
        const qsizetype cr = buffer.indexOf(kCR);
        if (cr >= 0) {
            buffer.remove(0, cr + 1);
            continue;
        }
        const qsizetype lf = buffer.indexOf(kLF);
        if (lf >= 0) {
            buffer.remove(0, lf + 1);
            continue;
        }
        break;
    }
    const qsizetype i = firstOf(buffer, {kESC, kDLE, kColon});
    if (i < 0)
        return std::nullopt;
    const QChar terminator = buffer.at(i);
    QString line = (terminator == kESC && i == 0) ? Line::Stop : RemoveBackspaces(buffer.left(i));
    buffer.remove(0, i + 1);
    if (terminator != kESC)
        dropLeadingLineEnd(buffer);
    return terminator == kDLE ? QString(kDLE) : line;
}

// A caller that sends commands but reads none of the answers: they wait at the line, not in
// this program. While too much waits to go out, its next lines wait too, and are taken up
// again once half of it has left.
bool LineLayer::outputBacklogged()
{
    if (m_st.serial().outBufferCount() <= SerialControl::MaxOutputBacklog)
        return false;
    if (!m_drainWait) {
        std::weak_ptr<Connection> call = m_st.LinkSession;
        m_drainWait = m_st.timers().startPeriodic(m_st.LineTimerInterval, [this, call] {
            try {
                const bool sameCall = m_st.LinkSession && m_st.LinkSession == call.lock();
                if (sameCall && m_st.serial().outBufferCount() > SerialControl::MaxOutputBacklog / 2)
                    return;
                m_st.timers().stop(m_drainWait);
                m_drainWait = 0;
                if (sameCall && sessionStatus() != StatusTypes::DataMode)
                    ParseCommandsString();
            } catch (...) {
                // Reported where it failed; nothing leaves a timer.
            }
        });
    }
    return true;
}

void LineLayer::ParseCommandsString()
{
    QString& buffer = m_st.proto.InputBuffer;
    try {
        // A wrong password's answer is held back; what was typed behind it waits for it.
        if (m_st.proto.LogonHeld)
            return;
        if (buffer.contains(kESC)) {
            buffer.clear();
            DefineCommand(Line::Stop);
            return;
        }
        while (!outputBacklogged()) {
            std::optional<QString> line = CutCommandLine(buffer);
            if (!line)
                break;
            const QString rest = buffer;
            const quint64 returns = m_commandModeReturns;
            DefineCommand(*line);
            if (!m_st.LinkSession) {
                buffer.clear();
                return;
            }
            if (m_st.proto.LogonHeld)
                return;
            // A command that ends in command mode empties the buffer; the lines typed behind it
            // in the same chunk are still the caller's next commands.
            if (m_commandModeReturns != returns) {
                const qint16 status = sessionStatus();
                if (status == StatusTypes::CommandMode || status == StatusTypes::LogOnUserName
                    || status == StatusTypes::LogOnUserPsswrd)
                    buffer = rest + buffer;
            }
        }
    } catch (const RunTimeError& e) {
        buffer.clear();
        try {
            Send(QStringLiteral("PARSECOMMANDSSTRING: (%1) %2").arg(e.number()).arg(e.description().toUpper()));
        } catch (...) {
            // The line itself failed: the peer cannot be told any more.
        }
    }
}

void LineLayer::ParseReturnString()
{
    QString& buffer = m_st.proto.InputBuffer;
    try {
        const QString& tooltip = m_st.link.TooltipText;
        if (!tooltip.isEmpty()) {
            const qsizetype at = buffer.indexOf(tooltip);
            if (at >= 0)
                buffer.remove(at, tooltip.size());
        }
        // The server's answer to the third wrong password ends in a line break, not a colon.
        if (m_st.proto.PasswordSent && buffer.contains(kLogonRefusal)) {
            buffer.clear();
            m_st.clientExchange().LogonRefused();
            return;
        }
        if (firstOf(buffer, {kESC, kColon, kDLE}) < 0)
            return;
        // A fetch of the exchange or of an automation request (ReceiveFiles) waits for it.
        if (m_st.LinkSession
            && (m_st.LinkSession->ExchangeStep == StatusTypes::Receive
                || m_st.LinkSession->ReceiveProgress == ReceiveProgress::Requested)
            && buffer.contains(Line::NoFiles)) {
            buffer.clear();
            DefineReturn(Line::NoFiles);
            return;
        }
        if (m_st.proto.RemoteFileCount == -1) {
            // The first 11 characters are the server's echo of "FILES /CNT" and its CR.
            const QString answer = buffer.mid(11);
            const qsizetype cr = answer.indexOf(kCR);
            buffer.clear();
            if (cr >= 0)
                DefineReturn(answer.left(cr));
            else
                m_st.proto.RemoteFileCount = -2;
            return;
        }
        while (std::optional<QString> line = CutReturnLine(buffer))
            DefineReturn(*line);
    } catch (const RunTimeError& e) {
        buffer.clear();
        try {
            Send(QStringLiteral("PARSERETURNSTRING: (%1) %2").arg(e.number()).arg(e.description().toUpper()));
        } catch (...) {
            // The line itself failed: the peer cannot be told any more.
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void LineLayer::DefineCommand(const QString& line)
{
    if (!m_st.LinkSession)
        return;
    guardedProtocol(
        [&] {
            switch (sessionStatus()) {
            case StatusTypes::WaitConfirmationSend:
                // The caller found the offer damaged on the line: the same offer again.
                if (line.trimmed().compare(Ext::Again, Qt::CaseInsensitive) == 0 && m_st.serverFiles().offerAgain())
                    break;
                if (m_st.fileStreams().OpenSendStream(line)) {
                    if (m_st.frameEngine().sendFirstFrame() == 0)
                        SetCommandMode(QString(), true, StatusTypes::CommandMode);
                    else if (m_st.LinkSession && sessionStatus() == StatusTypes::DataMode)
                        m_st.linkMode().toData();  // a silent peer times out
                } else {
                    SetCommandMode(QString(), true, StatusTypes::CommandMode);
                }
                break;
            case StatusTypes::LogOnUserName:
                m_st.serverSession().Logon(line);
                break;
            case StatusTypes::LogOnUserPsswrd:
                if (!m_st.serverSession().Logon(line))
                    m_st.rodi().StopPort();
                break;
            case StatusTypes::CommandMode:
                ExecuteCommand(line);
                break;
            default:
                break;
            }
        },
        [&](int n, const QString& d) { SetError(QStringLiteral("DefineCommand"), n, d); });
}

void LineLayer::DefineReturn(const QString& line)
{
    if (!m_st.LinkSession)
        return;
    guardedProtocol([&] { m_st.clientExchange().TreatReturn(line); },
                    [&](int n, const QString& d) { SetError(QStringLiteral("DefineReturn"), n, d); });
}

void LineLayer::ExecuteCommand(const QString& line)
{
    guardedProtocol([&] { executeCommand(line); },
                    [&](int n, const QString& d) { SetError(QStringLiteral("ExecuteCommand"), n, d); });
}

void LineLayer::executeCommand(QString received)
{
    ServerSession& session = m_st.serverSession();
    if (!session.hasCurrentUser()) {
        setSessionStatus(StatusTypes::LogOnUserName);
        Send(Line::UserPrompt);
        return;
    }
    QString upper = received.toUpper();
    if (upper.startsWith(Line::CommandPrompt)) {
        upper.remove(0, Line::CommandPrompt.size());
        received.remove(0, Line::CommandPrompt.size());
    }
    m_receivedLine = received;

    // A line cut at its cap is no command, whatever it begins with; it was reported as it came.
    if (const qsizetype cut = upper.indexOf(LineIntake::Overlong); cut >= 0) {
        Send(QStringLiteral("UNKNOUN_COMMAND>") + upper.left(std::min<qsizetype>(cut, kShownOfOverlong)) + Line::CrLf);
        SetCommandMode(QString(), false, StatusTypes::CommandMode);
        return;
    }

    for (const Keyword& k : kKeywords) {
        const QString keyword = QString::fromLatin1(k.text);
        if (!upper.startsWith(keyword))
            continue;
        const QString argument = (k.caseKept ? received : upper).mid(keyword.size()).trimmed();
        if (k.eventType >= 0) {
            QString russian = QString::fromUtf8(k.russian);
            if (k.appendArgument)
                russian += argument;
            m_st.rodi().RaiseEventChangeStatus(k.eventType, k.eventNumber, upper, russian);
        }
        ServerFiles& files = m_st.serverFiles();
        ServerAdmin& admin = m_st.serverAdmin();
        switch (k.cmd) {
        case Cmd::LogOff:
            session.LogOff();
            break;
        case Cmd::CallBack:
            session.CallBack(argument);
            break;
        case Cmd::GetFile:
            m_st.proto.GiveList = QStringList{argument};
            m_st.proto.MoreFiles = 1;
            if (!files.GetFile())
                SetCommandMode(QString(), true, StatusTypes::CommandMode);
            break;
        case Cmd::FileHeader:
            files.ReceiveFile(upper);
            break;
        case Cmd::GetAllFiles:
            m_st.proto.MoreFiles = 2;
            files.GetAllFiles();
            break;
        case Cmd::Cd:
            admin.ChangeFolder(argument);
            break;
        case Cmd::Dir:
            admin.ListDirectory(argument);
            break;
        case Cmd::Files:
            files.ListFolder(upper, false, false);
            break;
        case Cmd::Drives:
            admin.ListDrives();
            break;
        case Cmd::Shell:
            admin.RunShell(argument);
            break;
        case Cmd::CurDir:
            admin.CurrentDirectory();
            break;
        case Cmd::CdOutBox:
            admin.ChangeToOutBox();
            break;
        case Cmd::CdLastCnt:
            admin.ChangeToLastSent();
            break;
        case Cmd::AddTask:
            admin.AddTaskCommand(argument);
            break;
        case Cmd::Tasks:
            admin.ListTasks();
            break;
        case Cmd::Date:
            admin.ShowDate();
            break;
        case Cmd::Disabled:
            session.Disable();
            break;
        case Cmd::End:
            session.EndCall();
            break;
        }
        return;
    }

    if (upper.startsWith(QLatin1String("NULLSTRING")) || (!upper.isEmpty() && isLineEnd(upper.front()))) {
        SetCommandMode(QString(), true, StatusTypes::CommandMode);
        return;
    }
    if (upper.trimmed().isEmpty()) {
        SetCommandMode(QString(), false, StatusTypes::CommandMode);
        return;
    }
    if (upper == Line::Stop) {
        SetCommandMode(QString(), true, StatusTypes::CommandMode);
        return;
    }
    // The peer's frame engine gave up and says so on the line; what else the line holds is read again.
    for (const QString& notice : {kBadBeginningNotice, kConfirmTimeoutNotice}) {
        const qsizetype at = received.indexOf(notice, 0, Qt::CaseInsensitive);
        if (at >= 0) {
            received.remove(at, notice.size());
            executeCommand(received);
            return;
        }
    }
    if (acceptExtensions(upper))
        return;
    m_st.rodi().RaiseEventChangeStatus(StatusTypes::CommandRun, 12, upper, QStringLiteral("Незнакомая команда"));
    Send(QStringLiteral("UNKNOUN_COMMAND>") + upper + Line::CrLf);
    SetCommandMode(QString(), false, StatusTypes::CommandMode);
}

// A NELK caller's proposal: answered with what both sides have, once per call. Switched off
// (or asked again), the line is an unknown command, as a classic server reads it.
bool LineLayer::acceptExtensions(const QString& upper)
{
    const std::optional<Ext::Agreement> offered = Ext::agreementOf(upper, Ext::Proposal);
    Connection* session = m_st.LinkSession.get();
    // The caller asks again when our answer reached it damaged (its check did not match).
    if (!offered || !session || session->ExtensionAnswers >= Ext::MaxAgain || !Ext::enabled(m_st))
        return false;
    ++session->ExtensionAnswers;
    session->ExtensionAsked = true;
    session->ExtensionProposed = true;
    const Ext::Agreement agreed = Ext::intersect(Ext::offer(m_st), *offered);
    Ext::setForCall(*session, agreed);
    const QString answer = Ext::answerLine(agreed);
    m_st.rodi().RaiseEventChangeStatus(StatusTypes::Message, 0, QStringLiteral("EXTENSIONS: ") + answer,
                                       QStringLiteral("Расширения протокола: ") + answer);
    Send(Line::CrLf + answer + Ext::lineCheck(m_st, answer, QLatin1Char(' ')) + QLatin1Char(':'));
    SetCommandMode(QString(), false, StatusTypes::CommandMode);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Return to command mode and error lines

void LineLayer::SetCommandMode(const QString& errorText, bool crlfFirst, qint16 newStatus)
{
    // A transfer that ends here makes no offer later.
    m_st.offerCrc().cancel();
    reportUncrossedFile(errorText);
    // Its statistics line went with the failure event; this catches a file that had none.
    const QString cause = errorText.simplified();
    m_st.statistics().fileFailed(cause.isEmpty() ? QStringLiteral("INTERRUPTED") : cause);
    ++m_commandModeReturns;
    m_st.link.RingCount = 0;
    m_st.proto.InputBuffer.clear();
    m_st.proto.FileEndRemnant.clear();
    m_st.proto.FrameTail.clear();
    m_st.linkMode().toCommand(newStatus);

    m_st.proto.MoreFiles = 0;
    m_st.proto.RemoteFileCount = 0;
    m_st.proto.BadFrames = 0;
    m_st.proto.LastFrameAcked = false;
    m_st.fileStreams().CloseTransferFile();
    m_st.Transfer = TransferState{};
    m_st.SavedTransfer = TransferState{};
    m_st.CurrentFrame = Frame{};

    if (m_st.LinkSession)
        m_st.serverFiles().TakeAwaySended();

    if (!errorText.isEmpty()) {
        const QString line = Line::CrLf + QStringLiteral("ERROR: ") + errorText;
        TerminalPrint(line);
        Send(line);
    }
    if (m_st.link.LinkMode == StatusTypes::Server)
        Send(crlfFirst ? Line::CrLf + Line::CommandPrompt : Line::CommandPrompt);

    m_st.portEvents().RefreshTerminalButtons();
    m_st.portEvents().SetTrayIcon(0);
}

void LineLayer::SetError(const QString& procName, int errNumber, const QString& errDescription)
{
    try {
        m_st.rodi().RaiseEventChangeStatus(StatusTypes::Error, qint16(errNumber),
                                           QStringLiteral("ERROR: (%1) %2").arg(procName, errDescription),
                                           QStringLiteral("Ошибка: (%1) %2").arg(procName, errDescription));
        SetCommandMode(QStringLiteral("%1: %2 (%3)\r\n").arg(procName.toUpper()).arg(errNumber).arg(errDescription),
                       true, StatusTypes::CommandMode);
    } catch (const RunTimeError& e) {
        try {
            Send(QStringLiteral("ERROR SETERROR: (%1) %2\r\n").arg(e.number()).arg(e.description()));
        } catch (...) {
            // The line itself failed: the peer cannot be told any more.
        }
    } catch (const std::exception& e) {
        try {
            Send(QStringLiteral("ERROR SETERROR: (0) %1\r\n").arg(QString::fromLocal8Bit(e.what())));
        } catch (...) {
            // The line itself failed: the peer cannot be told any more.
        }
    }
}

}  // namespace nelk
