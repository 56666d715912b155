#include "link/SequencedFrames.h"

#include "link/Extension.h"
#include "link/FileStreams.h"
#include "link/Frame.h"
#include "link/FrameEngine.h"
#include "link/Station.h"
#include "link/Wire.h"
#include "platform/CodePage.h"
#include "store/Connection.h"
#include "store/Reporter.h"
#include "store/Status.h"

#include <algorithm>

// Sequenced frames: how a file crosses the line in a call that agreed on WINDOW (Extension.h).
// Every other call uses the classic frames (Frame.cpp, FrameEngine.cpp), byte for byte.
//
// Sender to receiver, one frame of LEN + 19 bytes, numbers big-endian:
//
//   offset  size  field
//   0       1     SOH 0x01
//   1       1     TYPE    0x11 data, more follows; 0x12 the file's last frame (it may carry no
//                         data: an empty file, or a resumed one that starts at its end)
//   2       2     SEQ     0 for the file's first frame, +1 for each new frame, modulo 65536
//   4       8     OFFSET  where the first data byte stands in the file; the first frame's is the
//                         offset the transfer starts at (0, or where a resumed file goes on)
//   12      2     LEN     0 .. the agreed FRAME (255 when FRAME was not agreed)
//   14      LEN   DATA    the file bytes as they are
//   14+LEN  4     CRC     CRC-32 (as Ext::crc32) of bytes 1 .. 13+LEN, TYPE through DATA
//   18+LEN  1     ETX 0x03
//
// Receiver to sender, answers of 5 bytes:
//
//   ACK 0x06  SEQ(2)  CHK(2)   every frame before SEQ is written; SEQ is expected next
//   SI  0x0F  SEQ(2)  CHK(2)   send frame SEQ again
//
// CHK is the low 16 bits of the CRC-32 of the answer's first three bytes; an answer whose CHK
// does not match is noise. The file "abc", whole, from offset 0:
//
//   01 12 0000 0000000000000000 0003 616263 55EC6796 03      the frame, 22 bytes
//   06 0001 9536  06 0001 9536  "OK"                         the final ACK (frame 0 written,
//                                                            1 next) twice, and the close
//
// Sender. At most WINDOW frames are out unacknowledged (4 at a file's start, one more for each
// frame acknowledged), and at most 8 KB of data, so that a repeat never waits long behind the
// frames in the buffers; on a path faster than a modem, twice what the ACKs show it holds
// (its rate times its round trip), up to 1 MB; as ACKs free room, new frames go out at once (on the arriving bytes, not
// on the tick), so a window that covers the round trip keeps the line busy. New frames start at
// 256 data bytes and double, up to FRAME, once a frame's worth of that size went through
// without a repeat; every repeat halves them, not below 64, and from the file's first repeat
// on they double only once 8 frames of the doubled size went through without one. A frame
// asked for with SI goes again, the same bytes, unless its last repeat went out within the
// last tick (a second request for the copy still on its way); the eleventh request for one
// frame gives up with SI SI SI and "IMPOSSIBLE_SEND_FRAME: COUNT_TRY=10". No good answer for
// more than 10 s: SI and "CONFIRM_TIMEOUT". Bytes outside answers are the receiver's words:
// ESC gives up with "INTERRUPTED"; an "ERROR" line (complete once a tick passed quietly or a
// prompt followed) is shown and ends the transfer (the file stays in the OutBox); a "COMMAND:"
// prompt alone: SI and back to command mode. The sender waits quietly while nothing is missing.
//
// Receiver. Good frames are written in order. One ahead of the expected number waits (at most
// 64 of them, the largest window, and a frame of any LEN up to 4096 is taken: a receiver must
// not depend on an agreement the line may have damaged), and each missing number before it is
// asked for with SI, once. A frame already written or waiting is a duplicate: dropped,
// answered with ACK. Whatever frames one read brought is answered with one ACK of the next
// expected number. A frame whose OFFSET is
// not where the file stands ends the transfer ("BAD_OFFSET_FRAME"). A damaged frame (CRC, ETX)
// is skipped by scanning for the next SOH; so are an SOH whose TYPE or LEN names no frame and
// the bytes before an SOH. More than 10 damaged frames with no good one between (every
// FRAME + 19 bytes skipped count as one) give up with "BAD_FRAMES>10". While bytes arrive but
// no frame is done for a second, an ACK tells the sender the line is alive (once a good frame
// came). Before any byte of
// the file arrived, each idle tick writes DLE, the classic go-ahead (a receiving server writes
// the first at once, on entering data mode, not on the tick); afterwards every third idle
// tick writes ACK and SI of the expected number (a lost tail, a lost answer; SI alone until a
// good frame came, since to a classic sender any ACK byte is an acknowledgement), and a frame
// begun but never ended is given up when a good one follows it. The sender's own words after the
// last frame ("INTERRUPTED", an "ERROR" line, a "COMMAND:" prompt), read on an idle tick, end
// the transfer quietly. Nothing for more than 10 s: "CONFIRM_TIMEOUT".
//
// End of a file as in the classic exchange: having written the last frame (and the whole
// file's CRC matched), the receiver writes the final ACK twice (one may be damaged; text is
// never taken for it, as a receiver in command mode may write anything), "OK" and returns to
// command mode; a receiving server then prompts. The sender takes the final ACK as the
// acknowledgement of every frame and collects the close as after a classic last frame.

namespace nelk {

namespace Seq {

namespace {

void putNumber(QByteArray& out, quint64 value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

quint64 numberAt(const QByteArray& bytes, qsizetype at, int count)
{
    quint64 value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

quint16 answerCheck(const QByteArray& bytes, qsizetype at)
{
    return quint16(Ext::crc32Bytes(bytes.constData() + at, 3) & 0xFFFF);
}

}  // namespace

QByteArray pack(const Frame& frame)
{
    QByteArray out;
    out.reserve(Overhead + frame.data.size());
    out.append(Ctl::SOH);
    out.append(char(frame.type));
    putNumber(out, frame.seq, 2);
    putNumber(out, quint64(frame.offset), 8);
    putNumber(out, quint64(frame.data.size()), 2);
    out.append(frame.data);
    const quint32 crc = Ext::crc32Bytes(out.constData() + 1, out.size() - 1);
    putNumber(out, crc, 4);
    out.append(Ctl::ETX);
    return out;
}

QByteArray answer(char kind, quint16 seq)
{
    QByteArray out;
    out.append(kind);
    putNumber(out, seq, 2);
    putNumber(out, answerCheck(out, 0), 2);
    return out;
}

Scan scanFrame(const QByteArray& bytes, qsizetype from, int maxLength)
{
    Scan s;
    const qsizetype n = bytes.size() - from;
    if (n <= 0)
        return s;
    if (bytes.at(from) != Ctl::SOH) {
        const qsizetype next = bytes.indexOf(Ctl::SOH, from);
        s.what = Scan::NoFrame;
        s.length = next < 0 ? n : next - from;
        return s;
    }
    const auto noFrame = [&] {
        s.what = Scan::NoFrame;
        s.length = 1;
        return s;
    };
    if (n >= 2 && quint8(bytes.at(from + 1)) != Data && quint8(bytes.at(from + 1)) != Last)
        return noFrame();
    if (n < HeaderSize)
        return s;
    const qsizetype length = qsizetype(numberAt(bytes, from + 12, 2));
    if (length > maxLength)
        return noFrame();
    if (n < Overhead + length) {
        s.length = Overhead + length;
        return s;
    }
    s.frame.type = quint8(bytes.at(from + 1));
    s.frame.seq = quint16(numberAt(bytes, from + 2, 2));
    s.frame.offset = qint64(numberAt(bytes, from + 4, 8));
    const quint32 crc = quint32(numberAt(bytes, from + HeaderSize + length, 4));
    // The data's own CRC goes on into the whole file's, so each byte is checked once.
    const quint32 dataCrc = Ext::crc32Bytes(bytes.constData() + from + HeaderSize, length);
    if (crc != Ext::crc32Combine(Ext::crc32Bytes(bytes.constData() + from + 1, HeaderSize - 1), dataCrc, length)
        || bytes.at(from + Overhead - 1 + length) != Ctl::ETX) {
        s.what = Scan::Damaged;
        s.length = Overhead + length;
        return s;
    }
    s.what = Scan::Good;
    s.length = Overhead + length;
    s.frame.data = bytes.mid(from + HeaderSize, length);
    s.frame.dataCrc = dataCrc;
    return s;
}

Answer scanAnswer(const QByteArray& bytes, qsizetype from)
{
    Answer a;
    if (from >= bytes.size())
        return a;
    a.kind = bytes.at(from);
    if (a.kind != Ctl::ACK && a.kind != Ctl::SI) {
        a.what = Answer::Noise;
        return a;
    }
    if (bytes.size() - from < AnswerSize)
        return a;
    a.seq = quint16(numberAt(bytes, from + 1, 2));
    a.what = quint16(numberAt(bytes, from + 3, 2)) == answerCheck(bytes, from) ? Answer::Good : Answer::Noise;
    return a;
}

}  // namespace Seq

namespace {

// The call's first file starts with frames of this size; each later file with the size the
// files before it reached.
constexpr int kFirstFrameSize = 256;
// New frames double once this many frames of the doubled size went through without a repeat
// since the last change: on a line that damages a frame now and then they stay small enough
// that a frame's repeats get through. Until the file's first repeat, this many of the present
// size suffice, so that a clean line soon carries frames of the agreed size.
constexpr int kCleanToGrow = 8;
constexpr int kCleanToGrowAtFirst = 1;
// Frames in flight at a file's start; each frame acknowledged lets one more go, up to the
// agreed window. The first frames are the small ones: few of them keep a short file's
// overhead low, and a round trip's worth of line is filled within a few acknowledgements.
constexpr int kFirstWindow = 4;
// Data bytes in flight at most, whatever the window: what is written waits in the port's and
// the modem's buffers, and a frame asked for again waits behind all of it (at 9600 bit/s a
// full window of the largest frames is more than a minute of line). Two of the largest frames
// still cover the round trip of every line this link runs on.
constexpr qint64 kMaxBytesInFlight = 8192;
// Beyond modem speeds the path decides: twice what it holds (the fastest delivery seen times
// the shortest round trip), so a path that the 8 KB leave idle fills within a few round
// trips, and never more than this.
constexpr qint64 kModemBytesPerSecond = 16384;
constexpr qint64 kMaxPathBytesInFlight = 1 << 20;
constexpr int kMaxRepeats = 10;
constexpr int kBadFramesLimit = 10;
// Idle ticks between two requests for the expected frame; ticks of arriving bytes without an
// answer before an ACK says the line is alive.
constexpr int kIdleAskTicks = 3;
constexpr int kAliveTicks = 10;
// Bytes kept of what stood outside frames and answers, enough for the peer's last words.
constexpr qsizetype kTextKept = 512;

const QByteArray kCommandPrompt = QByteArrayLiteral("COMMAND:");

// The text from the start of the line that holds at on.
QByteArray lineOf(const QByteArray& text, qsizetype at)
{
    return text.mid(std::max(text.lastIndexOf('\n', at), text.lastIndexOf('\r', at)) + 1);
}

void keepTail(QByteArray& text)
{
    if (text.size() > kTextKept)
        text.remove(0, text.size() - kTextKept);
}

}  // namespace

qint64 SequencedFrames::now() const
{
    return m_st.timers().elapsedMs();
}

void SequencedFrames::output(const QByteArray& bytes)
{
    if (!bytes.isEmpty())
        m_st.serial().output(bytes);
}

void SequencedFrames::answer(QByteArray& out, char kind, qint64 seq)
{
    out += Seq::answer(kind, quint16(seq));
    m.ticksSinceAnswer = 0;
}

void SequencedFrames::reset()
{
    m = FileState{};
}

void SequencedFrames::tick(Connection& session)
{
    if (m_st.Transfer.Direction == TransferState::Receiving)
        receiveTick();
    else
        sendTick(session);
}

void SequencedFrames::bytesArrived(Connection& session)
{
    if (m_st.Transfer.Direction == TransferState::Receiving)
        receive(false);
    else
        answered(session, false);
}

// ---------------------------------------------------------------------------------------------
// Sender

bool SequencedFrames::startSending()
{
    reset();
    const Ext::Agreement agreed = Ext::ofCall(m_st);
    m.frameSize = std::min(kFirstFrameSize, agreed.frameSize);
    if (m_learntFrameSize > 0 && m_st.LinkSession && m_learntFor.lock() == m_st.LinkSession)
        m.frameSize = std::min(m_learntFrameSize, agreed.frameSize);
    m.window = std::min(kFirstWindow, agreed.window);
    m.lastAnswerAt = now();
    m.deliveredUs = m.lastDeliveredSentUs = m_st.timers().elapsedUs();
    m_st.CurrentFrame = Frame{};
    QByteArray out;
    if (!fillWindow(out))
        return false;
    output(out);
    return true;
}

bool SequencedFrames::fillWindow(QByteArray& out)
{
    while (!m.allRead && m.next < m.base + m.window
           && (m.unacked.empty() || m.inFlight + m.frameSize <= bytesInFlightLimit())) {
        QByteArray chunk;
        qint64 offset = 0;
        bool atEnd = false;
        if (!m_st.fileStreams().ReadChunk(m.frameSize, chunk, offset, atEnd))
            return false;
        Sent sent;
        sent.bytes = Seq::pack(Seq::Frame{atEnd ? Seq::Last : Seq::Data, quint16(m.next), offset, chunk});
        sent.sentAt = now();
        sent.sentUs = m_st.timers().elapsedUs();
        sent.delivered = m.delivered;
        sent.deliveredUs = m.deliveredUs;
        sent.lastDeliveredSentUs = m.lastDeliveredSentUs;
        sent.length = int(chunk.size());
        out += sent.bytes;
        m.inFlight += sent.length;
        m.unacked.push_back(std::move(sent));
        ++m.next;
        m.allRead = atEnd;
    }
    return true;
}

void SequencedFrames::sendTick(Connection& session)
{
    const bool quiet = !m.heard && m_st.serial().inBufferCount() == 0;
    m.heard = false;
    if (!answered(session, quiet))
        return;
    if (now() - m.lastAnswerAt > Station::ConfirmTimeout) {
        output(QByteArray(1, Ctl::SI));
        m_engine.giveUp(QStringLiteral("CONFIRM_TIMEOUT"));
    }
}

// Reads the answers waiting at the port; false when the file's transfer is over (or has
// passed to the collection of the receiver's close).
bool SequencedFrames::answered(Connection& session, bool quiet)
{
    const QByteArray bytes = m_st.serial().input();
    if (!bytes.isEmpty()) {
        m.heard = true;
        m_st.proto.InactivityCounter = 0;
        m.answers += bytes;
    }
    QByteArray out;
    if (m.finalAcked)
        return !closeAfterFinalAck(session, 0, quiet, out);
    qsizetype pos = 0;
    for (;;) {
        const Seq::Answer a = Seq::scanAnswer(m.answers, pos);
        if (a.what == Seq::Answer::Incomplete)
            break;
        if (a.what == Seq::Answer::Noise) {
            // The bytes of a damaged answer are no words of the receiver: an ESC among them is
            // no interrupt.
            const char c = m.answers.at(pos++);
            // The receiver's idle DLE: not a byte of the file reached it, so the first burst
            // was lost. Its oldest frame goes again (once per three ticks: DLEs written before
            // the first frame arrived are still on their way for a round trip). No answer at
            // all still ends the transfer after 10 s, so these repeats are not counted.
            if (c == Ctl::DLE && m.wreck == 0 && !m.anyAnswer && !m.unacked.empty()
                && now() - m.unacked.front().sentAt >= kIdleAskTicks * m_st.FrameTimerInterval) {
                m.unacked.front().sentAt = now();
                out += m.unacked.front().bytes;
                continue;
            }
            m.text.append(m.wreck > 0 && c == Ctl::ESC ? '\0' : c);
            m.wreck = (c == Ctl::ACK || c == Ctl::SI) ? Seq::AnswerSize - 1 : std::max(0, m.wreck - 1);
            continue;
        }
        pos += Seq::AnswerSize;
        m.anyAnswer = true;
        const qint64 ahead = quint16(a.seq - quint16(m.base));
        if (a.kind == Ctl::ACK) {
            if (ahead > m.next - m.base)
                continue;  // acknowledges nothing of ours
            m.lastAnswerAt = now();
            if (ahead > 0) {
                for (qint64 i = 0; i < ahead; ++i) {
                    m.cleanBytes += m.unacked[std::size_t(i)].length;
                    m.inFlight -= m.unacked[std::size_t(i)].length;
                }
                measurePath(m.unacked[std::size_t(ahead - 1)], ahead);
                m.unacked.erase(m.unacked.begin(), m.unacked.begin() + ahead);
                m.base += ahead;
                m.window = int(std::min<qint64>(Ext::ofCall(m_st).window, m.window + ahead));
                if (m.cleanBytes >= (m.repeated ? kCleanToGrow * 2 : kCleanToGrowAtFirst) * m.frameSize) {
                    m.cleanBytes = 0;
                    m.frameSize = std::min(m.frameSize * 2, Ext::ofCall(m_st).frameSize);
                    learnFrameSize();
                }
            }
            if (m.allRead && m.base == m.next) {
                if (closeAfterFinalAck(session, pos, quiet, out))
                    return false;
                return true;
            }
        } else {
            if (ahead >= m.next - m.base)
                continue;
            m.lastAnswerAt = now();
            if (!repeat(m.base + ahead, out))
                return false;
        }
    }
    m.answers.remove(0, pos);
    keepTail(m.text);
    if (receiverLeft(quiet))
        return false;
    if (!fillWindow(out)) {
        m_engine.commandMode();
        return false;
    }
    output(out);
    return true;
}

// Every frame is acknowledged; pos stands behind the final ACK. The receiver writes that ACK
// twice, and the copy is no part of its close: a copy not here yet, or cut between two reads,
// is waited for while bytes come, so that its bytes are not taken for the start of the close.
// True when the close is being collected.
bool SequencedFrames::closeAfterFinalAck(Connection& session, qsizetype pos, bool quiet, QByteArray& out)
{
    while (Seq::scanAnswer(m.answers, pos).what == Seq::Answer::Good) {
        pos += Seq::AnswerSize;
        m.finalCopySeen = true;
    }
    const bool copyToCome = pos == m.answers.size() && !m.finalCopySeen;
    if (copyToCome || (pos < m.answers.size() && Seq::scanAnswer(m.answers, pos).what == Seq::Answer::Incomplete)) {
        if (!quiet) {
            m.answers.remove(0, pos);
            m.finalAcked = true;
            output(out);
            return false;
        }
        pos = m.answers.size();  // a copy that lost its end on the line
    }
    output(out);
    fileAcknowledged(session, m.answers.mid(pos));
    return true;
}

// What the newest frame an ACK covers tells of the path: its round trip (unless it went
// again: which copy was answered is not known), and the rate of delivery since it was sent,
// over the longer of the send and the acknowledgement intervals, so that ACKs that bunch up
// on their way back do not pass for a faster path.
void SequencedFrames::measurePath(const Sent& newest, qint64 acknowledged)
{
    const qint64 nowUs = m_st.timers().elapsedUs();
    for (qint64 i = 0; i < acknowledged; ++i)
        m.delivered += m.unacked[std::size_t(i)].length;
    m.deliveredUs = nowUs;
    m.lastDeliveredSentUs = newest.sentUs;
    if (newest.tries > 0)
        return;
    const qint64 rtt = nowUs - newest.sentUs;
    if (rtt > 0 && (m.minRttUs == 0 || rtt < m.minRttUs))
        m.minRttUs = rtt;
    const qint64 interval = std::max(nowUs - newest.deliveredUs, newest.sentUs - newest.lastDeliveredSentUs);
    if (interval > 0 && newest.deliveredUs > 0)
        m.maxBytesPerSecond = std::max(m.maxBytesPerSecond, (m.delivered - newest.delivered) * 1000000 / interval);
}

qint64 SequencedFrames::bytesInFlightLimit() const
{
    if (m.maxBytesPerSecond <= kModemBytesPerSecond || m.minRttUs <= 0)
        return kMaxBytesInFlight;
    const qint64 path = m.maxBytesPerSecond * m.minRttUs / 1000000;
    return std::clamp<qint64>(2 * path, kMaxBytesInFlight, kMaxPathBytesInFlight);
}

bool SequencedFrames::repeat(qint64 seq, QByteArray& out)
{
    Sent& frame = m.unacked[std::size_t(seq - m.base)];
    if (frame.tries > 0 && now() - frame.sentAt < m_st.FrameTimerInterval)
        return true;
    if (frame.tries >= kMaxRepeats) {
        output(out);
        output(QByteArray(3, Ctl::SI));
        m_engine.giveUp(QStringLiteral("IMPOSSIBLE_SEND_FRAME: COUNT_TRY=%1").arg(frame.tries));
        return false;
    }
    ++frame.tries;
    frame.sentAt = now();
    m.repeated = true;
    out += frame.bytes;
    m.cleanBytes = 0;
    m.frameSize = std::max(Ext::MinFrameSize, m.frameSize / 2);
    learnFrameSize();
    return true;
}

void SequencedFrames::learnFrameSize()
{
    m_learntFor = m_st.LinkSession;
    m_learntFrameSize = m.frameSize;
}

// Every frame is acknowledged; trailing is what came after the acknowledgement, the start of
// the receiver's close.
void SequencedFrames::fileAcknowledged(Connection& session, const QByteArray& trailing)
{
    m.closing = true;
    Frame& frame = m_st.CurrentFrame;
    frame = Frame{};
    frame.Confirmed = true;
    frame.FrameType = FileEnd;
    m_st.proto.InputBuffer = QString(QChar(Ctl::ACK)) + m_st.codePage().decode(trailing);
    m_engine.lastFrameAcknowledged(session);
}

// The receiver's words among the bytes that were no answer; true when they ended the transfer.
bool SequencedFrames::receiverLeft(bool quiet)
{
    const QByteArray& text = m.text;
    if (text.contains(Ctl::ESC)) {
        m_engine.giveUp(QStringLiteral("INTERRUPTED"));
        return true;
    }
    const qsizetype error = text.indexOf("ERROR");
    if (error >= 0 && (quiet || text.indexOf(kCommandPrompt, error) >= 0)) {
        m_st.proto.InputBuffer = m_st.codePage().decode(lineOf(text, error));
        m_engine.receiverGaveUp(text.indexOf(kCommandPrompt, error) >= 0);
        return true;
    }
    if (error < 0 && text.contains(kCommandPrompt)) {
        m_st.fileStreams().NoteFailure(QStringLiteral("THE RECEIVER LEFT THE TRANSFER"));
        output(QByteArray(1, Ctl::SI));
        m_engine.commandMode();
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Receiver

void SequencedFrames::goAhead()
{
    if (!m.anyBytes)
        output(QByteArray(1, Ctl::DLE));
}

void SequencedFrames::receiveTick()
{
    if (m_st.serial().inBufferCount() > 0) {
        receive(false);
        return;
    }
    QByteArray out;
    if (m.heard) {
        m.heard = false;
        if (++m.ticksSinceAnswer >= kAliveTicks && m.anyGood)
            answer(out, Ctl::ACK, m.expected);
        output(out);
        return;
    }
    m.idleMs += m_st.FrameTimerInterval;
    if (!m.anyBytes)
        output(QByteArray(1, Ctl::DLE));
    if (m.idleMs > Station::ConfirmTimeout) {
        m_engine.giveUp(QStringLiteral("CONFIRM_TIMEOUT"));
        return;
    }
    if (!m.anyBytes || senderLeft())
        return;
    if (m.idleMs % (kIdleAskTicks * m_st.FrameTimerInterval) != 0)
        return;
    // A frame begun but never ended waits no longer once a good one stands behind it.
    if (!m.in.isEmpty() && !receive(true))
        return;
    // No ACK before a good frame came: to a sender of classic frames (the call's agreement
    // reached one side damaged) an ACK byte would deliver a file it never had.
    if (m.anyGood)
        answer(out, Ctl::ACK, m.expected);
    answer(out, Ctl::SI, m.expected);
    output(out);
}

// Reads the bytes waiting at the port and every frame they complete; false when the transfer
// is over. idle: a frame begun at the front is given up if a good one follows it.
bool SequencedFrames::receive(bool idle)
{
    const QByteArray bytes = m_st.serial().input();
    if (!bytes.isEmpty()) {
        m_st.proto.InactivityCounter = 0;
        m.heard = m.anyBytes = true;
        m.idleMs = 0;
        m.in += bytes;
    }
    // Any frame up to the largest is taken, whatever this side believes was agreed; bytes
    // outside frames count as damaged frames by the agreed size.
    const int maxLength = Ext::MaxFrameSize;
    const int agreedLength = Ext::ofCall(m_st).frameSize > 0 ? Ext::ofCall(m_st).frameSize : Ext::ClassicFrameSize;
    QByteArray out;
    qsizetype pos = 0;
    while (pos < m.in.size()) {
        Seq::Scan s = Seq::scanFrame(m.in, pos, maxLength);
        if (s.what == Seq::Scan::Incomplete) {
            const qsizetype later = idle ? goodFrameAfter(pos, maxLength) : -1;
            if (later < 0)
                break;
            s.what = Seq::Scan::Damaged;
            s.length = later - pos;
        }
        if (s.what == Seq::Scan::Good) {
            pos += s.length;
            m.anyGood = true;
            m.badFrames = 0;
            m.skippedSinceGood = 0;
            m.text.clear();
            if (!accept(s.frame, out, pos))
                return false;
            continue;
        }
        qsizetype skip = s.length;
        bool bad = false;
        if (s.what == Seq::Scan::Damaged) {
            // Its bytes are file data, whatever they read like; the scan goes on behind its SOH.
            m.dataUntil = std::max(m.dataUntil, pos + s.length);
            skip = 1;
            bad = true;
        }
        // Bytes outside any frame: perhaps the sender's words, and counted like damaged frames.
        for (qsizetype i = std::max(pos, m.dataUntil); i < pos + skip; ++i) {
            m.text.append(m.in.at(i));
            ++m.skippedSinceGood;
        }
        if (m.skippedSinceGood > agreedLength + Seq::Overhead) {
            m.skippedSinceGood = 0;
            bad = true;
        }
        pos += skip;
        if (bad && ++m.badFrames > kBadFramesLimit) {
            output(out);
            m_engine.giveUp(QStringLiteral("BAD_FRAMES>10"));
            return false;
        }
    }
    m.in.remove(0, pos);
    m.dataUntil = std::max<qsizetype>(0, m.dataUntil - pos);
    keepTail(m.text);
    if (m.ackDue) {
        m.ackDue = false;
        answer(out, Ctl::ACK, m.expected);
    }
    output(out);
    return true;
}

qsizetype SequencedFrames::goodFrameAfter(qsizetype pos, int maxLength) const
{
    for (qsizetype at = m.in.indexOf(Ctl::SOH, pos + 1); at >= 0; at = m.in.indexOf(Ctl::SOH, at + 1))
        if (Seq::scanFrame(m.in, at, maxLength).what == Seq::Scan::Good)
            return at;
    return -1;
}

// A good frame; pos stands behind it. False when the transfer is over.
bool SequencedFrames::accept(const Seq::Frame& frame, QByteArray& out, qsizetype pos)
{
    const qint64 seq = m.expected + qint16(quint16(frame.seq - quint16(m.expected)));
    const int window = Ext::MaxWindow;
    if (m.lastSeq >= 0 && seq > m.lastSeq)
        return true;  // beyond the file's end: no frame of this file
    if (seq < m.expected || seq >= m.expected + window || m.ahead.count(seq) > 0) {
        m.ackDue = true;  // a duplicate
        return true;
    }
    if (frame.type == Seq::Last)
        m.lastSeq = seq;
    if (seq > m.expected) {
        m.ahead.emplace(seq, frame);
        for (qint64 missing = m.expected; missing < seq; ++missing)
            if (m.ahead.count(missing) == 0 && m.asked.insert(missing).second)
                answer(out, Ctl::SI, missing);
        return true;
    }
    bool complete = false;
    if (!write(frame, complete)) {
        output(out);
        return false;
    }
    for (auto next = m.ahead.find(m.expected); !complete && next != m.ahead.end(); next = m.ahead.find(m.expected)) {
        const Seq::Frame waiting = std::move(next->second);
        m.ahead.erase(next);
        if (!write(waiting, complete)) {
            output(out);
            return false;
        }
    }
    m.asked.erase(m.asked.begin(), m.asked.lower_bound(m.expected));
    if (!complete) {
        m.ackDue = true;
        return true;
    }
    // The close hangs on this acknowledgement alone: twice, so that one damaged on the line
    // does not leave the sender waiting.
    answer(out, Ctl::ACK, m.expected);
    answer(out, Ctl::ACK, m.expected);
    out += m_st.codePage().encode(Line::Ok);
    QByteArray rest = m.in.mid(pos);
    // Copies of frames the sender repeated are no words of its.
    const int maxLength = Ext::MaxFrameSize;
    for (Seq::Scan s = Seq::scanFrame(rest, 0, maxLength); !rest.isEmpty() && s.what != Seq::Scan::NoFrame;
         s = Seq::scanFrame(rest, 0, maxLength))
        rest.remove(0, s.what == Seq::Scan::Incomplete ? rest.size() : s.length);
    output(out);
    m_engine.fileReceived(rest);
    return false;
}

// Writes the expected frame; complete: it was the file's last and the file is closed. False
// when the transfer has been ended with the error line.
bool SequencedFrames::write(const Seq::Frame& frame, bool& complete)
{
    TransferState& t = m_st.Transfer;
    FileStreams& files = m_st.fileStreams();
    QString errorText;
    const auto fail = [&] {
        // The partial file goes before the peer hears of the failure; the file did not cross,
        // also when it failed at its close.
        t.Direction = TransferState::Receiving;
        files.CloseTransferFile();
        m_engine.giveUp(errorText);
        return false;
    };
    if (!m.opened) {
        m.offset = t.StartOffset;
        if (!files.OpenStream(errorText))
            return fail();
        m.opened = true;
        t.Direction = TransferState::Receiving;
    }
    if (frame.offset != m.offset) {
        errorText = QStringLiteral("BAD_OFFSET_FRAME (%1, EXPECTED %2)").arg(frame.offset).arg(m.offset);
        return fail();
    }
    Frame data;
    data.Bytes = frame.data;
    if (!files.WriteData(data, errorText, frame.dataCrc))
        return fail();
    m.offset += frame.data.size();
    ++m.expected;
    if (frame.type == Seq::Last) {
        m_st.SavedTransfer = t;
        t.Direction = TransferState::NoDirection;
        if (!files.CloseStream(errorText))
            return fail();
        complete = true;
    }
    return true;
}

// The sender's words, read once the line went quiet; true when they ended the transfer.
bool SequencedFrames::senderLeft()
{
    const QByteArray& text = m.text;
    if (text.contains("INTERRUPTED")) {
        m_st.fileStreams().NoteFailure(QStringLiteral("INTERRUPTED BY THE SENDER"));
        m_engine.m_listener->transferNotice(QStringLiteral("INTERRUPTED"));
        m_engine.senderLeft(m_st.codePage().decode(text.mid(text.indexOf("INTERRUPTED"))), false);
        return true;
    }
    const qsizetype error = text.indexOf("ERROR");
    if (error >= 0) {
        const QString words = m_st.codePage().decode(lineOf(text, error));
        m_st.fileStreams().NoteFailure(
            words.mid(words.indexOf(QLatin1String("ERROR"))).section(QLatin1Char('\r'), 0, 0));
        m_engine.senderLeft(words, true);
        return true;
    }
    if (text.contains(kCommandPrompt)) {
        m_st.fileStreams().NoteFailure(QStringLiteral("THE SENDER RETURNED TO COMMAND MODE"));
        m_engine.senderLeft(Line::CommandPrompt, false);
        return true;
    }
    return false;
}

}  // namespace nelk
