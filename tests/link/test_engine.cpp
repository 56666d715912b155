#include "automation/RodiZudedi.h"
#include "link/Extension.h"
#include "link/FileStreams.h"
#include "link/Frame.h"
#include "link/FrameEngine.h"
#include "link/SequencedFrames.h"
#include "link/clsTimer.h"
#include "protocol/ServerCall.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "support/TestStation.h"

#include <QDir>
#include <QTest>

#include <memory>

using namespace nelk;
using namespace nelk::test;

namespace {

// One-byte arrays rather than chars, so that they can be joined with texts and compared directly
// with what a Peer wrote. In these tests a waiting receiver sends DLE, a sender prompts with STX,
// SI asks for a repeat or announces giving up, ACK accepts a frame and ESC interrupts.
const QByteArray kDLE(1, Ctl::DLE);
const QByteArray kSTX(1, Ctl::STX);
const QByteArray kSI(1, Ctl::SI);
const QByteArray kACK(1, Ctl::ACK);
const QByteArray kESC(1, Ctl::ESC);

// Every byte value, in an order that puts control bytes inside frames.
QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    // The factor 7 is odd, so the values repeat only after 256 bytes: index 0 gives 3, index 37
    // gives 262 & 0xFF = 6 (ACK) and index 75 gives 528 & 0xFF = 16 (DLE). A shorter pattern holds
    // only some of the values, but none of them twice.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + 3) & 0xFF);
    return bytes;
}

// One end of a call in the middle of a transfer: a session in DataMode on a fake line with
// carrier, on the manual clock.
struct Peer {
    // Puts the station straight into data mode, with no dialling, logon or command before it. The
    // role goes into both the link and the session, and the station and the Peer share the one
    // Connection, so a test can read the session's status after the engine has changed it.
    explicit Peer(qint32 role)
    {
        st().link.LinkMode = role;
        session = std::make_shared<Connection>(st());
        session->SessionMode = role;
        session->Status = StatusTypes::DataMode;
        st().LinkSession = session;
        serial().setPortOpen(true);
        serial().setCarrier(true, false);
    }

    Station& st() { return *ts.station; }
    FakeSerialControl& serial() { return *ts.serial; }
    // The false holds back the data event: the bytes lie on the line until the next tick() reads
    // them. Tests of what happens between ticks call serial().feed() without it.
    void feed(const QByteArray& bytes) { serial().feed(bytes, false); }
    QByteArray out() { return serial().takeWritten(); }
    // One tick is one frame timer interval. The expected times in the tests take it as 100 ms, so
    // tick 67 stands for 6.7 s; another interval would shift those tables.
    void tick() { ts.clock->advance(st().FrameTimerInterval); }
    // Both halves are needed: a transfer that has ended must have left data mode or stopped its
    // timer, and either one makes this false.
    bool inTransfer() { return session->Status == StatusTypes::DataMode && st().FrameTimer().isRunning(); }

    // Opens the file and puts its first frame on the line, as the command layer does once the
    // announcement has been accepted.
    bool startSending(const QString& path, quint8 moreFiles, bool clientSending = false)
    {
        // The path is handed over only through the Transfer fields, since OpenSendStream() gets an
        // empty string; the fields therefore have to be filled before the stream is opened.
        TransferState& t = st().Transfer;
        t.Direction = TransferState::Sending;
        t.FilePath = path;
        t.FileName = QFileInfo(path).fileName();
        t.FileSize = qint32(QFileInfo(path).size());
        t.ClientSending = clientSending;
        st().proto.MoreFiles = moreFiles;
        if (!st().fileStreams().OpenSendStream(QString()))
            return false;
        // FileBegin is only the type asked for; the frame that goes out depends on the file. 600
        // bytes start with FileBegin, 40 bytes go out as FileWhole, and an empty file still yields
        // a frame, so the zero tested below does not mean an empty file.
        quint8 type = FileBegin;
        if (st().fileStreams().ReadData(type) == 0)
            return false;
        // Started after the first frame is on the line, so the waits that the tests count in ticks
        // begin with that frame.
        st().FrameTimer().start(st().FrameTimerInterval);
        return true;
    }

    // Nothing is fed or written here; the Peer simply waits for a first frame. Tests that never
    // finish the file pass 0 as the announced size, which does not keep the receiver from
    // acknowledging a longer first frame.
    void startReceiving(const QString& path, qint32 announcedSize)
    {
        TransferState& t = st().Transfer;
        t.Direction = TransferState::Receiving;
        t.FilePath = path;
        t.FileName = QFileInfo(path).fileName();
        t.FileSize = announcedSize;
        st().FrameTimer().start(st().FrameTimerInterval);
    }

    TestStation ts;
    std::shared_ptr<Connection> session;
};

QByteArray frameOf(const QByteArray& data, quint8 type)
{
    return PackFrame(data, type).Bytes;
}

// A frame whose checksum digits do not match.
QByteArray damaged(const QByteArray& data, quint8 type)
{
    QByteArray bytes = frameOf(data, type);
    // The last byte is the end byte and the four before it are the check digits, so size - 2 is
    // the last digit. For 100 data bytes the frame has 3 + 100 + 4 + 1 = 108 bytes and index 106
    // changes. Length and end byte stay right, so the frame is complete and fails only by its
    // digits. The replacement always differs from the old digit.
    bytes[bytes.size() - 2] = bytes[bytes.size() - 2] == '0' ? '1' : '0';
    return bytes;
}

QStringList entries(const QString& folder)
{
    // Hidden files are listed too, so a partly received file left behind under a hidden name would
    // show up in the comparisons. A folder that does not exist gives an empty list, just as an
    // empty one does.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

class TestEngine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tickNeedsASessionInDataModeWithADirection_data()
    {
        QTest::addColumn<bool>("session");
        QTest::addColumn<qint32>("status");
        QTest::addColumn<qint32>("direction");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("no session") << false << qint32(StatusTypes::DataMode) << TransferState::Receiving
                                    << QByteArray();
        QTest::newRow("not in data mode")
            << true << qint32(StatusTypes::CommandMode) << TransferState::Receiving << QByteArray("\r\nCOMMAND:");
        QTest::newRow("no direction") << true << qint32(StatusTypes::DataMode) << TransferState::NoDirection
                                      << QByteArray("\r\nERROR: UNKNOUN_FILE_TYPE\r\nCOMMAND:");
    }

    void tickNeedsASessionInDataModeWithADirection()
    {
        QFETCH(bool, session);
        QFETCH(qint32, status);
        QFETCH(qint32, direction);
        QFETCH(QByteArray, written);
        Peer p(StatusTypes::Server);
        p.st().Transfer.Direction = direction;
        p.session->Status = status;
        // Only the station's reference is dropped; the Peer still holds the Connection, so the
        // test can go on using it.
        if (!session)
            p.st().LinkSession.reset();
        p.st().FrameTimer().start(p.st().FrameTimerInterval);
        p.tick();
        QCOMPARE(p.out(), written);
        QVERIFY(!p.st().FrameTimer().isRunning());
        // The column serves as the expectation as well: with a session the station falls back to
        // command mode and its line timer runs, without one there is nobody to serve and both
        // timers stay still.
        QCOMPARE(p.st().LineTimer().isRunning(), session);
    }

    // -- time limits -------------------------------------------------------------------------

    void senderPromptsWithStxThenGivesUp()
    {
        Peer a(StatusTypes::Client);
        a.ts.writeFile(QStringLiteral("out/f"), pattern(600));
        QVERIFY(a.startSending(a.ts.path(QStringLiteral("out/f")), TransferState::SingleFile));
        a.out();
        QMap<int, QByteArray> written;
        // The DLE before each tick is what makes the sender prompt: the receiver is alive but
        // gives no verdict. Without any DLE the sender writes no STX at all and gives up at tick
        // 101, as the silence table below shows. Here 66 ticks pass quietly, ticks 67 to 69 bring
        // one STX each and tick 70 ends the transfer.
        for (int tick = 1; tick <= 70; ++tick) {
            a.feed(kDLE);
            a.tick();
            const QByteArray w = a.out();
            if (!w.isEmpty())
                written[tick * 100] = w;
        }
        QCOMPARE(written.keys(), QList<int>({6700, 6800, 6900, 7000}));
        QCOMPARE(written[6700], kSTX);
        QCOMPARE(written[6800], kSTX);
        QCOMPARE(written[6900], kSTX);
        QCOMPARE(written[7000], kSI + "\r\nERROR: CONFIRM_TIMEOUT");
        QVERIFY(!a.inTransfer());
        QCOMPARE(a.session->Status, qint32(StatusTypes::CommandMode));
    }

    void silenceEndsTheTransfer_data()
    {
        QTest::addColumn<bool>("receiving");
        QTest::addColumn<int>("chunkAtTick");  // 0: none
        QTest::addColumn<int>("giveUpTick");
        // The wait ends on the 101st tick after the last sign of life: 101 with nothing received,
        // and 50 + 101 = 151 when a chunk is read at tick 50.
        QTest::newRow("receiver, nothing at all") << true << 0 << 101;
        QTest::newRow("receiver, a chunk restarts the wait") << true << 50 << 151;
        QTest::newRow("sender, no answer at all") << false << 0 << 101;
    }

    void silenceEndsTheTransfer()
    {
        QFETCH(bool, receiving);
        QFETCH(int, chunkAtTick);
        QFETCH(int, giveUpTick);
        Peer p(StatusTypes::Client);
        if (receiving) {
            p.startReceiving(p.ts.path(QStringLiteral("in")), 0);
        } else {
            p.ts.writeFile(QStringLiteral("f"), pattern(10));
            QVERIFY(p.startSending(p.ts.path(QStringLiteral("f")), TransferState::SingleFile));
        }
        p.out();
        const QByteArray idle = receiving ? kDLE : QByteArray();
        // Each tick before the last is checked by itself. A quiet receiver polls with DLE every
        // time, a quiet sender writes nothing, and on the tick that reads the unfinished frame the
        // receiver neither polls nor answers.
        for (int tick = 1; tick < giveUpTick; ++tick) {
            if (tick == chunkAtTick)
                p.feed(frameOf("abc", FileBegin).left(4));  // a frame that has only begun
            p.tick();
            QCOMPARE(p.out(), tick == chunkAtTick ? QByteArray() : idle);
        }
        p.tick();
        QCOMPARE(p.out(), (receiving ? kDLE : kSI) + "\r\nERROR: CONFIRM_TIMEOUT");
        QVERIFY(!p.inTransfer());
    }

    // -- retry limits ------------------------------------------------------------------------

    void repeatRequestsAreLimited_data()
    {
        QTest::addColumn<int>("prompts");  // STX prompts before the repeat requests
        QTest::addColumn<int>("repeats");
        // STX prompts and repeats draw on one allowance of three: 0 + 3 in the first row, 2 + 1 in
        // the second. The next SI after that ends the transfer instead of bringing another repeat.
        QTest::newRow("three repeats, the fourth SI gives up") << 0 << 3;
        QTest::newRow("prompts and repeats share the count") << 2 << 1;
    }

    void repeatRequestsAreLimited()
    {
        QFETCH(int, prompts);
        QFETCH(int, repeats);
        Peer a(StatusTypes::Client);
        a.ts.writeFile(QStringLiteral("f"), pattern(40));
        QVERIFY(a.startSending(a.ts.path(QStringLiteral("f")), TransferState::SingleFile));
        const QByteArray frame = a.out();
        QCOMPARE(frame, frameOf(pattern(40), FileWhole));
        // 66 polled ticks pass without a prompt and each further one brings an STX, so with
        // prompts = 2 the loop runs 68 ticks and leaves two STX on the line. They are taken
        // together after the loop.
        for (int i = 0; i < 66 + prompts; ++i) {
            a.feed(kDLE);
            a.tick();
        }
        QCOMPARE(a.out(), QByteArray(prompts, Ctl::STX));
        for (int i = 0; i < repeats; ++i) {
            a.feed(kSI);
            a.tick();
            QCOMPARE(a.out(), frame);
        }
        a.feed(kSI);
        a.tick();
        QCOMPARE(a.out(), QByteArray(3, Ctl::SI) + "\r\nERROR: IMPOSSIBLE_SEND_FRAME: COUNT_TRY=3");
        QVERIFY(!a.inTransfer());
    }

    void damagedFramesAreAskedForAgainElevenTimes()
    {
        Peer b(StatusTypes::Client);
        b.startReceiving(b.ts.path(QStringLiteral("in")), 0);
        // The data holds SI and "ERROR": inside a frame they are file bytes, not a report.
        const QByteArray bad = damaged(QByteArray("ERROR\x0F", 6) + pattern(100), FileBegin);
        // Eleven damaged frames are each answered with SI, and the twelfth ends the transfer with
        // a report and no SI.
        for (int i = 0; i < 11; ++i) {
            b.feed(bad);
            b.tick();
            QCOMPARE(b.out(), kSI);
        }
        b.feed(bad);
        b.tick();
        QCOMPARE(b.out(), QByteArray("\r\nERROR: BAD_FRAMES>10"));
        QVERIFY(!b.inTransfer());
    }

    void chunksThatBeginNoFrameAreLimited()
    {
        Peer b(StatusTypes::Client);
        b.startReceiving(b.ts.path(QStringLiteral("in")), 0);
        // Only the first stray chunk is answered with SI. The ten after it are counted in silence
        // and the twelfth chunk in all ends the transfer, so a noisy line does not draw a repeat
        // request for every piece of noise.
        b.feed("garbage");
        b.tick();
        QCOMPARE(b.out(), kSI);
        // Further chunks with no way back into a frame are only counted.
        for (int i = 0; i < 10; ++i) {
            b.feed("more garbage");
            b.tick();
            QCOMPARE(b.out(), QByteArray());
            QVERIFY(b.inTransfer());
        }
        b.feed("still garbage");
        b.tick();
        QCOMPARE(b.out(), QByteArray("\r\nERROR: BAD_BEGINNING_FRAMES>10"));
        QVERIFY(!b.inTransfer());
    }

    void etxSohLeadsBackIntoTheFrames()
    {
        Peer b(StatusTypes::Client);
        const QString target = b.ts.path(QStringLiteral("in"));
        b.startReceiving(target, 300);
        const QByteArray data = pattern(300);
        const QByteArray first = frameOf(data.left(255), FileBegin);
        b.feed("noise");
        b.tick();
        QCOMPARE(b.out(), kSI);
        // Found behind ETX SOH, but it began badly: asked for once more.
        b.feed(QByteArray("tail of something\x03", 18) + first);
        b.tick();
        QCOMPARE(b.out(), kSI);
        b.feed(first);
        b.tick();
        QCOMPARE(b.out(), kACK);
        QCOMPARE(b.st().proto.BadFrames, quint8(0));
        // The remaining 300 - 255 = 45 bytes. The last frame is answered with "OK" straight after
        // the ACK, which tells the sender that the file is closed and not just the frame accepted.
        b.feed(frameOf(data.mid(255), FileEnd));
        b.tick();
        QCOMPARE(b.out(), kACK + "OK");
        QCOMPARE(b.ts.readFile(QStringLiteral("in")), data);
    }

    // STX asks for the verdict on the sender's frame. It is ACK again only when that frame was
    // written; otherwise an ACK would count a frame that never arrived as delivered.
    void stxIsAcknowledgedOnlyAfterAWrittenFrame_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("answered");
        QTest::addColumn<QByteArray>("answerToStx");
        const QByteArray data = pattern(300);
        QTest::newRow("no frame yet") << QByteArray() << QByteArray() << kSI;
        QTest::newRow("frame written, ACK lost") << frameOf(data.left(255), FileBegin) << kACK << kACK;
        QTest::newRow("damaged frame, repeat asked") << damaged(data.left(255), FileBegin) << kSI << kSI;
    }
    void stxIsAcknowledgedOnlyAfterAWrittenFrame()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, answered);
        QFETCH(QByteArray, answerToStx);
        Peer b(StatusTypes::Client);
        b.startReceiving(b.ts.path(QStringLiteral("in")), 300);
        if (!before.isEmpty()) {
            b.feed(before);
            b.tick();
        }
        QCOMPARE(b.out(), answered);
        // Several prompts can pile up before the receiver reads them. Three STX in one chunk must
        // bring a single answer, or the sender would take the surplus ones as verdicts on later
        // frames.
        b.feed(QByteArray(3, Ctl::STX));
        b.tick();
        QCOMPARE(b.out(), answerToStx);
        QVERIFY(b.inTransfer());
    }

    // A single-frame file cut short on the line: the sender's first STX completes the frame as
    // garbage (SI), its second asks for it again instead of confirming it; the repeat then arrives whole.
    void stxAfterARepeatRequestDoesNotDeliverTheFile()
    {
        Peer b(StatusTypes::Client);
        const QString target = b.ts.path(QStringLiteral("in"));
        b.startReceiving(target, 255);
        const QByteArray data = pattern(255);
        const QByteArray frame = frameOf(data, FileWhole);
        // The whole frame has 3 + 255 + 4 + 1 = 263 bytes and 262 arrive, so the receiver still
        // waits for one more. The end byte has slipped into the place of the last digit, and the
        // STX fed next fills the place of the end byte: the frame is then complete, but wrong.
        b.feed(frame.left(100) + frame.mid(101));  // one byte lost
        b.tick();
        QCOMPARE(b.out(), QByteArray());
        b.feed(kSTX);
        b.tick();
        QCOMPARE(b.out(), kSI);
        b.feed(kSTX);
        b.tick();
        QCOMPARE(b.out(), kSI);
        // Had the second STX been answered with ACK, the sender would have counted the file as
        // delivered while the receiver has none.
        QVERIFY(!QFileInfo::exists(target));
        b.feed(frame);
        b.tick();
        QCOMPARE(b.out(), kACK + "OK");
        QCOMPARE(b.ts.readFile(QStringLiteral("in")), data);
    }

    void stxAfterARepeatRequestAsksAgain()
    {
        Peer b(StatusTypes::Client);
        const QString target = b.ts.path(QStringLiteral("in"));
        b.startReceiving(target, 510);
        const QByteArray data = pattern(510);
        b.feed(frameOf(data.left(255), FileBegin));
        b.tick();
        QCOMPARE(b.out(), kACK);
        const QByteArray last = frameOf(data.mid(255), FileEnd);
        b.feed(damaged(data.mid(255), FileEnd));
        b.tick();
        QCOMPARE(b.out(), kSI);
        // The last frame written was the first one, the last verdict was SI. Answering by the
        // written frame would repeat its ACK, and the sender would take that for the damaged
        // second frame and drop the last 255 bytes.
        b.feed(kSTX);
        b.tick();
        QCOMPARE(b.out(), kSI);
        b.feed(last);
        b.tick();
        QCOMPARE(b.out(), kACK + "OK");
        QCOMPARE(b.ts.readFile(QStringLiteral("in")), data);
    }

    // The last frame lost whole: the receiver idles with DLE, answers the sender's STX with the
    // ACK of the frame before, and idles on. That ACK is no verdict on the last frame: only the
    // receiver's close (leaving data mode) delivers the file; otherwise the last frame goes again.
    void lostLastFrameIsSentAgain_data()
    {
        QTest::addColumn<bool>("calling");
        QTest::addColumn<bool>("prompted");        // the ACK came in answer to STX
        QTest::addColumn<QByteArray>("afterAck");  // what the receiver writes next ("" silence)
        QTest::addColumn<bool>("repeated");
        QTest::newRow("server: ACK to STX, then DLE") << false << true << kDLE << true;
        QTest::newRow("server: ACK to STX, then silence") << false << true << QByteArray() << true;
        QTest::newRow("server: ACK to STX, then its close") << false << true << QByteArray("OK") << false;
        QTest::newRow("server: ACK, then DLE") << false << false << kDLE << true;
        QTest::newRow("server: ACK, then SI") << false << false << kSI << true;
        QTest::newRow("server: ACK, then silence") << false << false << QByteArray() << false;
        QTest::newRow("client: ACK to STX, then DLE") << true << true << kDLE << true;
        QTest::newRow("client: ACK to STX, then its close") << true << true << QByteArray("OK\r\nCOMMAND:") << false;
    }
    void lostLastFrameIsSentAgain()
    {
        QFETCH(bool, calling);
        QFETCH(bool, prompted);
        QFETCH(QByteArray, afterAck);
        QFETCH(bool, repeated);
        Peer a(calling ? StatusTypes::Client : StatusTypes::Server);
        a.st().rodi().setExtCourel(&a.ts.messenger);
        a.st().proto.AutoExchange = false;
        a.ts.writeFile(QStringLiteral("out/f"), pattern(300));
        QVERIFY(a.startSending(a.ts.path(QStringLiteral("out/f")), TransferState::SingleFile, calling));
        a.out();
        a.feed(kACK);
        a.tick();
        const QByteArray last = a.out();  // lost on the line
        QCOMPARE(last, frameOf(pattern(300).mid(255), FileEnd));
        if (prompted) {
            QByteArray w;
            for (int i = 0; i < 80 && w.isEmpty(); ++i) {
                a.feed(kDLE);
                a.tick();
                w = a.out();
            }
            QCOMPARE(w, kSTX);
        }
        a.feed(kACK);
        a.tick();
        QCOMPARE(a.out(), QByteArray());
        if (!afterAck.isEmpty())
            a.feed(afterAck);
        QByteArray w;
        for (int i = 0; i < 12 && a.inTransfer() && w.isEmpty(); ++i) {
            a.tick();
            w = a.out();
        }
        if (!repeated) {
            QVERIFY(!a.inTransfer());
            QVERIFY(a.st().Transfer.Direction == TransferState::NoDirection);
            return;
        }
        QCOMPARE(w, last);
        QVERIFY(a.inTransfer());
        // The repeat arrives: the receiver's verdict and close deliver the file.
        a.feed(calling ? QByteArray("\x06OK\r\nCOMMAND:") : QByteArray("\x06OK"));
        a.tick();
        QVERIFY(!a.inTransfer());
        QVERIFY(a.st().Transfer.Direction == TransferState::NoDirection);
        for (const auto& e : a.ts.messenger.events)
            QVERIFY2(e.number != 20, qPrintable(e.descrEn));
    }

    // The receiver's half: its ACK to the STX keeps it in data mode, and the repeated last frame
    // is stored.
    void receiverTakesTheRepeatOfALostLastFrame()
    {
        Peer b(StatusTypes::Client);
        const QString target = b.ts.path(QStringLiteral("in"));
        b.startReceiving(target, 300);
        const QByteArray data = pattern(300);
        b.feed(frameOf(data.left(255), FileBegin));
        b.tick();
        QCOMPARE(b.out(), kACK);
        for (int i = 0; i < 67; ++i)
            b.tick();
        QCOMPARE(b.out(), QByteArray(67, Ctl::DLE));
        b.feed(kSTX);
        b.tick();
        QCOMPARE(b.out(), kACK);
        b.tick();
        QCOMPARE(b.out(), kDLE);  // still waiting: the sender must not count the file delivered
        QVERIFY(!QFileInfo::exists(target));
        b.feed(frameOf(data.mid(255), FileEnd));
        b.tick();
        QCOMPARE(b.out(), kACK + "OK");
        QCOMPARE(b.ts.readFile(QStringLiteral("in")), data);
    }

    // A repeated frame gets the whole wait before the sender prompts for it.
    void repeatedFrameWaitsAnew()
    {
        Peer a(StatusTypes::Client);
        a.ts.writeFile(QStringLiteral("f"), pattern(40));
        QVERIFY(a.startSending(a.ts.path(QStringLiteral("f")), TransferState::SingleFile));
        const QByteArray frame = a.out();
        // Stops one tick short of the first prompt. If the repeat did not restart the wait, an STX
        // would follow almost at once; instead the loop below needs the full 67 ticks again.
        for (int i = 0; i < 66; ++i) {
            a.feed(kDLE);
            a.tick();
        }
        QCOMPARE(a.out(), QByteArray());
        a.feed(kSI);
        a.tick();
        QCOMPARE(a.out(), frame);
        QByteArray prompts;
        int tick = 0;
        while (prompts.isEmpty() && tick < 100) {
            a.feed(kDLE);
            a.tick();
            prompts = a.out();
            ++tick;
        }
        QCOMPARE(prompts, kSTX);
        QCOMPARE(tick, 67);
    }

    // -- ends that the peer brings about -------------------------------------------------------

    void senderInterruptedByEsc()
    {
        Peer a(StatusTypes::Server);
        a.ts.writeFile(QStringLiteral("f"), pattern(1000));
        QVERIFY(a.startSending(a.ts.path(QStringLiteral("f")), TransferState::SingleFile));
        a.out();
        // The ESC comes behind a poll in the same chunk, so the sender has to look past the first
        // control byte. As a server it returns to its prompt after the error line; a client would
        // write no prompt.
        a.feed(kDLE + kESC);
        a.tick();
        QCOMPARE(a.out(), QByteArray("\r\nERROR: INTERRUPTED\r\nCOMMAND:"));
        QVERIFY(!a.inTransfer());
    }

    void senderLeavesOnPeerText_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QString>("shown");
        // A prompt means that the receiver has already left the transfer, so the sender says SI
        // and shows nothing. An error report is left unanswered but shown in the terminal, without
        // its leading line end and with one added behind it.
        QTest::newRow("receiver back at its prompt") << QByteArray("\r\nCOMMAND:") << QByteArray(kSI) << "";
        QTest::newRow("receiver's error report")
            << QByteArray("\r\nERROR: BAD_FRAMES>10") << QByteArray() << "ERROR: BAD_FRAMES>10\r\n";
    }

    void senderLeavesOnPeerText()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QByteArray, written);
        QFETCH(QString, shown);
        Peer a(StatusTypes::Client);
        a.ts.terminal->visible = true;
        a.ts.writeFile(QStringLiteral("f"), pattern(600));
        QVERIFY(a.startSending(a.ts.path(QStringLiteral("f")), TransferState::SingleFile));
        a.out();
        a.feed(chunk);
        a.tick();
        QCOMPARE(a.out(), written);
        QVERIFY(!a.inTransfer());
        QCOMPARE(a.ts.terminal->text(), shown);
    }

    // A control byte damaged on the line is no word of the receiver: the sender waits on, takes
    // the acknowledgement that follows, and only a silence of ten seconds ends the wait.
    void damagedControlByteIsWaitedOut_data()
    {
        QTest::addColumn<QByteArray>("noise");
        // Each sample is a DLE (0x10) with one bit changed: 0x18 differs by 0x08, "0" is 0x30 and
        // differs by 0x20, and the two bytes 0x50 and 0x90 differ by 0x40 and 0x80.
        QTest::newRow("DLE with a bit flipped") << QByteArray("\x18");
        QTest::newRow("printable") << QByteArray("0");
        QTest::newRow("two bytes") << QByteArray("P\x90");
    }
    void damagedControlByteIsWaitedOut()
    {
        QFETCH(QByteArray, noise);
        for (const bool acknowledged : {true, false}) {
            Peer a(StatusTypes::Server);
            a.ts.writeFile(QStringLiteral("f"), pattern(100));
            QVERIFY(a.startSending(a.ts.path(QStringLiteral("f")), TransferState::SingleFile));
            a.out();
            a.feed(noise);
            a.tick();
            QCOMPARE(a.out(), QByteArray());
            QVERIFY(a.inTransfer());
            if (acknowledged) {
                a.feed(kACK + "OK");
                a.tick();
                QVERIFY(!a.inTransfer());
                QCOMPARE(a.session->ReceiveProgress, ReceiveProgress::LastFileSent);
                QCOMPARE(a.out(), QByteArray("\r\nCOMMAND:"));
                continue;
            }
            // One tick read the noise, 99 more pass here and the next one ends the wait: tick 101,
            // the same as with no answer at all. Noise therefore does not put off the end.
            for (int i = 0; i < 99; ++i)
                a.tick();
            QVERIFY(a.inTransfer());
            a.tick();
            QCOMPARE(a.out(), kSI + "\r\nERROR: CONFIRM_TIMEOUT\r\nCOMMAND:");
            QVERIFY(!a.inTransfer());
        }
    }

    // An ACK byte inside the peer's text (a server in command mode echoing what it got, an ACK
    // of an earlier file among it) is no acknowledgement: the file is not counted as sent.
    void ackInsideThePeersTextConfirmsNothing_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::newRow("echo and unknown command")
            << QByteArray("FILE=c0.bin|SIZE=0\rUNKNOUN_COMMAND>\x10\x10\x06OKFILE=C0.BIN|SIZE=0\r\nCOMMAND:");
        QTest::newRow("line end before it") << QByteArray("\r\n\x06");
        // A peer that took the call for one with sequenced frames asks for frame 0.
        QTest::newRow("answers of sequenced frames") << Seq::answer(Ctl::ACK, 0) + Seq::answer(Ctl::SI, 0);
    }
    void ackInsideThePeersTextConfirmsNothing()
    {
        QFETCH(QByteArray, chunk);
        Peer a(StatusTypes::Client);
        a.st().proto.AutoExchange = false;
        // An empty file is a single frame, so one ACK wrongly taken as an answer would complete
        // the whole file at once.
        a.ts.writeFile(QStringLiteral("out/c0.bin"), QByteArray());
        const QString path = a.ts.path(QStringLiteral("out/c0.bin"));
        QVERIFY(a.startSending(path, TransferState::SeriesOfFiles, true));
        a.out();
        a.feed(chunk);
        a.tick();
        QVERIFY(!a.st().CurrentFrame.Confirmed);
        for (int i = 0; i < 120 && a.inTransfer(); ++i)
            a.tick();
        QVERIFY(!a.inTransfer());
        // A file counted as sent would leave a trace in the list, in the session's progress or in
        // the OutBox. None of the three may have changed, so the file can still be offered again.
        QVERIFY(!HoldsEntry(a.st().proto.SentList));
        QCOMPARE(a.session->SendProgress, SendProgress::Idle);
        QVERIFY(QFileInfo::exists(path));
    }

    void receiverLeavesQuietlyOnPeerText_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QString>("shown");  // Terminal window text afterwards
        QTest::newRow("sender interrupted") << QByteArray("\r\nERROR: INTERRUPTED") << "\r\nINTERRUPTED";
        QTest::newRow("peer back at its prompt") << QByteArray("\r\nCOMMAND:") << "";
        QTest::newRow("sending server gave up") << QByteArray("\x0F\r\nERROR: CONFIRM_TIMEOUT\r\nCOMMAND:") << "";
        QTest::newRow("sending client gave up, report shown")
            << QByteArray("\x0F\r\nERROR: CONFIRM_TIMEOUT\r\nA\x08"
                          "B\r\nEND")
            << "\r\nBAD_BEGINNING_FRAME\x0F\r\nERROR: CONFIRM_TIMEOUT\r\nB\r\nEND\r\n";
    }

    void receiverLeavesQuietlyOnPeerText()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QString, shown);
        Peer b(StatusTypes::Client);
        b.ts.terminal->visible = true;
        b.st().proto.AutoExchange = false;  // the prompt read behind the words takes no step here
        b.startReceiving(b.ts.path(QStringLiteral("in")), 0);
        b.feed(chunk);
        b.tick();
        QCOMPARE(b.out(), QByteArray());  // no repeat request, no error line of its own
        QVERIFY(!b.inTransfer());
        QCOMPARE(b.ts.terminal->text(), shown);
    }

    // -- between ticks -------------------------------------------------------------------------

    void frameIsProcessedOnceWhenItsLastByteArrives_data()
    {
        QTest::addColumn<QList<int>>("cuts");  // where the frame is cut into pieces
        QTest::addColumn<int>("tickAfter");    // a tick after this many pieces; -1 none
        // The frame has 3 + 200 + 4 + 1 = 208 bytes, and the cuts are offsets into it: 205 splits
        // the four digits in two, 207 leaves only the end byte for the second piece, and 1, 2, 3
        // hand over the header byte by byte.
        QTest::newRow("whole") << QList<int>{} << -1;
        QTest::newRow("two halves") << QList<int>{100} << -1;
        QTest::newRow("inside the digits") << QList<int>{3 + 200 + 2} << -1;
        QTest::newRow("the end byte alone") << QList<int>{3 + 200 + 4} << -1;
        QTest::newRow("length and type alone") << QList<int>{1, 2, 3} << -1;
        QTest::newRow("a tick reads the first part") << QList<int>{50, 150} << 1;
        QTest::newRow("a tick reads all but the end byte") << QList<int>{3 + 200 + 4} << 1;
    }
    void frameIsProcessedOnceWhenItsLastByteArrives()
    {
        QFETCH(QList<int>, cuts);
        QFETCH(int, tickAfter);
        Peer b(StatusTypes::Client);
        b.startReceiving(b.ts.path(QStringLiteral("in")), 0);
        const QByteArray frame = frameOf(pattern(200), FileBegin);
        QList<int> ends = cuts;
        ends << frame.size();
        int from = 0;
        for (int i = 0; i < ends.size(); ++i) {
            b.serial().feed(frame.mid(from, ends[i] - from));  // with the data event
            from = ends[i];
            const bool last = i == ends.size() - 1;
            // Only the piece holding the last byte may bring the ACK, and it does so without a
            // tick. A tick in between reads the part that is there and writes nothing, not even a
            // DLE, since bytes have arrived.
            QCOMPARE(b.out(), last ? kACK : QByteArray());
            if (i + 1 == tickAfter) {
                b.tick();
                QCOMPARE(b.out(), QByteArray());
            }
        }
        // The tick finds the line quiet: a DLE, and the frame is not taken a second time.
        b.tick();
        QCOMPARE(b.out(), kDLE);
        // One interval means that the accepted frame set the wait back to zero and just this one
        // quiet tick has been counted since.
        QCOMPARE(b.st().CurrentFrame.ConfirmWait, b.st().FrameTimerInterval);
        QVERIFY(b.inTransfer());
    }

    void senderAnswersBetweenTicksAndCountsPollsOnTicks()
    {
        Peer a(StatusTypes::Client);
        const QByteArray data = pattern(600);
        a.ts.writeFile(QStringLiteral("f"), data);
        QVERIFY(a.startSending(a.ts.path(QStringLiteral("f")), TransferState::SingleFile));
        QCOMPARE(a.out(), frameOf(data.left(255), FileBegin));
        // The 600 bytes go out as 255, 255 and 90. The poll in front of the ACK must not hide it,
        // and the second frame follows at once without waiting for the tick.
        a.serial().feed(kDLE + kACK);
        const QByteArray second = frameOf(data.mid(255, 255), FileData);
        QCOMPARE(a.out(), second);
        a.serial().feed(kSI);
        QCOMPARE(a.out(), second);
        // Polls alone wait for the tick, which counts them: the first STX at 6.7 s as ever.
        QMap<int, QByteArray> written;
        // The wait is measured in ticks and not in polls received, so a DLE that raises the data
        // event changes nothing until the tick. The count starts from the repeat above, which puts
        // the first STX at tick 67 again.
        for (int tick = 1; tick <= 67; ++tick) {
            a.serial().feed(kDLE);
            QCOMPARE(a.out(), QByteArray());
            a.tick();
            if (const QByteArray w = a.out(); !w.isEmpty())
                written[tick * 100] = w;
        }
        QCOMPARE(written.keys(), QList<int>{6700});
        QCOMPARE(written[6700], kSTX);
        a.serial().feed(kACK);
        QCOMPARE(a.out(), frameOf(data.mid(510), FileEnd));
    }

    void receiverLeavesDamagedFramesToTheTick()
    {
        Peer b(StatusTypes::Client);
        b.startReceiving(b.ts.path(QStringLiteral("in")), 0);
        b.serial().feed(damaged(pattern(100), FileBegin));
        QCOMPARE(b.out(), QByteArray());
        b.tick();
        QCOMPARE(b.out(), kSI);
        QCOMPARE(b.st().proto.BadFrames, quint8(1));
        b.serial().feed(frameOf(pattern(100), FileBegin));
        QCOMPARE(b.out(), kACK);
        // An accepted frame clears the count, so the limit on damaged frames applies to frames
        // damaged in a row and not to the whole file.
        QCOMPARE(b.st().proto.BadFrames, quint8(0));
    }

    // -- end of a file -------------------------------------------------------------------------

    void linesAfterTheLastFrameReachTheLineLayer()
    {
        Peer b(StatusTypes::Client);
        b.startReceiving(b.ts.path(QStringLiteral("in")), 5);
        // The text comes in the same chunk as the file's last frame and must not be lost. The line
        // ends before it are dropped; the rest is passed on, including WORLD, which has no line
        // end yet.
        b.feed(frameOf("Hello", FileWhole) + "\r\n\r\nHELLO\r\nWORLD");
        b.tick();
        QCOMPARE(b.out(), kACK + "OK");
        QCOMPARE(b.session->Status, qint32(StatusTypes::CommandMode));
        // Handed over after the return to command mode, which empties the buffer.
        QCOMPARE(b.st().proto.InputBuffer, QStringLiteral("HELLO\r\nWORLD"));
        QCOMPARE(b.ts.readFile(QStringLiteral("in")), QByteArray("Hello"));
    }

    // The receiver's close ("OK", and a receiving server's prompt) belongs to the finished
    // file however it is cut into chunks; the sender goes on only once it is all there.
    void fileCloseIsCollectedBeforeGoingOn_data()
    {
        QTest::addColumn<bool>("calling");
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<int>("idleTicks");  // silent ticks after the chunks until it goes on
        QTest::addColumn<QString>("left");   // what the command layer is left with
        using L = QList<QByteArray>;
        // A sending server waits for "OK" alone, because a calling client has no prompt; a sending
        // client waits for the server's prompt as well. If the close stays unfinished, ten silent
        // ticks end the wait: a server drops the lone "O", while a client leaves "OK" to the
        // command layer. Text that cannot be part of a close, such as XY, is passed on at once.
        QTest::newRow("server, whole") << false << L{"\x06OK"} << 0 << "";
        QTest::newRow("server, OK alone") << false << L{"\x06", "OK"} << 0 << "";
        QTest::newRow("server, OK split") << false << L{"\x06O", "K"} << 0 << "";
        QTest::newRow("server, no more comes") << false << L{"\x06O"} << 10 << "";
        QTest::newRow("server, something else") << false << L{"\x06", "XY"} << 0 << "XY";
        QTest::newRow("client, whole") << true << L{"\x06OK\r\nCOMMAND:"} << 0 << "";
        QTest::newRow("client, prompt split") << true << L{"\x06OK\r\nCOM", "MAND:"} << 0 << "";
        QTest::newRow("client, byte by byte") << true << L{"\x06", "O", "K", "\r", "\n", "COMMAND:"} << 0 << "";
        QTest::newRow("client, prompt not yet there") << true << L{"\x06OK"} << 10 << "OK";
    }

    void fileCloseIsCollectedBeforeGoingOn()
    {
        QFETCH(bool, calling);
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(int, idleTicks);
        QFETCH(QString, left);
        Peer a(calling ? StatusTypes::Client : StatusTypes::Server);
        a.st().proto.AutoExchange = !calling;  // the calling side reads the prompt but takes no step
        a.ts.writeFile(QStringLiteral("out/f"), pattern(20));
        const QString path = a.ts.path(QStringLiteral("out/f"));
        QVERIFY(a.startSending(path, TransferState::SeriesOfFiles, calling));
        a.out();
        for (qsizetype i = 0; i < chunks.size(); ++i) {
            a.feed(chunks[i]);
            a.tick();
            // While chunks are still to come, or silence has to run out, the transfer must be open
            // and write nothing. Otherwise the rest of the close would land in the command layer,
            // as a reply to the next step.
            if (i + 1 < chunks.size() || idleTicks > 0) {
                QVERIFY2(a.inTransfer(), "went on before the close was complete");
                QCOMPARE(a.out(), QByteArray());
            }
        }
        for (int i = 1; i <= idleTicks; ++i) {
            QCOMPARE(a.inTransfer(), true);
            a.tick();
        }
        // No further file to offer here, so the series ends in command mode.
        QVERIFY(!a.inTransfer());
        QVERIFY(a.st().proto.FileEndRemnant.isEmpty());
        if (calling) {
            QCOMPARE(a.session->SendProgress, SendProgress::Delivered);
            QCOMPARE(a.out(), QByteArray());
            // Read as replies: the prompt is taken, an unfinished rest waits for more.
            QCOMPARE(a.st().proto.InputBuffer, left);
        } else {
            QCOMPARE(a.out(), QByteArray("OK\r\nCOMMAND:"));
            QCOMPARE(a.session->ReceiveProgress, ReceiveProgress::SeriesSent);
            QCOMPARE(a.st().proto.InputBuffer, left);
        }
    }

    // A server serving a series, with the caller's close cut in every way: each offer after
    // the first is answered clean and every file of the series is sent and put away.
    void seriesGoesOnWhateverTheCloseIsCutInto_data()
    {
        QTest::addColumn<QList<QByteArray>>("close");
        using L = QList<QByteArray>;
        QTest::newRow("in one chunk") << L{"\x06OK"};
        QTest::newRow("OK after the ACK") << L{"\x06", "OK"};
        QTest::newRow("OK split") << L{"\x06O", "K"};
    }

    void seriesGoesOnWhateverTheCloseIsCutInto()
    {
        QFETCH(QList<QByteArray>, close);
        ServerCall c;
        c.logon();
        // From here on bytes arrive as on a line: the port event picks the reader.
        const auto deliver = [&](const QByteArray& bytes) {
            c.t.serial->feed(bytes);
            c.t.clock->advance(c.st().FrameTimerInterval);
        };
        const QString outbox = c.userFolder() + QStringLiteral("/OutBox/");
        const QStringList names{QStringLiteral("a.txt"), QStringLiteral("b.bin"), QStringLiteral("c.txt")};
        QMap<QString, QByteArray> sent;
        for (qsizetype i = 0; i < names.size(); ++i)
            c.put(outbox + names[i], pattern(int(100 + 200 * i)));
        deliver("GETALLFILES\r");
        // "GETALLFILES" and its carriage return are 12 characters, which the server echoes before
        // the offer.
        QByteArray offer = c.out().mid(12);  // after the echo
        for (int file = 0; file < names.size(); ++file) {
            const qsizetype at = offer.indexOf("FILE=");
            QVERIFY2(at >= 0 && offer.endsWith(':'), offer.constData());
            const QString name = QString::fromLatin1(offer.mid(at + 5, offer.indexOf('|', at) - at - 5));
            deliver("\r");  // the caller accepts
            QCOMPARE(c.status(), qint32(StatusTypes::DataMode));
            // Each output is unpacked from a fresh Frame, so it must hold one whole frame from its
            // first byte. The last frame is not acknowledged inside the loop: the ACK is the first
            // byte of the close that follows.
            for (QByteArray wire = c.out();; wire = c.out()) {
                QByteArray rest;
                const Frame frame = UnPackFrame(Frame{}, wire, rest, 0);
                QVERIFY(frame.Complete && frame.Error.isEmpty());
                sent[name] += frame.Bytes;
                if (frame.FrameType == FileEnd || frame.FrameType == FileWhole)
                    break;
                deliver(kACK);
            }
            for (const QByteArray& piece : close)
                deliver(piece);
            // The answer to a close is "OK" followed by the next offer, which the next round of
            // the loop takes apart. After the third file only the prompt follows.
            offer = c.out();
            QVERIFY2(offer.startsWith("OK"), offer.constData());
        }
        QCOMPARE(offer, QByteArray("OK\r\nCOMMAND:"));
        QCOMPARE(c.status(), qint32(StatusTypes::CommandMode));
        for (qsizetype i = 0; i < names.size(); ++i)
            QCOMPARE(sent.value(names[i]), pattern(int(100 + 200 * i)));
        QCOMPARE(entries(outbox), QStringList());
        // The listing comes back sorted by name, so it can be compared with the list in
        // alphabetical order.
        QCOMPARE(entries(c.userFolder() + QStringLiteral("/Sent/") + c.sessionId()), names);
    }

    // The same with sequenced frames: the final ACK, its copy and "OK", cut into up to three
    // reads at any bytes, with or without a tick between them. A copy that had not arrived
    // when the final ACK was read once made its bytes the answer to the next offer.
    void sequencedSeriesGoesOnWhateverTheCloseIsCutInto_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<bool>("tickBetween");
        const int closeSize = 2 * Seq::AnswerSize + 2;
        for (const bool tick : {false, true})
            for (int first = 1; first < closeSize; ++first)
                for (int second = first; second < closeSize; ++second)
                    QTest::addRow("%d|%d|%d%s", first, second - first, closeSize - second, tick ? ", ticks" : "")
                        << first << second << tick;
    }

    void sequencedSeriesGoesOnWhateverTheCloseIsCutInto()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(bool, tickBetween);
        ServerCall c;
        c.logon();
        const auto tick = [&] { c.t.clock->advance(c.st().FrameTimerInterval); };
        const auto deliver = [&](const QByteArray& bytes) {
            c.t.serial->feed(bytes);
            tick();
        };
        deliver("NELKEXT 1 CRC32 WINDOW=16 FRAME=4096 RESUME\r");
        c.out();
        const QString outbox = c.userFolder() + QStringLiteral("/OutBox/");
        const QStringList names{QStringLiteral("a.bin"), QStringLiteral("b.bin"), QStringLiteral("c.bin")};
        for (qsizetype i = 0; i < names.size(); ++i)
            c.put(outbox + names[i], pattern(int(1000 + 20 * i)));
        deliver("GETALLFILES\r");
        QByteArray offer = c.out();
        QMap<QString, QByteArray> sent;
        for (int file = 0; file < names.size(); ++file) {
            const qsizetype at = offer.indexOf("FILE=");
            QVERIFY2(at >= 0 && offer.endsWith(':'), offer.constData());
            const QString name = QString::fromLatin1(offer.mid(at + 5, offer.indexOf('|', at) - at - 5));
            deliver("\r");  // the caller accepts
            QCOMPARE(c.status(), qint32(StatusTypes::DataMode));
            quint16 frames = 0;
            for (bool last = false; !last;) {
                const QByteArray wire = c.out();
                for (qsizetype pos = 0; pos < wire.size();) {
                    const Seq::Scan s = Seq::scanFrame(wire, pos, Ext::MaxFrameSize);
                    QCOMPARE(s.what, Seq::Scan::Good);
                    sent[name] += s.frame.data;
                    last = s.frame.type == Seq::Last;
                    pos += s.length;
                    ++frames;
                }
                if (!last)
                    deliver(Seq::answer(Ctl::ACK, frames));
            }
            const QByteArray close = Seq::answer(Ctl::ACK, frames) + Seq::answer(Ctl::ACK, frames) + "OK";
            for (const QByteArray& piece : {close.left(first), close.mid(first, second - first), close.mid(second)}) {
                if (piece.isEmpty())
                    continue;
                c.t.serial->feed(piece);
                if (tickBetween)
                    tick();
            }
            tick();
            offer = c.out();
            QVERIFY2(offer.startsWith("OK\r\n"), offer.toHex().constData());
        }
        QCOMPARE(offer, QByteArray("OK\r\nCOMMAND:"));
        for (qsizetype i = 0; i < names.size(); ++i)
            QCOMPARE(sent.value(names[i]), pattern(int(1000 + 20 * i)));
        QCOMPARE(entries(outbox), QStringList());
        QCOMPARE(entries(c.userFolder() + QStringLiteral("/Sent/") + c.sessionId()), names);
    }

    // The receiver's close comes more than a second late, after the next offer went out: it is
    // taken as the close it is, not as the answer to that offer.
    void lateCloseIsNoAnswerToTheNextOffer()
    {
        ServerCall c;
        c.logon();
        const auto deliver = [&](const QByteArray& bytes) {
            c.t.serial->feed(bytes);
            c.t.clock->advance(c.st().FrameTimerInterval);
        };
        const QString outbox = c.userFolder() + QStringLiteral("/OutBox/");
        c.put(outbox + QStringLiteral("a.txt"), pattern(100));
        c.put(outbox + QStringLiteral("b.txt"), pattern(50));
        deliver("GETALLFILES\r");
        c.out();
        deliver("\r");
        QVERIFY(c.out().endsWith('\x03'));
        deliver(kACK);
        for (int i = 0; i < 12; ++i)
            c.t.clock->advance(c.st().FrameTimerInterval);
        QVERIFY(c.out().contains("FILE=b.txt"));
        QCOMPARE(c.status(), qint32(StatusTypes::WaitConfirmationSend));
        deliver("OK");
        QCOMPARE(c.status(), qint32(StatusTypes::WaitConfirmationSend));
        QCOMPARE(c.out(), QByteArray());
        deliver(kESC);  // the caller refuses b.txt: it stays
        QCOMPARE(c.status(), qint32(StatusTypes::CommandMode));
        QCOMPARE(entries(outbox), QStringList{QStringLiteral("b.txt")});
    }

    // -- whole files between two stations -----------------------------------------------------

    void filesArriveByteIdentical_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("types");  // frame types as sent: first, middle count, last
        QTest::newRow("empty") << 0 << QByteArray("4");
        QTest::newRow("1 byte") << 1 << QByteArray("3");
        QTest::newRow("255 bytes") << 255 << QByteArray("3");
        QTest::newRow("256 bytes") << 256 << QByteArray("02");
        QTest::newRow("510 bytes") << 510 << QByteArray("02");
        // 100000 bytes fill 392 frames of 255 and leave 40 bytes, 393 frames in all: one first,
        // 391 in the middle and one last. At 510 bytes the second frame is full and already the
        // last, with no empty one behind it.
        QTest::newRow("100000 bytes") << 100000 << QByteArray("0") + QByteArray(391, '1') + "2";
    }

    void filesArriveByteIdentical()
    {
        QFETCH(int, size);
        QFETCH(QByteArray, types);
        Peer a(StatusTypes::Server);
        Peer b(StatusTypes::Client);
        const QByteArray data = pattern(size);
        a.ts.writeFile(QStringLiteral("OutBox/data.bin"), data);
        QDir().mkpath(b.ts.path(QStringLiteral("InBox")));
        b.startReceiving(b.ts.path(QStringLiteral("InBox/data.bin")), size);
        QVERIFY(a.startSending(a.ts.path(QStringLiteral("OutBox/data.bin")), TransferState::SingleFile));

        QByteArray sent;
        QByteArray toB = a.out();
        // A round carries one frame over and its answer back, so the largest file needs about 393
        // rounds; the bound of 2000 only stops a transfer that hangs.
        for (int round = 0; round < 2000 && (a.inTransfer() || b.inTransfer()); ++round) {
            // The third byte of a frame is its type, noted here as a digit. A repeated frame would
            // add a digit, so the comparison with the expected types also shows that nothing was
            // sent twice.
            if (toB.startsWith(Ctl::SOH))
                sent.append(char('0' + toB.at(2)));
            b.feed(toB);
            b.tick();
            a.feed(b.out());
            a.tick();
            toB = a.out();
        }
        QVERIFY(!a.inTransfer());
        QVERIFY(!b.inTransfer());
        QCOMPARE(sent, types);
        QCOMPARE(toB, QByteArray("\r\nCOMMAND:"));
        QCOMPARE(b.ts.readFile(QStringLiteral("InBox/data.bin")), data);
        QCOMPARE(entries(b.ts.path(QStringLiteral("InBox"))), QStringList{QStringLiteral("data.bin")});
    }

    // -- a failed receive ------------------------------------------------------------------------

    void failedReceiveKeepsTheOldFile_data()
    {
        QTest::addColumn<QByteArray>("afterFirstFrame");  // empty: the line goes silent
        QTest::addColumn<bool>("hangUp");
        // In all rows 255 of the 600 announced bytes have been accepted when the receive fails, so
        // there is unfinished content that must not take the place of the old file.
        QTest::newRow("sender gives up") << QByteArray("\x0F\r\nERROR: CONFIRM_TIMEOUT") << false;
        QTest::newRow("a second beginning") << frameOf("again", FileBegin) << false;
        QTest::newRow("silence") << QByteArray() << false;
        QTest::newRow("carrier lost") << QByteArray() << true;
    }

    void failedReceiveKeepsTheOldFile()
    {
        QFETCH(QByteArray, afterFirstFrame);
        QFETCH(bool, hangUp);
        Peer b(StatusTypes::Client);
        b.ts.writeFile(QStringLiteral("InBox/report.txt"), "old content");
        b.startReceiving(b.ts.path(QStringLiteral("InBox/report.txt")), 600);
        b.feed(frameOf(pattern(255), FileBegin));
        b.tick();
        QCOMPARE(b.out(), kACK);
        if (hangUp) {
            // The hang-up row closes the transfer file directly instead of dropping the carrier,
            // so it checks what closing leaves behind. The other rows let the engine end the
            // transfer, with 110 ticks allowed for a silence that ends at the 101st.
            b.st().fileStreams().CloseTransferFile();
        } else {
            b.feed(afterFirstFrame);
            for (int i = 0; i < 110 && b.inTransfer(); ++i)
                b.tick();
            QVERIFY(!b.inTransfer());
        }
        QCOMPARE(b.st().Transfer.FileNumber, qint16(0));
        QCOMPARE(b.ts.readFile(QStringLiteral("InBox/report.txt")), QByteArray("old content"));
        // The folder must hold the old file and nothing else: neither the received part under
        // another name nor a second copy.
        QCOMPARE(entries(b.ts.path(QStringLiteral("InBox"))), QStringList{QStringLiteral("report.txt")});
    }
};

// Runs on a core application without a display. The moc output is included below because the class
// with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
