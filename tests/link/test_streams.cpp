#include "automation/RodiZudedi.h"
#include "link/FileStreams.h"
#include "link/Frame.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "support/TestStation.h"

#include <QDir>
#include <QTest>

#include <algorithm>

#include <memory>

using namespace nelk;
using namespace nelk::test;

namespace {

// A calling side in command mode with a fake line; it writes no prompt of its own.
struct Side {
    // The session object is shared with the station, so a status change made by the streams shows
    // up in session->Status. It starts in CommandMode so that a switch to DataMode can be told
    // from no switch at all.
    Side()
    {
        st().link.LinkMode = StatusTypes::Client;
        session = std::make_shared<Connection>(st());
        session->SessionMode = StatusTypes::Client;
        session->Status = StatusTypes::CommandMode;
        st().LinkSession = session;
        ts.serial->setPortOpen(true);
        ts.serial->setCarrier(true, false);
    }
    Station& st() { return *ts.station; }
    FileStreams& streams() { return st().fileStreams(); }
    // Reading also empties the buffer: a second call returns just what was written since the
    // first.
    QByteArray out() { return ts.serial->takeWritten(); }

    // Prepares the state but opens nothing; the target is first touched by a frame that begins a
    // file. An announced size of 0 means that the size is unknown.
    void receiveInto(const QString& path, qint32 announced)
    {
        st().Transfer.Direction = TransferState::Receiving;
        st().Transfer.FilePath = path;
        st().Transfer.FileSize = announced;
    }
    // The frame as the engine leaves it for WriteFrame: parsed from the wire.
    quint8 write(const QByteArray& data, quint8 type)
    {
        QByteArray rest;
        st().CurrentFrame = UnPackFrame(Frame{}, PackFrame(data, type).Bytes, rest, 0);
        // WriteFrame answers 1 when the frame was stored and more are expected, 2 when the file is
        // complete, and 0 on failure.
        return streams().WriteFrame();
    }

    // Declared before session and so destroyed after it, because the Connection is built on the
    // station in here.
    TestStation ts;
    std::shared_ptr<Connection> session;
};

// Hidden files are listed too, so a temporary file left beside the target is noticed even if its
// name starts with a dot.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

class TestStreams : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answersToAnAnnouncement_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("DLE") << QStringLiteral("\x10") << true;
        QTest::newRow("empty line") << QString() << true;
        QTest::newRow("ok, any case") << QStringLiteral("ok") << true;
        QTest::newRow("NULLSTRING") << QStringLiteral("NullString") << true;
        QTest::newRow("ESC line") << QStringLiteral("STOP") << false;
        // One DLE accepts and two refuse, just as "ok" accepts and "OK PLEASE" refuses: the reply
        // has to match as a whole, not by its beginning.
        QTest::newRow("two DLE") << QStringLiteral("\x10\x10") << false;
        QTest::newRow("other text") << QStringLiteral("OK PLEASE") << false;
    }

    void answersToAnAnnouncement()
    {
        QFETCH(QString, reply);
        QFETCH(bool, accepted);
        Side s;
        s.ts.writeFile(QStringLiteral("f"), "abc");
        s.st().Transfer.Direction = TransferState::Sending;
        s.st().Transfer.FilePath = s.ts.path(QStringLiteral("f"));
        QCOMPARE(s.streams().OpenSendStream(reply), accepted);
        // A nonzero FileNumber marks an open file. A refused offer must leave it 0 and keep the
        // session in command mode.
        QCOMPARE(s.st().Transfer.FileNumber != 0, accepted);
        QCOMPARE(s.session->Status, qint32(accepted ? StatusTypes::DataMode : StatusTypes::CommandMode));
    }

    void missingFileIsNotOpened()
    {
        Side s;
        s.st().Transfer.Direction = TransferState::Sending;
        s.st().Transfer.FilePath = s.ts.path(QStringLiteral("gone"));
        // The peer agrees here, so the missing file is the sole reason for the failure.
        QVERIFY(!s.streams().OpenSendStream(QStringLiteral("OK")));
        QCOMPARE(s.session->Status, qint32(StatusTypes::CommandMode));
        // ReadData takes the frame type by reference and may change it. With no open file it
        // returns 0 and puts an error text on the line instead of a frame.
        quint8 type = FileBegin;
        QCOMPARE(s.streams().ReadData(type), quint8(0));
        QCOMPARE(s.out(), QByteArray("\r\nERROR_READ_DATA: (52) Bad file name or number"));
    }

    void repeatOffersThePreviousFileOfASeries()
    {
        Side s;
        s.ts.writeFile(QStringLiteral("one"), "first file");
        s.ts.writeFile(QStringLiteral("two"), "second file");
        TransferState& t = s.st().Transfer;
        t.Direction = TransferState::Sending;
        t.FilePath = s.ts.path(QStringLiteral("one"));
        s.st().proto.MoreFiles = TransferState::SeriesOfFiles;
        QVERIFY(s.streams().OpenSendStream(QString()));
        quint8 type = FileBegin;
        QCOMPARE(s.streams().ReadData(type), TransferState::SeriesFileSent);
        // The copy kept for a repeat has its percentage back at 0 although the file has been sent
        // in full, so a repeated transfer counts from the start.
        QCOMPARE(s.st().SavedTransfer.Percent, quint8(0));
        // Discards the frame of the first sending; the final comparison then covers the repeated
        // one alone.
        s.out();
        // The next file of the series is offered; the peer wants the first one again.
        t.FilePath = s.ts.path(QStringLiteral("two"));
        // The first slot is empty while "two" is on offer. Repeat has to put "two" back there,
        // ahead of "three", or that file would be lost from the series.
        s.st().proto.GiveList = QStringList{QString(), s.ts.path(QStringLiteral("three"))};
        QVERIFY(s.streams().OpenSendStream(QStringLiteral("Repeat")));
        QCOMPARE(t.FilePath, s.ts.path(QStringLiteral("one")));
        QCOMPARE(t.Phase, TransferState::BeforeFirstFrame);
        QCOMPARE(s.st().proto.GiveList,
                 QStringList({s.ts.path(QStringLiteral("two")), s.ts.path(QStringLiteral("three"))}));
        // Set afresh because the earlier ReadData call may have changed it.
        type = FileBegin;
        QCOMPARE(s.streams().ReadData(type), TransferState::SeriesFileSent);
        QCOMPARE(s.out(), PackFrame("first file", FileWhole).Bytes);
    }

    void sendingPercentage()
    {
        Side s;
        // 510 bytes make two frames of 255: after the first, 255 * 100 / 510 gives 50 percent,
        // after the second 100.
        s.ts.writeFile(QStringLiteral("f"), QByteArray(510, 'x'));
        s.st().Transfer.Direction = TransferState::Sending;
        s.st().Transfer.FilePath = s.ts.path(QStringLiteral("f"));
        s.st().proto.MoreFiles = TransferState::SingleFile;
        QVERIFY(s.streams().OpenSendStream(QString()));
        quint8 type = FileBegin;
        QCOMPARE(s.streams().ReadData(type), TransferState::MoreFrames);
        QCOMPARE(type, quint8(FileBegin));
        QCOMPARE(s.st().Transfer.Percent, quint8(50));
        // The caller asks for a middle frame, but ReadData reaches the end of the file and turns
        // the type into FileEnd.
        type = FileData;
        QCOMPARE(s.streams().ReadData(type), TransferState::LastFileSent);
        QCOMPARE(type, quint8(FileEnd));
        QCOMPARE(s.st().Transfer.Percent, quint8(100));
        QCOMPARE(s.st().Transfer.FileNumber, qint16(0));
    }

    void receivingPercentage_data()
    {
        QTest::addColumn<qint32>("announced");
        QTest::addColumn<int>("afterFirst");
        QTest::newRow("as announced") << 510 << 50;
        QTest::newRow("no size announced") << 0 << 0;
    }

    void receivingPercentage()
    {
        QFETCH(qint32, announced);
        QFETCH(int, afterFirst);
        Side s;
        s.receiveInto(s.ts.path(QStringLiteral("in")), announced);
        QCOMPARE(s.write(QByteArray(255, 'a'), FileBegin), quint8(1));
        QCOMPARE(s.st().Transfer.Percent, quint8(afterFirst));
        // More data than announced is no error: the file is completed with every byte received.
        QCOMPARE(s.write(QByteArray(255, 'b'), FileEnd), quint8(2));
        QCOMPARE(s.st().Transfer.Percent, quint8(announced ? 100 : 0));
        QCOMPARE(s.ts.readFile(QStringLiteral("in")), QByteArray(255, 'a') + QByteArray(255, 'b'));
    }

    // A copy of a frame that the line duplicated as a piece of its own is written twice by a
    // classic receiver; the announced size refuses it, at the frame that goes past it.
    void longerThanAnnouncedIsRefused_data()
    {
        QTest::addColumn<qint32>("announced");
        QTest::addColumn<int>("failingFrame");
        QTest::newRow("a frame written twice") << 255 << 2;
        QTest::newRow("five times as long") << 100 << 1;
        QTest::newRow("one byte more") << 509 << 2;
    }

    void longerThanAnnouncedIsRefused()
    {
        QFETCH(qint32, announced);
        QFETCH(int, failingFrame);
        Side s;
        s.st().rodi().setExtCourel(&s.ts.messenger);
        s.ts.writeFile(QStringLiteral("InBox/a.txt"), "old");
        s.receiveInto(s.ts.path(QStringLiteral("InBox/a.txt")), announced);
        s.st().Transfer.FileName = QStringLiteral("a.txt");
        const quint8 first = s.write(QByteArray(255, 'a'), FileBegin);
        QCOMPARE(first, quint8(failingFrame == 1 ? 0 : 1));
        if (failingFrame == 2)
            QCOMPARE(s.write(QByteArray(255, 'a'), FileEnd), quint8(0));
        const qint64 wouldBe = 255 * failingFrame;
        QCOMPARE(s.out(), QStringLiteral("\r\nERROR: ERROR_CLOSE_STREAM: LONGER THAN ANNOUNCED (%1 OF %2 BYTES)")
                              .arg(wouldBe)
                              .arg(announced)
                              .toLatin1());
        QCOMPARE(s.ts.readFile(QStringLiteral("InBox/a.txt")), QByteArray("old"));
        QCOMPARE(entries(s.ts.path(QStringLiteral("InBox"))), QStringList{QStringLiteral("a.txt")});
        const QString cause =
            QStringLiteral("ERROR_CLOSE_STREAM: LONGER THAN ANNOUNCED (%1 OF %2 BYTES)").arg(wouldBe).arg(announced);
        QVERIFY(std::any_of(s.ts.messenger.events.begin(), s.ts.messenger.events.end(), [&](const auto& e) {
            return e.type == StatusTypes::Error && e.number == 21
                   && e.descrEn == QStringLiteral("FILE NOT RECEIVED: a.txt: ") + cause;
        }));
    }

    void receivedFileReplacesTheOldOne()
    {
        Side s;
        s.ts.writeFile(QStringLiteral("InBox/a.txt"), "old");
        s.receiveInto(s.ts.path(QStringLiteral("InBox/a.txt")), 3);
        QCOMPARE(s.write("new", FileWhole), quint8(2));
        QCOMPARE(s.st().Transfer.Direction, TransferState::NoDirection);
        QCOMPARE(s.st().SavedTransfer.FilePath, s.ts.path(QStringLiteral("InBox/a.txt")));
        QCOMPARE(s.ts.readFile(QStringLiteral("InBox/a.txt")), QByteArray("new"));
        // Needed again, since completing the first file reset the direction. The empty frame must
        // cut the existing file down to nothing, not leave "new" in place.
        s.receiveInto(s.ts.path(QStringLiteral("InBox/a.txt")), 0);
        QCOMPARE(s.write(QByteArray(), FileEmpty), quint8(2));
        QCOMPARE(s.ts.readFile(QStringLiteral("InBox/a.txt")), QByteArray());
        QCOMPARE(entries(s.ts.path(QStringLiteral("InBox"))), QStringList{QStringLiteral("a.txt")});
    }

    // Frames carry no sequence numbers: a frame lost whole on the line leaves the file short,
    // and only the announced size tells. Such a file is a failed transfer.
    void fileShorterThanAnnouncedFails_data()
    {
        QTest::addColumn<qint32>("announced");
        QTest::addColumn<QList<int>>("frames");  // data bytes of each frame as received
        // Three frames of 255 bytes make 765; with the middle one lost, 510 arrive. The next row
        // gets 2 bytes of 3, the last one 0 of 5.
        QTest::newRow("middle frame lost") << 765 << QList<int>{255, 255};
        QTest::newRow("one byte short, one frame") << 3 << QList<int>{2};
        QTest::newRow("empty frame for a sized file") << 5 << QList<int>{};
    }

    void fileShorterThanAnnouncedFails()
    {
        QFETCH(qint32, announced);
        QFETCH(QList<int>, frames);
        Side s;
        s.ts.writeFile(QStringLiteral("InBox/a.txt"), "old contents");
        s.receiveInto(s.ts.path(QStringLiteral("InBox/a.txt")), announced);
        qint64 received = 0;
        for (qsizetype i = 0; i < frames.size(); ++i) {
            const bool last = i + 1 == frames.size();
            // The single frame is tested for first: otherwise it would count as FileBegin and the
            // file would never be closed.
            const quint8 type = frames.size() == 1 ? FileWhole : i == 0 ? FileBegin : last ? FileEnd : FileData;
            const quint8 result = s.write(QByteArray(frames[i], char('a' + i)), type);
            // A shortage can be judged only when the file ends, so the earlier frames still
            // succeed.
            QCOMPARE(result, quint8(last ? 0 : 1));
            received += frames[i];
        }
        // The loop did not run for this row, so the one frame without data is written here.
        if (frames.isEmpty())
            QCOMPARE(s.write(QByteArray(), FileEmpty), quint8(0));
        QCOMPARE(s.out(), QStringLiteral("\r\nERROR: ERROR_CLOSE_STREAM: SHORTER THAN ANNOUNCED (%1 OF %2 BYTES)")
                              .arg(received)
                              .arg(announced)
                              .toLatin1());
        QCOMPARE(s.st().Transfer.FileNumber, qint16(0));
        // The failed transfer must neither damage the previous file nor leave the bytes it
        // received under another name in the folder.
        QCOMPARE(s.ts.readFile(QStringLiteral("InBox/a.txt")), QByteArray("old contents"));
        QCOMPARE(entries(s.ts.path(QStringLiteral("InBox"))), QStringList{QStringLiteral("a.txt")});
        // The link is back in command mode, ready for the next command.
        QCOMPARE(s.session->Status, qint32(StatusTypes::CommandMode));
    }

    void writeFrameFailures_data()
    {
        QTest::addColumn<QString>("target");    // relative to the program folder
        QTest::addColumn<QList<int>>("types");  // frames written in order; the last one fails
        QTest::addColumn<QString>("error");
        QTest::newRow("end without a beginning")
            << "InBox/f" << QList<int>{FileEnd} << "CLOSE_STREAM: UNEXPECTED_END_FILE";
        QTest::newRow("a second beginning")
            << "InBox/f" << QList<int>{FileBegin, FileBegin} << "ERROR_OPEN_STREAM: UNEXPECTED_BEGINNING_FILE";
        QTest::newRow("middle without a beginning")
            << "InBox/f" << QList<int>{FileData} << "ERROR_WRITE_DATA: (52)Bad file name or number";
        QTest::newRow("folder removed") << "Gone/f" << QList<int>{FileBegin} << "ERROR_OPEN_STREAM: PATH NOT FOUND";
        QTest::newRow("empty file, folder removed")
            << "Gone/f" << QList<int>{FileEmpty} << "ERROR_OPEN_STREAM: PATH NOT FOUND";
        QTest::newRow("target is a folder")
            << "InBox" << QList<int>{FileWhole} << "ERROR_OPEN_STREAM: PATH/FILE ACCESS ERROR";
        QTest::newRow("no file name") << "" << QList<int>{FileWhole} << "ERROR_OPEN_STREAM: BAD FILE NAME";
    }

    void writeFrameFailures()
    {
        QFETCH(QString, target);
        QFETCH(QList<int>, types);
        QFETCH(QString, error);
        Side s;
        // Only InBox is created. Gone stays absent, which is what makes the rows for the removed
        // folder fail.
        QDir().mkpath(s.ts.path(QStringLiteral("InBox")));
        // With no announced size, the check for short files cannot be the cause of a failure.
        s.receiveInto(target.isEmpty() ? QString() : s.ts.path(target), 0);
        for (qsizetype i = 0; i + 1 < types.size(); ++i)
            QCOMPARE(s.write("data", quint8(types[i])), quint8(1));
        QCOMPARE(s.write("data", quint8(types.last())), quint8(0));
        QCOMPARE(s.out(), ("\r\nERROR: " + error).toLatin1());
        // A failed frame is cleared and the file closed, so nothing carries over to the next
        // transfer.
        QCOMPARE(s.st().CurrentFrame.Bytes, QByteArray());
        QCOMPARE(s.st().Transfer.FileNumber, qint16(0));
        // Holds for the second beginning too, where the first frame had already opened a file: its
        // partial data must be gone.
        QCOMPARE(entries(s.ts.path(QStringLiteral("InBox"))), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestStreams)
#include "test_streams.moc"
