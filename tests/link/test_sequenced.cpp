// Sequenced frames of a call that agreed on a window: the frame and answer bytes, the
// receiver's in-order write, the sender's window and repeats, the limits for a silent or
// broken peer, and whole files through a line that damages bytes.
#include "automation/RodiZudedi.h"
#include "link/Extension.h"
#include "link/FileStreams.h"
#include "link/Frame.h"
#include "link/FrameEngine.h"
#include "link/LinkMode.h"
#include "link/SequencedFrames.h"
#include "link/clsTimer.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "support/TestStation.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTest>

#include <memory>

using namespace nelk;
using namespace nelk::test;

namespace {

QByteArray pattern(int size, int seed = 3)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed + i / 251) & 0xFF);
    return bytes;
}

QByteArray flipped(QByteArray bytes, int at)
{
    bytes[at] = char(bytes[at] ^ 0x04);
    return bytes;
}

QByteArray frame(quint8 type, quint16 seq, qint64 offset, const QByteArray& data)
{
    return Seq::pack(Seq::Frame{type, seq, offset, data});
}

// The answers in bytes as words: "A3" an ACK of 3, "S1" an SI of 1; other bytes as they are.
QString answers(const QByteArray& bytes)
{
    QStringList words;
    QString text;
    for (qsizetype at = 0; at < bytes.size();) {
        const Seq::Answer a = Seq::scanAnswer(bytes, at);
        if (a.what == Seq::Answer::Good) {
            words << (a.kind == Ctl::ACK ? QStringLiteral("A%1") : QStringLiteral("S%1")).arg(a.seq);
            at += Seq::AnswerSize;
        } else {
            text += QChar(uchar(bytes.at(at++)));
        }
    }
    if (!text.isEmpty())
        words << text;
    return words.join(QLatin1Char(' '));
}

// The frames in bytes, in order; damaged ones and stray bytes are left out.
QList<Seq::Frame> framesIn(const QByteArray& bytes, int maxLength = Ext::MaxFrameSize)
{
    QList<Seq::Frame> frames;
    for (qsizetype at = 0; at < bytes.size();) {
        const Seq::Scan s = Seq::scanFrame(bytes, at, maxLength);
        if (s.what == Seq::Scan::Incomplete)
            break;
        if (s.what == Seq::Scan::Good)
            frames << s.frame;
        at += s.what == Seq::Scan::Good ? s.length : (s.what == Seq::Scan::Damaged ? 1 : s.length);
    }
    return frames;
}

// One end of a call that agreed on sequenced frames, in the middle of a transfer, on a fake
// line and the manual clock.
struct Peer {
    explicit Peer(qint32 role, int window = 16, int frameSize = Ext::MaxFrameSize)
    {
        st().link.LinkMode = role;
        session = std::make_shared<Connection>(st());
        session->SessionMode = role;
        session->Status = StatusTypes::DataMode;
        Ext::setForCall(*session, Ext::Agreement{Ext::Crc32 | Ext::Window, window, frameSize});
        st().LinkSession = session;
        serial().setPortOpen(true);
        serial().setCarrier(true, false);
        QDir().mkpath(ts.path(QStringLiteral("InBox")));
    }

    Station& st() { return *ts.station; }
    FakeSerialControl& serial() { return *ts.serial; }
    void feed(const QByteArray& bytes) { serial().feed(bytes, false); }
    // Bytes that arrive between ticks, handled at once.
    void arrive(const QByteArray& bytes)
    {
        feed(bytes);
        st().frameEngine().bytesArrived();
    }
    QByteArray out() { return serial().takeWritten(); }
    void tick() { ts.clock->advance(st().FrameTimerInterval); }
    bool inTransfer() { return session->Status == StatusTypes::DataMode && st().FrameTimer().isRunning(); }

    bool startSending(const QByteArray& data, quint8 moreFiles = TransferState::SingleFile)
    {
        ts.writeFile(QStringLiteral("OutBox/data.bin"), data);
        TransferState& t = st().Transfer;
        t.Direction = TransferState::Sending;
        t.FilePath = ts.path(QStringLiteral("OutBox/data.bin"));
        t.FileName = QStringLiteral("data.bin");
        t.FileSize = qint32(data.size());
        st().proto.MoreFiles = moreFiles;
        if (!st().fileStreams().OpenSendStream(QString()) || st().frameEngine().sendFirstFrame() == 0)
            return false;
        st().FrameTimer().start(st().FrameTimerInterval);
        return true;
    }

    void startReceiving(const QByteArray& data)
    {
        TransferState& t = st().Transfer;
        t.Direction = TransferState::Receiving;
        t.FilePath = ts.path(QStringLiteral("InBox/data.bin"));
        t.FileName = QStringLiteral("data.bin");
        t.FileSize = qint32(data.size());
        t.HasCrc = true;
        t.Crc = Ext::crc32(data);
        st().FrameTimer().start(st().FrameTimerInterval);
    }
    QByteArray received() const { return ts.readFile(QStringLiteral("InBox/data.bin")); }
    QStringList inbox() const
    {
        return QDir(ts.path(QStringLiteral("InBox"))).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    TestStation ts;
    std::shared_ptr<Connection> session;
};

// A line between two peers that may lose, flip or double bytes, drawn from a seed.
struct NoisyLine {
    double drop = 0, corrupt = 0, duplicate = 0;
    QRandomGenerator random{1};

    QByteArray carry(const QByteArray& bytes)
    {
        QByteArray out;
        for (char b : bytes) {
            if (random.generateDouble() < drop)
                continue;
            if (random.generateDouble() < corrupt)
                b = char(b ^ (1 << random.bounded(8)));
            out.append(b);
            if (random.generateDouble() < duplicate)
                out.append(b);
        }
        return out;
    }
};

// Runs a transfer from a to b over the line until both have left it (or the rounds run out);
// every round carries what each wrote, then lets both tick.
void run(Peer& a, Peer& b, NoisyLine& down, NoisyLine& up, int rounds = 20000)
{
    for (int round = 0; round < rounds && (a.inTransfer() || b.inTransfer()); ++round) {
        b.arrive(down.carry(a.out()));
        a.arrive(up.carry(b.out()));
        a.tick();
        b.tick();
    }
}

}  // namespace

class TestSequenced : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // -- the bytes ----------------------------------------------------------------------------

    void frameBytes()
    {
        // The documented example: "abc" whole from offset 0, and its acknowledgement.
        QCOMPARE(frame(Seq::Last, 0, 0, "abc").toHex(), QByteArray("01120000000000000000000000036162635"
                                                                   "5ec679603"));
        QCOMPARE(Seq::answer(Ctl::ACK, 1).toHex(), QByteArray("0600019536"));
        const QByteArray big = frame(Seq::Data, 0xFFFE, 0x123456789A, pattern(4096));
        const Seq::Scan s = Seq::scanFrame(big, 0, 4096);
        QCOMPARE(s.what, Seq::Scan::Good);
        QCOMPARE(s.length, big.size());
        QCOMPARE(s.frame.seq, quint16(0xFFFE));
        QCOMPARE(s.frame.offset, qint64(0x123456789A));
        QCOMPARE(s.frame.data, pattern(4096));
        QCOMPARE(Seq::scanFrame(big, 0, 4095).what, Seq::Scan::NoFrame);  // longer than agreed
    }

    void damagedFrames_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("what");
        QTest::addColumn<int>("length");
        const QByteArray good = frame(Seq::Data, 7, 100, "hello");
        const auto changed = [&](int at, char to) {
            QByteArray b = good;
            b[at] = to;
            return b;
        };
        QTest::newRow("good") << good << int(Seq::Scan::Good) << 24;
        QTest::newRow("data byte flipped") << changed(15, 'E') << int(Seq::Scan::Damaged) << 24;
        QTest::newRow("sequence flipped") << changed(3, 8) << int(Seq::Scan::Damaged) << 24;
        QTest::newRow("CRC flipped") << changed(20, char(good.at(20) ^ 1)) << int(Seq::Scan::Damaged) << 24;
        QTest::newRow("no ETX") << changed(23, 'x') << int(Seq::Scan::Damaged) << 24;
        QTest::newRow("unknown type") << changed(1, 0x13) << int(Seq::Scan::NoFrame) << 1;
        QTest::newRow("length beyond the agreed frame") << changed(12, 0x20) << int(Seq::Scan::NoFrame) << 1;
        QTest::newRow("cut short") << good.left(23) << int(Seq::Scan::Incomplete) << 24;
        QTest::newRow("header cut short") << good.left(5) << int(Seq::Scan::Incomplete) << 0;
        QTest::newRow("bytes before a frame") << QByteArray("noise") + good << int(Seq::Scan::NoFrame) << 5;
        QTest::newRow("a classic frame") << QByteArray("\x01\x03\x03"
                                                       "abc"
                                                       "00CC\x03",
                                                       11)
                                         << int(Seq::Scan::NoFrame) << 1;
    }
    void damagedFrames()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, what);
        QFETCH(int, length);
        const Seq::Scan s = Seq::scanFrame(bytes, 0, 255);
        QCOMPARE(int(s.what), what);
        QCOMPARE(int(s.length), length);
    }

    void answerBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("what");
        const QByteArray ack = Seq::answer(Ctl::ACK, 300);
        QTest::newRow("ACK") << ack << int(Seq::Answer::Good);
        QTest::newRow("SI") << Seq::answer(Ctl::SI, 65535) << int(Seq::Answer::Good);
        QTest::newRow("number flipped") << flipped(ack, 2) << int(Seq::Answer::Noise);
        QTest::newRow("check flipped") << flipped(ack, 4) << int(Seq::Answer::Noise);
        QTest::newRow("SI turned ACK") << QByteArray(Seq::answer(Ctl::SI, 300)).replace(0, 1, "\x06")
                                       << int(Seq::Answer::Noise);
        QTest::newRow("cut short") << ack.left(4) << int(Seq::Answer::Incomplete);
        QTest::newRow("text") << QByteArray("OK") << int(Seq::Answer::Noise);
    }
    void answerBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, what);
        QCOMPARE(int(Seq::scanAnswer(bytes, 0).what), what);
    }

    // -- the receiver -------------------------------------------------------------------------

    // A file of four frames of 10 bytes as the line brings them: each step is one read ("x"
    // a damaged copy, "." a tick with nothing), answered as the column says.
    void receiverWritesInOrder_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("expected");
        const auto l = [](const char* text) { return QString::fromLatin1(text).split(QLatin1Char(',')); };
        QTest::newRow("in order") << l("0,1,2,3") << l("A1,A2,A3,A4 A4 OK");
        QTest::newRow("all in one read") << l("0 1 2 3") << l("A4 A4 OK");
        QTest::newRow("copies behind the last") << l("0 1 2 3 3 c2") << l("A4 A4 OK");
        QTest::newRow("one lost") << l("0,2,3,1") << l("A1,S1,,A4 A4 OK");
        QTest::newRow("two lost, asked once each") << l("0,3,2,1") << l("A1,S1 S2,,A4 A4 OK");
        QTest::newRow("reordered") << l("0,2,1,3") << l("A1,S1,A3,A4 A4 OK");
        QTest::newRow("damaged, then repeated") << l("0,x1,1,2,3") << l("A1,,A2,A3,A4 A4 OK");
        QTest::newRow("duplicates dropped") << l("0,0,1,2 2,1,3") << l("A1,A1,A2,A3,A3,A4 A4 OK");
        QTest::newRow("waiting one repeated") << l("0,2,2,1,3") << l("A1,S1,A1,A3,A4 A4 OK");
        QTest::newRow("last frame first") << l("3,0,1,2") << l("S0 S1 S2,A1,A2,A4 A4 OK");
        // Tail loss: silence while the file is not complete asks for the expected frame.
        QTest::newRow("tail lost") << l("0,1,2,.,.,.,.,3") << l("A1,A2,A3,,,,A3 S3,A4 A4 OK");
        QTest::newRow("frame cut, then repeated") << l("0,c1,.,.,.,.,1,2,3") << l("A1,,,,,A1 S1,A2,A3,A4 A4 OK");
    }
    void receiverWritesInOrder()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, expected);
        const QByteArray data = pattern(40);
        Peer b(StatusTypes::Client);
        b.startReceiving(data);
        const auto frameBytes = [&](int n) {
            return frame(n == 3 ? Seq::Last : Seq::Data, quint16(n), n * 10, data.mid(n * 10, 10));
        };
        QStringList got;
        for (const QString& step : steps) {
            QByteArray bytes;
            for (const QString& token : step.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                if (token == QLatin1String("."))
                    continue;
                const int n = token.right(1).toInt();
                QByteArray f = frameBytes(n);
                if (token.startsWith(u'x'))
                    f[16] = char(f[16] ^ 0x40);
                if (token.startsWith(u'c'))
                    f.chop(3);
                bytes += f;
            }
            b.feed(bytes);
            b.tick();
            got << answers(b.out());
        }
        QCOMPARE(got, expected);
        QVERIFY(!b.inTransfer());
        QCOMPARE(b.st().proto.InputBuffer, QString());
        QCOMPARE(b.received(), data);
        QCOMPARE(b.inbox(), QStringList{QStringLiteral("data.bin")});
    }

    // What is not written in order never reaches the file: a frame that stands elsewhere than
    // the file's end, or a file whose whole CRC is not the offer's, fails and leaves nothing.
    void receiverRefusesWhatDoesNotFit_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("error");
        const QByteArray data = pattern(20);
        QTest::newRow("offset of another place")
            << frame(Seq::Data, 0, 0, data.left(10)) + frame(Seq::Last, 1, 11, data.mid(10))
            << QByteArray("BAD_OFFSET_FRAME (11, EXPECTED 10)");
        QTest::newRow("wrong bytes under good frames")
            << frame(Seq::Data, 0, 0, data.left(10)) + frame(Seq::Last, 1, 10, QByteArray(10, 'z'))
            << QByteArray("ERROR_CLOSE_STREAM: CRC MISMATCH");
        QTest::newRow("shorter than announced")
            << frame(Seq::Last, 0, 0, data.left(10)) << QByteArray("ERROR_CLOSE_STREAM: SHORTER THAN ANNOUNCED");
    }
    void receiverRefusesWhatDoesNotFit()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, error);
        Peer b(StatusTypes::Server);
        b.ts.writeFile(QStringLiteral("InBox/data.bin"), "old");
        b.startReceiving(pattern(20));
        b.feed(bytes);
        b.tick();
        const QByteArray written = b.out();
        QVERIFY2(written.contains("\r\nERROR: " + error), written.constData());
        QVERIFY(written.endsWith("\r\nCOMMAND:"));
        QVERIFY(!written.contains("OK"));
        QVERIFY(!b.inTransfer());
        QCOMPARE(b.received(), QByteArray("old"));
        QCOMPARE(b.inbox(), QStringList{QStringLiteral("data.bin")});
    }

    // A receiving server's go-ahead goes out as it enters data mode, not on its first tick,
    // and the tick still polls after it.
    void goAheadAtOnce_data()
    {
        QTest::addColumn<bool>("sequenced");
        QTest::newRow("sequenced frames") << true;
        QTest::newRow("classic") << false;
    }
    void goAheadAtOnce()
    {
        QFETCH(bool, sequenced);
        Peer b(StatusTypes::Server);
        if (!sequenced)
            Ext::setForCall(*b.session, Ext::Agreement{Ext::Crc32});
        b.st().Transfer.Direction = TransferState::Receiving;
        b.st().linkMode().toData();
        QCOMPARE(b.out(), QByteArray(1, Ctl::DLE));
        b.tick();
        QCOMPARE(b.out(), QByteArray(1, Ctl::DLE));
    }

    // A sender of classic frames (the call's agreement reached it damaged) never reads an ACK
    // byte: it is asked for its frame until it gives up, and its file stays where it is.
    void classicSenderIsNeverAcknowledged()
    {
        Peer b(StatusTypes::Server);
        b.startReceiving(pattern(300));
        QByteArray written;
        for (int tick = 0; tick < 200 && b.inTransfer(); ++tick) {
            if (tick % 10 == 0)
                b.feed(tick < 30 ? PackFrame(pattern(255), FileBegin).Bytes
                                 : QByteArray("\x0F\x0F\x0F\r\nERROR: IMPOSSIBLE_SEND_FRAME: COUNT_TRY=3"));
            b.tick();
            written += b.out();
        }
        QVERIFY(!written.contains(Ctl::ACK));
        QVERIFY(written.contains(Seq::answer(Ctl::SI, 0)));
        QVERIFY(!b.inTransfer());
        QCOMPARE(b.inbox(), QStringList());
    }

    // The classic limits: silence, damaged frames in a row, the sender's own words.
    void receiverLimits_data()
    {
        QTest::addColumn<QByteArray>("bytes");  // fed on every tick until the transfer ends
        QTest::addColumn<int>("ticks");         // the tick that ends it
        QTest::addColumn<QByteArray>("last");   // what that tick writes
        const QByteArray bad = [] {
            QByteArray f = frame(Seq::Data, 0, 0, "ERROR\x0F" + pattern(50));
            f[30] = char(f[30] ^ 1);
            return f;
        }();
        QTest::newRow("nothing at all") << QByteArray() << 101 << QByteArray("\x10\r\nERROR: CONFIRM_TIMEOUT");
        QTest::newRow("damaged frames") << bad << 11 << QByteArray("\r\nERROR: BAD_FRAMES>10");
        QTest::newRow("noise, no frame") << QByteArray(300, 'n') << 11 << QByteArray("\r\nERROR: BAD_FRAMES>10");
    }
    void receiverLimits()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, ticks);
        QFETCH(QByteArray, last);
        Peer b(StatusTypes::Client, 16, 255);
        b.startReceiving(pattern(100));
        QByteArray written;
        int tick = 0;
        while (b.inTransfer() && tick < 200) {
            b.feed(bytes);
            b.tick();
            ++tick;
            written = b.out();
        }
        QCOMPARE(tick, ticks);
        QCOMPARE(written, last);
        QCOMPARE(b.inbox(), QStringList());
    }

    void receiverLeavesOnTheSendersWords_data()
    {
        QTest::addColumn<QByteArray>("words");
        QTest::addColumn<QString>("shown");
        QTest::newRow("sender gave up") << QByteArray("\x0F\r\nERROR: CONFIRM_TIMEOUT")
                                        << QStringLiteral("ERROR: CONFIRM_TIMEOUT");
        QTest::newRow("sender interrupted") << QByteArray("\r\nERROR: INTERRUPTED") << QStringLiteral("INTERRUPTED");
        QTest::newRow("server prompt") << QByteArray("\r\nCOMMAND:") << QString();
    }
    void receiverLeavesOnTheSendersWords()
    {
        QFETCH(QByteArray, words);
        QFETCH(QString, shown);
        const QByteArray data = pattern(40);
        Peer b(StatusTypes::Client);
        b.ts.terminal->visible = true;
        b.st().proto.AutoExchange = false;  // the prompt read behind the words takes no step here
        b.startReceiving(data);
        b.feed(frame(Seq::Data, 0, 0, data.left(10)));
        b.tick();
        QCOMPARE(answers(b.out()), QStringLiteral("A1"));
        // Inside a frame the same words are file data.
        b.feed(frame(Seq::Data, 1, 10, words.left(10)) + words);
        b.tick();
        QCOMPARE(answers(b.out()), QStringLiteral("A2"));
        QVERIFY(b.inTransfer());
        b.tick();
        b.tick();
        QVERIFY(!b.inTransfer());
        QCOMPARE(b.out(), QByteArray());  // it leaves quietly
        QCOMPARE(b.session->Status, qint32(StatusTypes::CommandMode));
        if (!shown.isEmpty())
            QVERIFY2(b.ts.terminal->text().contains(shown), qPrintable(b.ts.terminal->text()));
        QCOMPARE(b.inbox(), QStringList());
    }

    // -- the sender -----------------------------------------------------------------------------

    // The window fills at once and moves on with each acknowledgement between ticks; frames
    // start small and grow with clean acknowledgements.
    void senderKeepsTheWindowFull()
    {
        Peer a(StatusTypes::Client, 4, 1024);
        const QByteArray data = pattern(60000);
        QVERIFY(a.startSending(data));
        QList<Seq::Frame> frames = framesIn(a.out());
        QCOMPARE(frames.size(), 4);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(frames[i].seq, quint16(i));
            QCOMPARE(frames[i].offset, qint64(256 * i));
            QCOMPARE(frames[i].data, data.mid(256 * i, 256));
        }
        // An acknowledgement of two frames frees room for two, without waiting for the tick.
        a.arrive(Seq::answer(Ctl::ACK, 2));
        frames = framesIn(a.out());
        QCOMPARE(frames.size(), 2);
        QCOMPARE(frames[0].seq, quint16(4));
        // Frames grow as soon as a frame's worth of their size went through clean, up to the
        // agreed size.
        QList<int> sizes{256, 256, 256, 256};
        for (const Seq::Frame& f : frames)
            sizes << int(f.data.size());
        const auto acknowledge = [&](int from, int to) {
            for (int acked = from; acked <= to; ++acked) {
                a.arrive(Seq::answer(Ctl::ACK, quint16(acked)));
                for (const Seq::Frame& f : framesIn(a.out()))
                    sizes << int(f.data.size());
            }
        };
        acknowledge(3, 12);
        QCOMPARE(sizes,
                 QList<int>({256, 256, 256, 256, 512, 512, 512, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024}));
        // After a repeat (which halves them) they grow only once eight frames of the doubled
        // size went through clean: 8 KB (the four frames of 1024 in flight at the repeat count
        // too).
        a.arrive(Seq::answer(Ctl::SI, 12));
        QCOMPARE(framesIn(a.out()).size(), 1);
        sizes.clear();
        acknowledge(13, 26);
        QCOMPARE(sizes.mid(0, 11), QList<int>(11, 512));
        QCOMPARE(sizes.mid(11), QList<int>({1024, 1024, 1024}));
        // A file starts with four frames in flight; each one acknowledged lets one more go, up to
        // the agreed window.
        Peer b(StatusTypes::Client, 16, 256);
        QVERIFY(b.startSending(data));
        QCOMPARE(framesIn(b.out()).size(), 4);
        b.arrive(Seq::answer(Ctl::ACK, 1));
        QCOMPARE(framesIn(b.out()).size(), 2);
        b.arrive(Seq::answer(Ctl::ACK, 6));
        QCOMPARE(framesIn(b.out()).size(), 10);
        b.arrive(Seq::answer(Ctl::ACK, 16));
        QCOMPARE(framesIn(b.out()).size(), 16);  // the agreed window, no more
        // Whatever the window, no more than 8 KB of data is in flight: two of the largest frames.
        Peer c(StatusTypes::Client, 16, 4096);
        QMap<int, int> inFlight;  // sequence number -> data bytes
        const auto take = [&] {
            for (const Seq::Frame& f : framesIn(c.out()))
                inFlight.insert(f.seq, int(f.data.size()));
        };
        QVERIFY(c.startSending(data));
        take();
        for (int acked = 1; acked <= 20; ++acked) {
            c.arrive(Seq::answer(Ctl::ACK, quint16(acked)));
            inFlight.remove(acked - 1);
            take();
            int bytes = 0;
            for (int n : std::as_const(inFlight))
                bytes += n;
            QVERIFY2(bytes <= 8192, qPrintable(QString::number(bytes)));
        }
        QCOMPARE(inFlight.values(), QList<int>({4096, 4096}));
        // Acknowledgements of nothing sent, and noise, change nothing.
        a.arrive(Seq::answer(Ctl::ACK, 70) + Seq::answer(Ctl::ACK, 25) + "\x06\x00\x0D\x00\x00");
        QCOMPARE(a.out(), QByteArray());
        QVERIFY(a.inTransfer());
    }

    // The next file of a call starts with the frame size the files before it reached, so that
    // a series of short files goes in frames of the agreed size; a new call starts small again.
    void laterFilesOfACallStartAtTheSizeReached()
    {
        Peer a(StatusTypes::Client, 16, 4096);
        // Sends a file to its end, acknowledging what came each round; askAgain: the first
        // frame is asked for again once.
        const auto sendWhole = [&](const QByteArray& data, bool askAgain = false) {
            QList<int> sizes;
            if (!a.startSending(data, TransferState::SeriesOfFiles))
                return sizes;
            for (int round = 0; round < 100 && a.inTransfer(); ++round) {
                quint16 next = 0;
                bool final = false;
                for (const Seq::Frame& f : framesIn(a.out())) {
                    sizes << int(f.data.size());
                    next = std::max<quint16>(next, quint16(f.seq + 1));
                    final = final || f.type == Seq::Last;
                }
                if (askAgain) {
                    askAgain = false;
                    a.arrive(Seq::answer(Ctl::SI, 0));
                    continue;
                }
                if (final) {
                    const QByteArray ack = Seq::answer(Ctl::ACK, next);
                    a.arrive(ack + ack + "OK\r\nCOMMAND:");
                    break;
                }
                if (next > 0)
                    a.arrive(Seq::answer(Ctl::ACK, next));
                a.tick();
            }
            return sizes;
        };
        QCOMPARE(sendWhole(pattern(20000)).first(), 256);
        QCOMPARE(sendWhole(pattern(1000)), QList<int>{1000});
        // A repeat halves the size, and the next file starts at the halved size.
        QCOMPARE(sendWhole(pattern(12000), true).first(), 4096);
        QCOMPARE(sendWhole(pattern(3000)), QList<int>({2048, 952}));
        Peer b(StatusTypes::Client, 16, 4096);
        QVERIFY(b.startSending(pattern(1000)));
        QCOMPARE(framesIn(b.out()).first().data.size(), 256);
    }

    void senderRepeatsWhatIsAskedFor()
    {
        Peer a(StatusTypes::Client, 4, 1024);
        const QByteArray data = pattern(5000);
        QVERIFY(a.startSending(data));
        const QByteArray first = a.out();
        const QList<Seq::Frame> sent = framesIn(first);
        QCOMPARE(sent.size(), 4);
        // The repeat is the same bytes, and new frames are half the size.
        a.arrive(Seq::answer(Ctl::SI, 2));
        QCOMPARE(a.out(), Seq::pack(sent[2]));
        // A second request for the copy on its way is not answered; one a tick later is.
        a.arrive(Seq::answer(Ctl::SI, 2));
        QCOMPARE(a.out(), QByteArray());
        a.tick();
        a.arrive(Seq::answer(Ctl::SI, 2));
        QCOMPARE(a.out(), Seq::pack(sent[2]));
        a.arrive(Seq::answer(Ctl::ACK, 3));
        const QList<Seq::Frame> next = framesIn(a.out());
        QCOMPARE(next.size(), 3);
        QCOMPARE(next[0].seq, quint16(4));
        QCOMPARE(next[0].data.size(), 64);  // 256 halved twice, and no further than 64
        // Frames not out, or acknowledged already, are not asked for.
        a.arrive(Seq::answer(Ctl::SI, 1) + Seq::answer(Ctl::SI, 30));
        QCOMPARE(a.out(), QByteArray());
    }

    // The first burst lost whole: the receiver has no byte of the file and idles with DLE. The
    // oldest frame goes again within three ticks, and the file crosses.
    void lostFirstBurstIsSentAgain_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("one frame") << 200;
        QTest::newRow("256 bytes") << 256;
        QTest::newRow("a burst of four") << 3000;
    }
    void lostFirstBurstIsSentAgain()
    {
        QFETCH(int, size);
        const QByteArray data = pattern(size);
        Peer a(StatusTypes::Server);
        QVERIFY(a.startSending(data));
        const QList<Seq::Frame> burst = framesIn(a.out());  // lost on the line
        QVERIFY(!burst.isEmpty());
        QByteArray again;
        int ticks = 0;
        while (again.isEmpty() && ticks < 5) {
            a.feed(QByteArray(1, Ctl::DLE));
            a.tick();
            ++ticks;
            again = a.out();
        }
        QVERIFY2(ticks <= 3, qPrintable(QString::number(ticks)));
        QCOMPARE(again, Seq::pack(burst.front()));
        // The receiver now has its first bytes: it answers, and stops its DLE.
        Peer b(StatusTypes::Client);
        b.startReceiving(data);
        QByteArray line = again;
        for (int round = 0; round < 50 && b.inTransfer(); ++round) {
            b.feed(line);
            b.tick();
            const QByteArray answer = b.out();
            a.feed(answer);
            a.tick();
            line = a.out();
        }
        QCOMPARE(b.received(), data);
    }

    void senderLimits_data()
    {
        QTest::addColumn<QByteArray>("eachTick");
        QTest::addColumn<int>("ticks");
        QTest::addColumn<QByteArray>("last");
        QTest::newRow("no answer at all") << QByteArray() << 101 << QByteArray("\x0F\r\nERROR: CONFIRM_TIMEOUT");
        QTest::newRow("only polls and noise")
            << QByteArray("\x10\x06\x01") << 101 << QByteArray("\x0F\r\nERROR: CONFIRM_TIMEOUT");
        QTest::newRow("one frame asked for again and again")
            << Seq::answer(Ctl::SI, 0) << 11
            << QByteArray("\x0F\x0F\x0F\r\nERROR: IMPOSSIBLE_SEND_FRAME: COUNT_TRY=10");
        QTest::newRow("interrupted") << QByteArray("\x1B") << 1 << QByteArray("\r\nERROR: INTERRUPTED");
    }
    void senderLimits()
    {
        QFETCH(QByteArray, eachTick);
        QFETCH(int, ticks);
        QFETCH(QByteArray, last);
        Peer a(StatusTypes::Client);
        QVERIFY(a.startSending(pattern(3000)));
        a.out();
        int tick = 0;
        QByteArray written;
        while (a.inTransfer() && tick < 200) {
            a.feed(eachTick);
            a.tick();
            ++tick;
            written = a.out();
        }
        QCOMPARE(tick, ticks);
        QCOMPARE(written, last);
    }

    // The bytes of a damaged answer are no interrupt, whatever they hold.
    void damagedAnswerIsNoInterrupt()
    {
        Peer a(StatusTypes::Client);
        QVERIFY(a.startSending(pattern(3000)));
        a.out();
        a.arrive(QByteArray("\x06\x00\x1B\x00\x00", 5));
        a.tick();
        QVERIFY(a.inTransfer());
    }

    // The receiver's close ends the file: after its final ACK, or right behind a damaged one.
    void senderTakesTheClose_data()
    {
        QTest::addColumn<QByteArrayList>("close");  // as it arrives
        QTest::addColumn<bool>("delivered");
        const QByteArray ack = Seq::answer(Ctl::ACK, 1);
        QTest::newRow("final ACK and OK") << QByteArrayList{ack + ack + "OK"} << true;
        QTest::newRow("in pieces") << QByteArrayList{ack.left(2), ack.mid(2) + ack + "O", "K"} << true;
        QTest::newRow("first ACK damaged") << QByteArrayList{flipped(ack, 3) + ack + "OK"} << true;
        QTest::newRow("first ACK cut short") << QByteArrayList{ack.left(2) + ack.mid(3) + ack + "OK"} << true;
        QTest::newRow("its copy cut between reads") << QByteArrayList{ack + ack.left(4), ack.mid(4) + "OK"} << true;
        QTest::newRow("its copy after the final ACK's read")
            << QByteArrayList{ack, ack.left(1), ack.mid(1, 3), ack.mid(4) + "O", "K"} << true;
        // Text is never taken for an acknowledgement: a peer in command mode may write anything.
        QTest::newRow("both damaged") << QByteArrayList{flipped(ack, 3) + flipped(ack, 4) + "OK"} << false;
        QTest::newRow("a prompt after OK") << QByteArrayList{"\x06xOK\r\nCOMMAND:"} << false;
        QTest::newRow("an ACK of less") << QByteArrayList{Seq::answer(Ctl::ACK, 0) + "OK"} << false;
        QTest::newRow("CRC mismatch") << QByteArrayList{"\r\nERROR: ERROR_CLOSE_STREAM: CRC MISMATCH (1, ANNOUNCED 2)"}
                                      << false;
    }
    void senderTakesTheClose()
    {
        QFETCH(QByteArrayList, close);
        QFETCH(bool, delivered);
        Peer a(StatusTypes::Server);
        QVERIFY(a.startSending(pattern(100)));
        a.out();
        for (const QByteArray& piece : close)
            a.arrive(piece);
        for (int i = 0; i < 3 && a.inTransfer(); ++i)
            a.tick();
        QCOMPARE(a.session->ReceiveProgress == ReceiveProgress::LastFileSent, delivered);
        // The close was taken whole: nothing of it is left for the command layer.
        if (delivered)
            QCOMPARE(a.st().proto.InputBuffer, QString());
        // A file the receiver threw away ends the transfer too, and so does its prompt.
        QCOMPARE(a.inTransfer(), !delivered && !close.join().contains("ERROR") && !close.join().contains("COMMAND:"));
    }

    // -- whole files ----------------------------------------------------------------------------

    void filesCrossTheLine_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("window");
        QTest::addColumn<int>("frameSize");
        QTest::addColumn<double>("drop");
        QTest::addColumn<double>("corrupt");
        QTest::addColumn<double>("duplicate");
        QTest::newRow("empty") << 0 << 16 << 4096 << 0.0 << 0.0 << 0.0;
        QTest::newRow("one byte") << 1 << 16 << 4096 << 0.0 << 0.0 << 0.0;
        QTest::newRow("clean, large frames") << 300000 << 16 << 4096 << 0.0 << 0.0 << 0.0;
        QTest::newRow("window of one") << 5000 << 1 << 255 << 0.0 << 0.0 << 0.0;
        QTest::newRow("sequence numbers wrap") << 64 * 66000 + 5 << 64 << 64 << 0.0 << 0.0 << 0.0;
        QTest::newRow("bytes dropped") << 200000 << 16 << 4096 << 0.001 << 0.0 << 0.0;
        QTest::newRow("bytes corrupted") << 200000 << 16 << 4096 << 0.0 << 0.001 << 0.0;
        QTest::newRow("bytes doubled") << 200000 << 16 << 4096 << 0.0 << 0.0 << 0.001;
        QTest::newRow("all of it") << 200000 << 16 << 4096 << 0.0005 << 0.0005 << 0.0005;
    }
    void filesCrossTheLine()
    {
        QFETCH(int, size);
        QFETCH(int, window);
        QFETCH(int, frameSize);
        QFETCH(double, drop);
        QFETCH(double, corrupt);
        QFETCH(double, duplicate);
        const QByteArray data = pattern(size, 11);
        Peer a(StatusTypes::Server, window, frameSize);
        Peer b(StatusTypes::Client, window, frameSize);
        b.startReceiving(data);
        QVERIFY(a.startSending(data));
        NoisyLine down{drop, corrupt, duplicate, QRandomGenerator(7)};
        NoisyLine up{drop, corrupt, duplicate, QRandomGenerator(9)};
        run(a, b, down, up);
        QVERIFY(!a.inTransfer());
        QVERIFY(!b.inTransfer());
        QCOMPARE(b.received().size(), data.size());
        QVERIFY(b.received() == data);
        QCOMPARE(a.session->ReceiveProgress, ReceiveProgress::LastFileSent);
    }

    // The line damaged the answer to the proposal, so the two sides believe different
    // agreements: the receiver follows the frames the sender uses. A call without a proposal
    // keeps to the classic engine alone.
    void receiverFollowsTheSendersFrames_data()
    {
        QTest::addColumn<int>("senderWindow");  // 0: the sender believes classic frames
        QTest::addColumn<int>("senderFrame");
        QTest::addColumn<int>("receiverWindow");  // 0: the receiver believes classic frames
        QTest::addColumn<int>("receiverFrame");
        QTest::addColumn<bool>("proposed");
        QTest::addColumn<double>("noise");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("sequenced to a classic believer") << 16 << 4096 << 0 << 0 << true << 0.0 << true;
        QTest::newRow("classic to a sequenced believer") << 0 << 0 << 16 << 4096 << true << 0.0 << true;
        QTest::newRow("large frames to a small-frame believer") << 16 << 4096 << 2 << 64 << true << 0.0 << true;
        QTest::newRow("sequenced to a classic believer, noisy") << 16 << 4096 << 0 << 0 << true << 0.0005 << true;
        QTest::newRow("classic to a sequenced believer, noisy") << 0 << 0 << 16 << 4096 << true << 0.0001 << true;
        QTest::newRow("no proposal: classic engine alone") << 16 << 4096 << 0 << 0 << false << 0.0 << false;
    }
    void receiverFollowsTheSendersFrames()
    {
        QFETCH(int, senderWindow);
        QFETCH(int, senderFrame);
        QFETCH(int, receiverWindow);
        QFETCH(int, receiverFrame);
        QFETCH(bool, proposed);
        QFETCH(double, noise);
        QFETCH(bool, delivered);
        const auto believe = [](Peer& p, int window, int frameSize) {
            Ext::setForCall(*p.session, window ? Ext::Agreement{Ext::Crc32 | Ext::Window, window, frameSize}
                                               : Ext::Agreement{Ext::Crc32});
        };
        const QByteArray data = pattern(40000, 5);
        Peer a(StatusTypes::Server);
        Peer b(StatusTypes::Client);
        believe(a, senderWindow, senderFrame);
        believe(b, receiverWindow, receiverFrame);
        b.session->ExtensionProposed = proposed;
        b.st().rodi().setExtCourel(&b.ts.messenger);
        b.startReceiving(data);
        QVERIFY(a.startSending(data));
        NoisyLine down{noise, noise, noise, QRandomGenerator(21)};
        NoisyLine up{noise, noise, noise, QRandomGenerator(22)};
        run(a, b, down, up);
        QVERIFY(!a.inTransfer());
        QVERIFY(!b.inTransfer());
        if (!delivered) {
            QCOMPARE(b.inbox(), QStringList());
            QVERIFY(a.session->ReceiveProgress != ReceiveProgress::LastFileSent);
            return;
        }
        QVERIFY(b.received() == data);
        QCOMPARE(a.session->ReceiveProgress, ReceiveProgress::LastFileSent);
        const bool senderSequenced = senderWindow > 0, receiverSequenced = receiverWindow > 0;
        bool told = false;
        for (const auto& e : b.ts.messenger.events)
            told = told || e.descrEn.startsWith(QStringLiteral("EXTENSIONS: THE PEER SENDS"));
        QCOMPARE(told, senderSequenced != receiverSequenced);
    }

    // Through a line that damages much, a transfer may fail, but never with wrong bytes under
    // the file's name, and it always ends on both sides.
    void badLineNeverDeliversWrongBytes()
    {
        for (quint32 seed = 1; seed <= 12; ++seed) {
            const QByteArray data = pattern(60000, int(seed));
            Peer a(StatusTypes::Server);
            Peer b(StatusTypes::Client);
            b.startReceiving(data);
            QVERIFY(a.startSending(data));
            NoisyLine down{0.004, 0.006, 0.004, QRandomGenerator(seed)};
            NoisyLine up{0.004, 0.006, 0.004, QRandomGenerator(seed + 100)};
            run(a, b, down, up);
            QVERIFY2(!a.inTransfer() && !b.inTransfer(), qPrintable(QString::number(seed)));
            const QStringList files = b.inbox();
            QVERIFY(files.isEmpty() || files == QStringList{QStringLiteral("data.bin")});
            if (!files.isEmpty())
                QVERIFY2(b.received() == data, qPrintable(QString::number(seed)));
        }
    }
};

QTEST_GUILESS_MAIN(TestSequenced)
#include "test_sequenced.moc"
