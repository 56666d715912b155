#include "link/FrameEngine.h"

#include "link/CallStatistics.h"
#include "link/Extension.h"
#include "link/FileStreams.h"
#include "link/Frame.h"
#include "link/LinkMode.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/CodePage.h"
#include "platform/EntryGuard.h"
#include "platform/RunTimeError.h"
#include "platform/Views.h"
#include "store/Connection.h"
#include "store/Reporter.h"
#include "store/Status.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

// The data link: how one file crosses the line once its announcement has been accepted.
//
// The announcing side (the sender) writes one frame at a time (see Frame.cpp for its bytes)
// and waits for the other side's (the receiver's) answer before the next. Every 100 ms tick
// each side reads all bytes waiting at the port as one chunk. Between ticks, bytes that
// complete what a side waits for are read at once: the receiver's whole good frame, the
// sender's ACK, SI or ESC, the rest of the receiver's close. Everything counted below (silence,
// DLE polls, STX prompts, damaged frames, chunks that begin no frame) is counted on the ticks
// alone, so a frame answered between ticks changes no limit. The control bytes (ACK, SI, DLE,
// STX, ESC) are listed in Wire.h.
//
// A control byte counts wherever it stands in a chunk, but for ACK, which counts only ahead of
// any text.
//
// Sender. No answer for more than 10 s: SI and "CONFIRM_TIMEOUT". SI: the frame goes again, at
// most 3 times; the fourth SI is answered with SI SI SI and "IMPOSSIBLE_SEND_FRAME: COUNT_TRY=3".
// DLE only: ignored until the wait passes two thirds of 10 s, then STX on each DLE tick, at most
// 3 (at 6700, 6800 and 6900 ms), and the fourth would-be prompt gives up with SI and
// "CONFIRM_TIMEOUT". ESC: "INTERRUPTED". Other text: the receiver has left the transfer; an
// error report in it is shown in the Terminal window.
//
// Receiver. Nothing for more than 10 s (the 101st idle tick): "CONFIRM_TIMEOUT". A complete
// good frame is written and answered with ACK; the file's last frame with ACK and "OK". A
// damaged frame is answered with SI, at most 11 times in a row; the twelfth gives up with
// "BAD_FRAMES>10". A chunk that does not begin a frame (SOH) is skipped up to an ETX SOH pair,
// whose frame is still answered with SI (it began badly); twelve such chunks in a row give up
// with "BAD_BEGINNING_FRAMES>10". A chunk of STX only is answered with ACK. The sender's own
// error line ("INTERRUPTED", "ERROR...") or a "COMMAND:" prompt ends the transfer quietly.
//
// Giving up means returning to command mode with the text as an "ERROR: " line to the peer.
//
// End of a file. Having acknowledged the last frame, the receiver writes "OK" and returns to
// command mode; a receiving server then prompts, so its close is "OK" CR LF "COMMAND:". That
// close belongs to the finished file, not to what follows: the sender collects it (waiting a
// tick or two when it arrives in pieces, at most a second of silence) before it offers the
// next file of a series, so the answer to that offer is read clean and the calling side does
// not take the prompt for the end of its series. A server sending a series writes "OK" of its
// own before the next offer. When no file follows, the calling side reads the collected text
// as replies after its return to command mode.

namespace nelk {

namespace {

// Silence after a file's last acknowledgement that ends the wait for the rest of its close.
constexpr qint32 kCloseWaitMs = 1000;

const QString kServerClose = Line::Ok + Line::CrLf + Line::CommandPrompt;
const QString kBadBeginning = QStringLiteral("BAD_BEGINNING_FRAME");
const QString kWaitError = QStringLiteral("WAIT_ERROR");

// An ACK counts only where the receiver writes one: behind nothing but control bytes. One that
// follows text stands in the peer's words (a server in command mode echoes every byte it got,
// an ACK of an earlier file among them) and acknowledges nothing.
bool acknowledges(const QByteArray& bytes)
{
    const qsizetype at = bytes.indexOf(Ctl::ACK);
    if (at < 0)
        return false;
    for (qsizetype i = 0; i < at; ++i) {
        const auto c = uchar(bytes.at(i));
        if (c >= 0x20 || c == '\r' || c == '\n')
            return false;
    }
    // Nor does the answer of a receiver of sequenced frames: the peer took the call for one that
    // agreed on a window (the answer to the proposal reached this side damaged).
    return Seq::scanAnswer(bytes, at).what != Seq::Answer::Good;
}

bool isLastOfFile(quint8 frameType)
{
    return frameType == FileEnd || frameType == FileWhole || frameType == FileEmpty;
}

// What follows the acknowledgement of a file's last frame shows whether the receiver left data
// mode: its close ("OK", a prompt) does, its idle DLE or a repeat request SI says that it still
// waits for the frame. A receiver answers a lone STX with ACK when its last verdict was one, so
// that ACK may stand for a frame it never had.
bool receiverStillWaits(const QString& trailing)
{
    qsizetype n = 0;
    while (n < trailing.size() && trailing.at(n) == QChar(Ctl::ACK))
        ++n;
    return n < trailing.size() && (trailing.at(n) == QChar(Ctl::DLE) || trailing.at(n) == QChar(Ctl::SI));
}

QString removeBackspaces(QString line)
{
    qsizetype at;
    while ((at = line.indexOf(QChar(Ctl::BS))) >= 0)
        line.remove(at > 0 ? at - 1 : 0, at > 0 ? 2 : 1);
    return line;
}

void dropLeadingLineEnds(QString& text)
{
    qsizetype n = 0;
    while (n < text.size() && (text.at(n) == u'\r' || text.at(n) == u'\n'))
        ++n;
    text.remove(0, n);
}

// Length of the longest start of text that is also a start of close.
qsizetype matchedClose(const QString& text, const QString& close)
{
    qsizetype n = 0;
    while (n < text.size() && n < close.size() && text.at(n) == close.at(n))
        ++n;
    return n;
}

}  // namespace

// The display routines end their own failures: the report is dropped and the operator told.
void FrameEngine::reportOwnFailure(const QString& routine, int number, const QString& description)
{
    m_st.proto.InputBuffer.clear();
    try {
        m_st.reporter().OptionalMsgBox(QStringLiteral("%1: (%2) %3").arg(routine).arg(number).arg(description),
                                       QString(), StatusTypes::Error, 0, QString());
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

void FrameEngine::put(char controlByte)
{
    m_st.serial().output(QByteArray(1, controlByte));
}

void FrameEngine::putText(const QString& text)
{
    m_st.serial().output(m_st.codePage().encode(text));
}

void FrameEngine::commandMode()
{
    m_listener->transferEnded(QString());
}

void FrameEngine::giveUp(const QString& errorText)
{
    m_listener->transferEnded(errorText);
}

namespace {

// The kind of the first good frame among the waiting bytes: sequenced or classic, nothing
// while none is whole. A classic empty file's frame is taken whole only with its digits and
// end byte, which its receiver does not look at but which tell it from three bytes of data.
std::optional<bool> firstGoodFrameIsSequenced(const QByteArray& waiting)
{
    static const QByteArray classicEmpty = PackFrame(QByteArray(), FileEmpty).Bytes;
    for (qsizetype at = waiting.indexOf(Ctl::SOH); at >= 0; at = waiting.indexOf(Ctl::SOH, at + 1)) {
        if (Seq::scanFrame(waiting, at, Ext::MaxFrameSize).what == Seq::Scan::Good)
            return true;
        QByteArray rest;
        const Frame classic = UnPackFrame(Frame{}, waiting.mid(at), rest, 0);
        if (classic.Complete && classic.Error.isEmpty()
            && (classic.FrameType != FileEmpty || waiting.mid(at, classicEmpty.size()) == classicEmpty))
            return false;
    }
    return std::nullopt;
}

}  // namespace

// A receiver follows the frames the sender uses. Both sides normally agree, but the line may
// damage the answer to the proposal, and then each believes another agreement; the sender
// keeps to its own, so only the receiver can bring them together. A call without a proposal
// never looks: a classic peer meets the classic engine alone.
bool FrameEngine::receivesSequenced()
{
    const bool agreed = Ext::ofCall(m_st).has(Ext::Window);
    const Connection* session = m_st.LinkSession.get();
    if (!session || !session->ExtensionProposed)
        return agreed;
    if (m_receiving == Kind::Unknown) {
        if (const std::optional<bool> kind = firstGoodFrameIsSequenced(m_st.serial().peek())) {
            m_receiving = *kind ? Kind::Sequenced : Kind::Classic;
            if (*kind != agreed)
                m_st.reporter().RaiseEventChangeStatus(
                    StatusTypes::Message, 0,
                    QStringLiteral("EXTENSIONS: THE PEER SENDS %1 FRAMES").arg(*kind ? "SEQUENCED" : "CLASSIC"),
                    QStringLiteral("Расширения протокола: другая сторона передаёт %1 кадры")
                        .arg(*kind ? QStringLiteral("нумерованные") : QStringLiteral("классические")));
            // What the other engine read of this file so far was no frame of it.
            if (*kind)
                ClearFrame(m_st.CurrentFrame);
            else
                m_sequenced.reset();
        }
    }
    return m_receiving == Kind::Unknown ? agreed : m_receiving == Kind::Sequenced;
}

bool FrameEngine::sequenced()
{
    if (m_st.Transfer.Direction == TransferState::Receiving)
        return receivesSequenced();
    if (!Ext::ofCall(m_st).has(Ext::Window))
        return false;
    // The receiver's close after the last frame is collected as in the classic exchange.
    return !(m_st.Transfer.Direction == TransferState::Sending && m_sequenced.closing());
}

quint8 FrameEngine::sendFirstFrame()
{
    if (Ext::ofCall(m_st).has(Ext::Window))
        return m_sequenced.startSending() ? TransferState::MoreFrames : 0;
    quint8 frameType = FileBegin;
    return m_st.fileStreams().ReadData(frameType);
}

// An upload's receiver gives its go-ahead at once rather than on its first idle tick: the
// sender's line stays busy from the header on, and a series of small files does not wait a
// tick a file. On the classic link it is the DLE that tick would have sent; a caller cuts
// its replies at DLE, so the echo of its header and the DLE read as they always did.
void FrameEngine::dataModeEntered()
{
    if (m_st.Transfer.Direction != TransferState::Receiving)
        return;
    if (sequenced())
        guarded([this] { m_sequenced.goAhead(); });
    else
        guarded([this] { put(Ctl::DLE); });
}

void FrameEngine::dataModeLeft()
{
    m_sequenced.reset();
    m_receiving = Kind::Unknown;
    m_prompted = false;
    m_ackAnsweredPrompt = false;
}

void FrameEngine::OnFrameTimer()
{
    guarded([this] { tick(); });
}

void FrameEngine::bytesArrived()
{
    if (m_stepping || !m_st.FrameTimer().isRunning())
        return;
    const std::shared_ptr<Connection> session = m_st.LinkSession;
    if (!session || session->Status != StatusTypes::DataMode)
        return;
    if (sequenced()) {
        guarded([this, &session] { m_sequenced.bytesArrived(*session); });
        return;
    }
    if (!completesWait(m_st.serial().peek()))
        return;
    guarded([this, &session] {
        if (m_st.Transfer.Direction == TransferState::Receiving)
            receiveData();
        else if (m_st.Transfer.Direction == TransferState::Sending)
            sendData(*session);
    });
}

// Ticks and steps are entry points of their own: whatever breaks in one ends the transfer,
// and nothing leaves it.
void FrameEngine::guarded(const std::function<void()>& step)
{
    const bool outer = m_stepping;
    m_stepping = true;
    int number = 0;
    QString description;
    const bool ran = guardEntry(step, [&](int n, const QString& d) {
        number = n;
        description = d;
        m_st.reporter().OptionalMsgBox(QStringLiteral("OnFrameTimer: (%1) %2").arg(n).arg(d), QString(),
                                       StatusTypes::Error, 0, d);
    });
    m_stepping = outer;
    if (ran)
        return;
    // Whatever broke, the transfer is over: nothing may stay half open.
    guardEntry([&] { giveUp(QStringLiteral("ONFRAMETIMER: %1 (%2)").arg(number).arg(description)); },
               [this](int, const QString&) {
                   m_st.linkMode().endCall();
                   m_st.fileStreams().CloseTransferFile();
               });
}

void FrameEngine::tick()
{
    // Held for the whole tick: a hang-up inside it must not pull the session from under us.
    const std::shared_ptr<Connection> session = m_st.LinkSession;
    if (!session) {
        m_st.linkMode().endCall();
        return;
    }
    if (session->Status != StatusTypes::DataMode) {
        commandMode();
        return;
    }
    const qint32 direction = m_st.Transfer.Direction;
    if (sequenced() && (direction == TransferState::Receiving || direction == TransferState::Sending)) {
        m_sequenced.tick(*session);
        return;
    }
    const bool waiting = m_st.serial().inBufferCount() > 0;
    switch (m_st.Transfer.Direction) {
    case TransferState::Receiving:
        waiting ? receiveData() : receiveIdle();
        break;
    case TransferState::Sending:
        waiting ? sendData(*session) : sendIdle(*session);
        break;
    default:
        giveUp(QStringLiteral("UNKNOUN_FILE_TYPE"));
        break;
    }
}

// Whether the waiting bytes complete what the engine waits for, so that a step may run before
// the tick. Anything the engine counts in ticks (silence, DLE polls, STX, chunks that begin
// no frame, damaged frames) is left to the tick.
bool FrameEngine::completesWait(const QByteArray& waiting) const
{
    if (waiting.isEmpty())
        return false;
    const Frame& frame = m_st.CurrentFrame;
    if (m_st.Transfer.Direction == TransferState::Receiving) {
        if (!frame.Complete && !frame.Error.isEmpty())
            return false;
        const Frame start = frame.Complete ? Frame{} : frame;
        // The frame's size is known from its third byte: no parse until every byte is there.
        const qsizetype seen = start.Position + waiting.size();
        if (seen < 3)
            return false;
        const auto at = [&](int pos) { return quint8(waiting.at(pos - start.Position)); };
        const quint8 type = start.Position > 2 ? start.FrameType : at(2);
        const int length = start.Position > 1 ? start.Length : at(1);
        if (type != FileEmpty && seen < length + 8)
            return false;
        QByteArray rest;
        const Frame probe = UnPackFrame(start, waiting, rest, 0);
        return probe.Complete && probe.Error.isEmpty();
    }
    if (m_st.Transfer.Direction != TransferState::Sending)
        return false;
    const QString& remnant = m_st.proto.FileEndRemnant;
    if (frame.Confirmed && isLastOfFile(frame.FrameType) && !remnant.isEmpty()) {
        const QString text = m_st.codePage().decode(waiting);
        const qsizetype n = matchedClose(text, remnant);
        return n < text.size() || n == remnant.size();
    }
    return acknowledges(waiting) || waiting.contains(Ctl::ESC) || waiting.contains(Ctl::SI);
}

void FrameEngine::receiveIdle()
{
    Frame& frame = m_st.CurrentFrame;
    put(Ctl::DLE);
    frame.ConfirmWait += m_st.FrameTimerInterval;
    if (frame.ConfirmWait > Station::ConfirmTimeout)
        giveUp(QStringLiteral("CONFIRM_TIMEOUT"));
}

void FrameEngine::receiveData()
{
    Frame& frame = m_st.CurrentFrame;
    ProtocolState& proto = m_st.proto;

    proto.InactivityCounter = 0;
    const QByteArray chunk = m_st.serial().input();
    frame.ConfirmWait = 0;
    QByteArray remainder(1, '\0');

    qint16 start = 0;
    if (frame.Complete) {
        ClearFrame(frame);
    } else if (frame.Error == kBadBeginning) {
        if (chunk.isEmpty()) {
            if (proto.BadFrames <= 10) {
                ++proto.BadFrames;
                return;
            }
            giveUp(QStringLiteral("BAD_BEGINNING_FRAMES>10"));
            return;
        }
        if (chunk.at(0) == Ctl::SOH) {
            ClearFrame(frame);
            proto.BadFrames = 0;
        } else if (proto.BadFrames <= 10) {
            const qsizetype at = chunk.indexOf(QByteArray("\x03\x01", 2));
            if (at < 0) {
                ++proto.BadFrames;
                return;
            }
            // The frame record keeps its mark, so this frame is asked for again however it reads.
            start = qint16(at + 1);
        } else {
            giveUp(QStringLiteral("BAD_BEGINNING_FRAMES>10"));
            return;
        }
    }

    frame = UnPackFrame(frame, chunk, remainder, start);

    if (frame.Error.isEmpty()) {
        if (!frame.Complete)
            return;
        proto.BadFrames = 0;
        const bool empty = frame.FrameType == FileEmpty;
        const quint8 written = m_st.fileStreams().WriteFrame();
        if (written == 0)
            return;  // WriteFrame has given up with its own text
        put(Ctl::ACK);
        proto.LastFrameAcked = true;
        if (written == 2) {
            putText(Line::Ok);
            // An empty file's frame is complete with its type byte: the rest of its eight bytes,
            // here or still to come, is no part of what the peer says next.
            // Those that came are dropped whatever they read; those still to come only as the
            // bytes they should be.
            QString tail;
            if (empty) {
                static const QByteArray rest = PackFrame(QByteArray(), FileEmpty).Bytes.mid(3);
                const qsizetype n = std::min(rest.size(), remainder.size() - 1);
                if (n < rest.size())
                    tail = QString::fromLatin1(rest.mid(n));
                remainder.remove(1, n);
            }
            fileReceived(remainder);
            m_st.proto.FrameTail = tail;
        }
        return;
    }

    if (frame.Error == kWaitError) {
        m_listener->transferNotice(frame.Error);
        ClearFrame(frame);
        // The sender still waits for a verdict on its frame. Only after a written frame was that
        // verdict ACK (and got lost). After a repeat request, or before any frame was written,
        // an ACK would confirm a frame the file lacks and the sender would count the file as
        // delivered: ask for the frame again.
        put(proto.LastFrameAcked ? Ctl::ACK : Ctl::SI);
        return;
    }

    // A frame that came out damaged is file data, whatever bytes it holds: ask for it again.
    // Only a chunk that holds no frame can be the sender's own words.
    proto.InputBuffer = m_st.codePage().decode(chunk);
    const bool frameData = frame.Complete || start > 0;
    if (!frameData && proto.InputBuffer.contains(QLatin1String("INTERRUPTED"))) {
        m_st.fileStreams().NoteFailure(QStringLiteral("INTERRUPTED BY THE SENDER"));
        m_listener->transferNotice(QStringLiteral("INTERRUPTED"));
        senderLeft(proto.InputBuffer, false);
        return;
    }
    if (!frameData && proto.InputBuffer.contains(Line::CommandPrompt)) {
        const qsizetype error = proto.InputBuffer.indexOf(QLatin1String("ERROR"));
        m_st.fileStreams().NoteFailure(error >= 0 ? proto.InputBuffer.mid(error).section(QLatin1Char('\r'), 0, 0)
                                                  : QStringLiteral("THE SENDER RETURNED TO COMMAND MODE"));
        senderLeft(proto.InputBuffer, false);
        return;
    }
    m_listener->transferNotice(frame.Error);
    if (!frameData) {
        dropLeadingLineEnds(proto.InputBuffer);
        if (proto.InputBuffer.contains(QChar(Ctl::SI)) || proto.InputBuffer.contains(QLatin1String("ERROR"))) {
            const qsizetype at = proto.InputBuffer.indexOf(QLatin1String("ERROR"));
            m_st.fileStreams().NoteFailure(at >= 0 ? proto.InputBuffer.mid(at).section(QLatin1Char('\r'), 0, 0)
                                                   : QStringLiteral("THE SENDER GAVE UP"));
            ParseDataError();
            commandMode();
            return;
        }
    }
    if (proto.BadFrames > 10) {
        giveUp(QStringLiteral("BAD_FRAMES>10"));
        return;
    }
    ++proto.BadFrames;
    proto.LastFrameAcked = false;
    put(Ctl::SI);
}

void FrameEngine::sendIdle(Connection& session)
{
    Frame& frame = m_st.CurrentFrame;
    ProtocolState& proto = m_st.proto;
    const bool fileAcked = frame.Confirmed && isLastOfFile(frame.FrameType);

    // The last frame is acknowledged and part of the receiver's close is still to come.
    if (fileAcked && !proto.FileEndRemnant.isEmpty()) {
        frame.ConfirmWait += m_st.FrameTimerInterval;
        if (frame.ConfirmWait < kCloseWaitMs)
            return;
        // An ACK that only answered our STX, and no close behind it: the frame is still missing.
        if (m_ackAnsweredPrompt && !m_sequenced.closing()) {
            repeatLastFrame();
            return;
        }
        proto.FileEndRemnant.clear();
        fileAcknowledged(session);
        return;
    }
    if (!frame.Confirmed) {
        frame.ConfirmWait += m_st.FrameTimerInterval;
        if (frame.ConfirmWait > Station::ConfirmTimeout) {
            put(Ctl::SI);
            giveUp(QStringLiteral("CONFIRM_TIMEOUT"));
        }
    } else if (session.SessionMode == StatusTypes::Client && fileAcked
               && m_st.Transfer.Phase == TransferState::LastFileSent) {
        proto.MoreFiles = 0;
        commandMode();
    }
}

void FrameEngine::sendData(Connection& session)
{
    Frame& frame = m_st.CurrentFrame;
    ProtocolState& proto = m_st.proto;

    if (frame.Confirmed && isLastOfFile(frame.FrameType) && !proto.FileEndRemnant.isEmpty()) {
        proto.InactivityCounter = 0;
        frame.ConfirmWait = 0;
        const QString text = m_st.codePage().decode(m_st.serial().input());
        if (!m_sequenced.closing()
            && proto.FileEndRemnant.size()
                   == (session.SessionMode == StatusTypes::Client ? kServerClose.size() : Line::Ok.size())
            && receiverStillWaits(text)) {
            repeatLastFrame();
            return;
        }
        m_st.portEvents().TerminalEcho(text);
        proto.InputBuffer += text;
        const qsizetype n = matchedClose(text, proto.FileEndRemnant);
        if (n == text.size() && n < proto.FileEndRemnant.size()) {
            proto.FileEndRemnant.remove(0, n);
            return;
        }
        proto.FileEndRemnant.clear();
        fileAcknowledged(session);
        return;
    }

    proto.InactivityCounter = 0;
    const QByteArray bytes = m_st.serial().input();
    proto.InputBuffer = m_st.codePage().decode(bytes);

    if (acknowledges(bytes)) {
        m_ackAnsweredPrompt = std::exchange(m_prompted, false);
        frame.Confirmed = true;
        frame.ConfirmWait = 0;
        m_st.portEvents().TerminalEcho(proto.InputBuffer);
        if (!isLastOfFile(frame.FrameType)) {
            quint8 frameType = FileData;
            if (m_st.fileStreams().ReadData(frameType) == 0)
                commandMode();
            return;
        }
        lastFrameAcknowledged(session);
        return;
    }
    if (bytes.contains(Ctl::ESC)) {
        giveUp(QStringLiteral("INTERRUPTED"));
        return;
    }
    if (bytes.contains(Ctl::SI)) {
        if (frame.CountTry < 3) {
            ++frame.CountTry;
            // The wait starts again with the repeated frame: a prompt right behind it would draw
            // the receiver's verdict on the copy that failed, not on this one.
            frame.ConfirmWait = 0;
            m_prompted = false;
            m_st.serial().output(frame.Bytes);
        } else {
            m_st.serial().output(QByteArray(3, Ctl::SI));
            giveUp(QStringLiteral("IMPOSSIBLE_SEND_FRAME: COUNT_TRY=%1").arg(frame.CountTry));
        }
        return;
    }
    if (bytes.contains(Ctl::DLE)) {
        frame.ConfirmWait += m_st.FrameTimerInterval;
        if (qint64(frame.ConfirmWait) * 3 <= qint64(Station::ConfirmTimeout) * 2)
            return;
        ++frame.CountTry;
        if (frame.CountTry > 3) {
            put(Ctl::SI);
            giveUp(QStringLiteral("CONFIRM_TIMEOUT"));
        } else {
            put(Ctl::STX);
            m_prompted = true;
        }
        return;
    }
    // Whatever a receiver says on leaving is a line or a prompt. A chunk with neither line end
    // nor colon is a control byte damaged on the line, and the receiver may well have the
    // frame: wait on as if nothing had come.
    if (!frame.Confirmed && !bytes.contains('\r') && !bytes.contains('\n') && !bytes.contains(':')) {
        frame.ConfirmWait += m_st.FrameTimerInterval;
        if (frame.ConfirmWait > Station::ConfirmTimeout) {
            put(Ctl::SI);
            giveUp(QStringLiteral("CONFIRM_TIMEOUT"));
        }
        return;
    }
    dropLeadingLineEnds(proto.InputBuffer);
    if (!proto.InputBuffer.contains(QLatin1String("ERROR"))) {
        m_st.fileStreams().NoteFailure(QStringLiteral("THE RECEIVER LEFT THE TRANSFER"));
        put(Ctl::SI);
        commandMode();
        return;
    }
    const qsizetype error = proto.InputBuffer.indexOf(QLatin1String("ERROR"));
    receiverGaveUp(proto.InputBuffer.indexOf(Line::CommandPrompt, error) >= 0);
}

// The sender's words ended the transfer being received. A server that sent them prompts right
// behind them: the calling side reads that prompt at once, as after any reply, rather than
// wait for the inactivity nudge.
void FrameEngine::senderLeft(QString words, bool shown)
{
    const std::shared_ptr<Connection> session = m_st.LinkSession;
    const bool prompted = words.contains(Line::CommandPrompt);
    if (shown && words.contains(QLatin1String("ERROR"))) {
        QString& buffer = m_st.proto.InputBuffer;
        buffer = words.left(words.lastIndexOf(Line::CommandPrompt) >= 0 ? words.lastIndexOf(Line::CommandPrompt)
                                                                        : words.size());
        dropLeadingLineEnds(buffer);
        ParseDataError();
    }
    commandMode();
    if (prompted && session && session->SessionMode == StatusTypes::Client && m_st.LinkSession == session) {
        m_st.proto.InputBuffer = Line::CommandPrompt;
        m_listener->readReplies();
    }
}

// The receiver ended the transfer with the error line in InputBuffer; prompted: a prompt
// followed it. The file stays in the OutBox, and this side says why when its CRC did not
// match. A receiving server prompts right behind its error line: the calling side reads that
// prompt at once, as after any reply, rather than wait for the line to fall silent.
void FrameEngine::receiverGaveUp(bool prompted)
{
    const std::shared_ptr<Connection> session = m_st.LinkSession;
    const QString& said = m_st.proto.InputBuffer;
    if (const qsizetype at = said.indexOf(QLatin1String("ERROR")); at >= 0)
        m_st.fileStreams().NoteFailure(said.mid(at).section(QLatin1Char('\r'), 0, 0).section(QLatin1Char('\n'), 0, 0));
    if (m_st.proto.InputBuffer.contains(Ext::CrcMismatch))
        m_st.reporter().RaiseEventChangeStatus(
            StatusTypes::Error, 0, Ext::CrcMismatch + QStringLiteral(": ") + m_st.Transfer.FileName,
            QStringLiteral("Ошибка контрольной суммы файла ") + m_st.Transfer.FileName);
    ParseDataError();
    commandMode();
    if (prompted && session && session->SessionMode == StatusTypes::Client && m_st.LinkSession == session) {
        m_st.proto.InputBuffer = Line::CommandPrompt;
        m_listener->readReplies();
    }
}

// The receiver has acknowledged the file's last frame; InputBuffer holds the text from the
// acknowledgement on. What follows it is the receiver's close of this file: collected whole
// before the engine goes on, InputBuffer keeping everything until then.
void FrameEngine::lastFrameAcknowledged(Connection& session)
{
    ProtocolState& proto = m_st.proto;
    const QString trailing = proto.InputBuffer.mid(proto.InputBuffer.indexOf(QChar(Ctl::ACK)) + 1);
    if (!m_sequenced.closing() && receiverStillWaits(trailing)) {
        repeatLastFrame();
        return;
    }
    const QString close = session.SessionMode == StatusTypes::Client ? kServerClose : Line::Ok;
    const qsizetype n = matchedClose(trailing, close);
    if (n == trailing.size() && n < close.size()) {
        proto.FileEndRemnant = close.mid(n);
        return;
    }
    proto.FileEndRemnant.clear();
    fileAcknowledged(session);
}

// The receiver's ACK of the last frame was no verdict on it (it answered our wait signal, and
// the receiver still waits): the frame goes again, within the shared count of repeats.
void FrameEngine::repeatLastFrame()
{
    Frame& frame = m_st.CurrentFrame;
    m_st.proto.FileEndRemnant.clear();
    m_ackAnsweredPrompt = false;
    m_prompted = false;
    frame.Confirmed = false;
    frame.ConfirmWait = 0;
    if (frame.CountTry >= 3) {
        m_st.serial().output(QByteArray(3, Ctl::SI));
        giveUp(QStringLiteral("IMPOSSIBLE_SEND_FRAME: COUNT_TRY=%1").arg(frame.CountTry));
        return;
    }
    ++frame.CountTry;
    m_st.serial().output(frame.Bytes);
}

// The receiver has written a file whole and closed it with "OK": back to command mode, where
// what followed the last frame is read as the peer's next words.
void FrameEngine::fileReceived(const QByteArray& remainder)
{
    commandMode();
    QString text = m_st.codePage().decode(remainder);
    qsizetype n = 0;
    while (n < text.size() && (text.at(n) == u'\r' || text.at(n) == u'\n' || text.at(n) == QChar(0)))
        ++n;
    m_st.proto.InputBuffer = text.mid(n);
    m_listener->readReplies();
}

// The receiver has acknowledged the file's last frame; InputBuffer holds the text from the
// acknowledgement's chunk on, the receiver's close as far as it came. Goes on with the next
// file of a series or returns to command mode.
void FrameEngine::fileAcknowledged(Connection& session)
{
    ProtocolState& proto = m_st.proto;
    m_st.Transfer.Crossed = true;
    const bool calling = session.SessionMode == StatusTypes::Client;
    const QString collected = proto.InputBuffer.mid(proto.InputBuffer.indexOf(QChar(Ctl::ACK)) + 1);
    const QString leftover = collected.mid(matchedClose(collected, calling ? kServerClose : Line::Ok));

    // After the return to command mode the calling side reads what came as replies (the
    // server's prompt among them); on the server only what went beyond the close is kept.
    const auto backToCommandMode = [&] {
        commandMode();
        if (calling) {
            proto.InputBuffer = collected;
            m_listener->readReplies();
        } else {
            proto.InputBuffer = leftover;
        }
    };

    switch (m_st.Transfer.Phase) {
    case TransferState::LastFileSent:
        m_st.statistics().fileCrossed();
        proto.MoreFiles = 0;
        session.ReceiveProgress = ReceiveProgress::LastFileSent;
        backToCommandMode();
        break;
    case TransferState::SeriesFileSent: {
        m_st.statistics().fileCrossed();
        const QString path = m_st.Transfer.FilePath;
        // A file sent again after "REPEAT" is moved once.
        if (!proto.SentSeen.contains(path) || !proto.SentList.contains(path)) {
            if (ArrayCount(proto.SentList) <= 0) {
                proto.SentList = QStringList{path};
                proto.SentSeen = QSet<QString>{path};
            } else {
                proto.SentList.append(path);
                proto.SentSeen.insert(path);
            }
        }
        if (m_st.Transfer.ClientSending) {
            // The server's prompt only closed this file; it must not be read as the end.
            proto.InputBuffer = leftover;
            if (m_listener->offerNextFile())
                return;
            session.SendProgress = SendProgress::Delivered;
            backToCommandMode();
        } else {
            // GetFile takes what came with the acknowledgement as the end of this file, not as
            // the answer to its offer.
            putText(Line::Ok);
            if (m_listener->offerNextFile())
                return;
            session.ReceiveProgress = ReceiveProgress::SeriesSent;
            if (proto.AutoExchange)
                session.ExchangeStep = StatusTypes::Complete;
            backToCommandMode();
        }
        break;
    }
    default:
        break;
    }
}

// Shows the error report the peer sent, one line at a time, in the Terminal window.
void FrameEngine::ParseDataError()
{
    QString& buffer = m_st.proto.InputBuffer;
    try {
        const auto isEnd = [](QChar c) { return c == u'\r' || c == u'\n' || c == QChar(Ctl::ESC); };
        const auto firstEnd = [&]() -> qsizetype {
            for (qsizetype i = 0; i < buffer.size(); ++i)
                if (isEnd(buffer.at(i)))
                    return i;
            return -1;
        };
        qsizetype at;
        while ((at = firstEnd()) >= 0) {
            const bool esc = buffer.at(at) == QChar(Ctl::ESC);
            const QString line = esc && at == 0 ? Line::Stop : buffer.left(at);
            buffer.remove(0, at + 1);
            DefineExtErr(removeBackspaces(line));
            if (!esc) {
                if (buffer.startsWith(u'\r'))
                    buffer.remove(0, 1);
                if (buffer.startsWith(u'\n'))
                    buffer.remove(0, 1);
            }
        }
        DefineExtErr(buffer);
    } catch (const RunTimeError& e) {
        reportOwnFailure(QStringLiteral("ParseDataError"), e.number(), e.description());
    } catch (const std::exception& e) {
        reportOwnFailure(QStringLiteral("ParseDataError"), Err::OutOfMemory, QString::fromLocal8Bit(e.what()));
    }
}

// One line of the peer's error report at the end of the Terminal window's text; the prompt
// that closes such a report is not shown.
void FrameEngine::DefineExtErr(const QString& text)
{
    try {
        if (text == Line::CommandPrompt)
            return;
        TerminalView& term = m_st.terminal();
        if (!term.isVisible())
            return;
        term.setText(term.text() + text + QStringLiteral("\r\n"));
    } catch (const RunTimeError& e) {
        reportOwnFailure(QStringLiteral("DefineExtErr"), e.number(), e.description());
    } catch (const std::exception& e) {
        reportOwnFailure(QStringLiteral("DefineExtErr"), Err::OutOfMemory, QString::fromLocal8Bit(e.what()));
    }
}

}  // namespace nelk
