#include "link/Frame.h"

#include <QTest>

using namespace nelk;

namespace {

// Two digits make one byte, so 41 gives A. The checksum digits of a frame are text themselves and
// appear here as character codes: 30303836 is the text 0086.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// The longest frame a one-byte length allows. Its checksum is 255 + 1 + 255 * 255 = 65281, which
// is FF01 and still fits the four digits.
QByteArray ff255Frame()
{
    return QByteArray("\x01\xff\x01", 3) + QByteArray(255, '\xff') + QByteArray("FF01\x03");
}

// Feeds the chunks one after the other, each continuing the record, as the engine does.
Frame feed(const QList<QByteArray>& chunks, QByteArray& remainder)
{
    Frame f;
    for (const QByteArray& chunk : chunks) {
        // The start index counts within the chunk, so it is 0 each time; the place within the
        // frame is carried in f.
        f = UnPackFrame(f, chunk, remainder, 0);
        // The loop has to stop here, because UnPackFrame goes on reading when it is given a record
        // that already holds an error.
        if (!f.Error.isEmpty())
            break;
    }
    return f;
}

}  // namespace

class TestFrames : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pack_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<int>("sum");
        QTest::newRow("two bytes, middle chunk") << QByteArray("AB") << 1 << hex("01020141423030383603") << 134;
        QTest::newRow("empty file") << QByteArray() << 4 << hex("0100043030303403") << 4;
        QTest::newRow("type 4 drops any data") << QByteArray("xyz") << 4 << hex("0100043030303403") << 4;
        QTest::newRow("whole file Hello") << QByteArray("Hello") << 3 << hex("01050348656c6c6f3031464303") << 508;
        QTest::newRow("255 x FF") << QByteArray(255, '\xff') << 1 << ff255Frame() << 65281;
        QTest::newRow("no data, type 0") << QByteArray() << 0 << hex("0100003030303003") << 0;
        QTest::newRow("control bytes pass unescaped") << QByteArray("\x01\x03\x02", 3) << 2
                                                      << hex("01030201030230303042"
                                                             "03")
                                                      << 3 + 2 + 6;
    }

    void pack()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, type);
        QFETCH(QByteArray, wire);
        QFETCH(int, sum);
        const Frame f = PackFrame(data, quint8(type));
        QCOMPARE(f.Bytes, wire);
        // Eight bytes surround the data: 01, length, type, four digits and 03. Length is what was
        // really packed, so it is 0 for type 4 even when data was passed in.
        QCOMPARE(f.Bytes.size(), f.Length + 8);
        QCOMPARE(f.CheckSum, sum);
        QCOMPARE(int(f.FrameType), type);
        QVERIFY(f.Error.isEmpty());
        QVERIFY(!f.Confirmed && !f.Complete && f.CountTry == 0 && f.ConfirmWait == 0 && f.Position == 0);
    }

    // 256 does not fit the length byte. The failed frame still carries one zero byte, so a caller
    // has to look at Error; Bytes is not empty.
    void packTooLongFails()
    {
        const Frame f = PackFrame(QByteArray(256, 'x'), FileData);
        QCOMPARE(f.Error, QStringLiteral("(6)OVERFLOW"));
        QCOMPARE(f.Bytes, QByteArray(1, '\0'));
    }

    void unpack_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("remainder");
        QTest::addColumn<int>("position");

        const QByteArray ab = hex("01020141423030383603");
        const QByteArray hello = hex("01050348656c6c6f3031464303");
        QTest::newRow("two bytes") << QList<QByteArray>{ab} << "" << true << QByteArray("AB") << QByteArray() << 10;
        QTest::newRow("Hello") << QList<QByteArray>{hello} << "" << true << QByteArray("Hello") << QByteArray() << 13;
        QTest::newRow("255 x FF") << QList<QByteArray>{ff255Frame()} << "" << true << QByteArray(255, '\xff')
                                  << QByteArray() << 263;
        QTest::newRow("lower-case digits") << QList<QByteArray>{hex("010503") + "Hello01fc\x03"} << "" << true
                                           << QByteArray("Hello") << QByteArray() << 13;
        QTest::newRow("bytes after the end go to the remainder")
            << QList<QByteArray>{ab + "\r\nOK\x01"} << "" << true << QByteArray("AB") << QByteArray("\r\nOK\x01") << 10;
        QTest::newRow("split digits 2+2") << QList<QByteArray>{hex("0102014142") + "00", "86\x03"} << "" << true
                                          << QByteArray("AB") << QByteArray() << 10;
        QTest::newRow("digits, then end byte alone") << QList<QByteArray>{hex("0102014142") + "0086", "\x03"} << ""
                                                     << true << QByteArray("AB") << QByteArray() << 10;
        QTest::newRow("not yet complete")
            << QList<QByteArray>{hex("01020141")} << "" << false << QByteArray("A") << QByteArray() << 4;

        QTest::newRow("type 4 complete at its type byte") << QList<QByteArray>{hex("0100043030303403") + "tail"} << ""
                                                          << true << QByteArray() << QByteArray("0004\x03tail") << 2;
        QTest::newRow("type 4 with bad checksum and end unnoticed")
            << QList<QByteArray>{hex("01000499999999ff")} << "" << true << QByteArray() << hex("99999999ff") << 2;

        QTest::newRow("wait signal, one STX")
            << QList<QByteArray>{QByteArray("\x02")} << "WAIT_ERROR" << false << QByteArray() << QByteArray() << 0;
        QTest::newRow("wait signal, several STX") << QList<QByteArray>{QByteArray("\x02\x02\x02")} << "WAIT_ERROR"
                                                  << false << QByteArray() << QByteArray() << 0;
        QTest::newRow("STX then text") << QList<QByteArray>{QByteArray("\x02\x41")} << "BAD_BEGINNING_FRAME" << false
                                       << QByteArray() << QByteArray() << 0;
        QTest::newRow("text instead of a frame") << QList<QByteArray>{QByteArray("ERROR: X")} << "BAD_BEGINNING_FRAME"
                                                 << false << QByteArray() << QByteArray() << 0;
        QTest::newRow("wrong checksum") << QList<QByteArray>{hex("0102014142") + "0087\x03"} << "BAD_CHECKSUMM_FRAME"
                                        << true << QByteArray("AB") << QByteArray() << 9;
        QTest::newRow("checksum wins over end byte")
            << QList<QByteArray>{hex("0102014142") + "0087\x04"} << "BAD_CHECKSUMM_FRAME" << true << QByteArray("AB")
            << QByteArray() << 9;
        QTest::newRow("wrong end byte") << QList<QByteArray>{hex("0102014142") + "0086\x04"} << "BAD_END_FRAME" << true
                                        << QByteArray("AB") << QByteArray() << 9;
        QTest::newRow("digits not hexadecimal")
            << QList<QByteArray>{hex("0102014142") + "00G6\x03"} << "BAD_BEGINNING_FRAME" << true << QByteArray("AB")
            << QByteArray() << 9;
        QTest::newRow("nothing after a failure is consumed")
            << QList<QByteArray>{hex("0102014142") + "0086\x04" + "more"} << "BAD_END_FRAME" << true << QByteArray("AB")
            << QByteArray() << 9;
    }

    void unpack()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QString, error);
        QFETCH(bool, complete);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, remainder);
        QFETCH(int, position);
        QByteArray rest;
        const Frame f = feed(chunks, rest);
        QCOMPARE(f.Error, error);
        QCOMPARE(f.Complete, complete);
        QCOMPARE(f.Bytes, data);
        QCOMPARE(rest, remainder);
        QCOMPARE(int(f.Position), position);
    }

    // A valid frame is accepted however it is cut: split once at every position, and byte by byte.
    void splitAnywhere_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("two bytes") << hex("01020141423030383603") << QByteArray("AB");
        QTest::newRow("Hello") << hex("01050348656c6c6f3031464303") << QByteArray("Hello");
        QTest::newRow("empty data, type 2") << PackFrame({}, FileEnd).Bytes << QByteArray();
        QTest::newRow("255 x FF") << ff255Frame() << QByteArray(255, '\xff');
    }

    void splitAnywhere()
    {
        QFETCH(QByteArray, wire);
        QFETCH(QByteArray, data);
        const QByteArray tail("\r\nCOMMAND:");
        // The cut runs from 1 to size - 1, so neither piece of the frame is empty: 9 cuts for the
        // 10 bytes of AB. The tail must come back whole wherever the cut falls.
        for (int cut = 1; cut < wire.size(); ++cut) {
            QByteArray rest;
            const Frame f = feed({wire.left(cut), wire.mid(cut) + tail}, rest);
            QVERIFY2(f.Error.isEmpty(), qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(f.Error)));
            QVERIFY(f.Complete);
            QCOMPARE(f.Bytes, data);
            QCOMPARE(rest, tail);
        }
        QList<QByteArray> bytes;
        for (char b : wire)
            bytes << QByteArray(1, b);
        QByteArray rest;
        const Frame f = feed(bytes, rest);
        QVERIFY(f.Error.isEmpty());
        QVERIFY(f.Complete);
        QCOMPARE(f.Bytes, data);
        // Index 2 of the wire is the type byte, so packing the data again with it must give the
        // sum that was collected one byte at a time.
        QCOMPARE(f.CheckSum, PackFrame(data, wire.at(2)).CheckSum);
    }

    void startIndexAndRecordRules()
    {
        // Parsing starts at the index given (the engine resynchronises on ETX SOH).
        QByteArray rest;
        const QByteArray junk = QByteArray("xx\x03", 3);
        Frame f = UnPackFrame(Frame{}, junk + hex("01020141423030383603"), rest, qint16(junk.size()));
        QVERIFY(f.Error.isEmpty());
        QCOMPARE(f.Bytes, QByteArray("AB"));

        // A failure stays in the record until it is cleared; parsing does not reset it.
        Frame bad;
        bad.Error = QStringLiteral("BAD_BEGINNING_FRAME");
        f = UnPackFrame(bad, hex("0102"), rest, 0);
        QCOMPARE(f.Error, QStringLiteral("BAD_BEGINNING_FRAME"));
        QCOMPARE(int(f.Position), 2);
        ClearFrame(f);
        QVERIFY(f.Error.isEmpty() && f.Bytes.isEmpty() && f.Digits.isEmpty() && f.Position == 0 && !f.Complete);
    }

    // The count is -1 for a list without elements, 0 for a single empty or blank element, and
    // otherwise the size. An empty element among several still counts.
    void arrayCount_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("grown");
        QTest::newRow("never sized") << QStringList{} << -1 << QStringList{""};
        QTest::newRow("one empty element") << QStringList{""} << 0 << QStringList{""};
        QTest::newRow("one blank element") << QStringList{"  "} << 0 << QStringList{""};
        QTest::newRow("one element") << QStringList{"a"} << 1 << QStringList{"a", ""};
        QTest::newRow("two, first empty") << QStringList{"", "b"} << 2 << QStringList{"", "b", ""};
    }

    void arrayCount()
    {
        QFETCH(QStringList, list);
        QFETCH(int, count);
        QFETCH(QStringList, grown);
        // The count is compared first because RedimArray changes the list. It appends an empty
        // element, but a single blank one is reused and emptied instead of getting a neighbour.
        QCOMPARE(int(ArrayCount(list)), count);
        RedimArray(list);
        QCOMPARE(list, grown);
        // For bytes the content does not matter: a single zero byte counts as 1, unlike a single
        // blank string.
        QCOMPARE(int(ArrayCount(QByteArray(1, '\0'))), 1);
        QCOMPARE(int(ArrayCount(QByteArray())), -1);
    }
};

QTEST_GUILESS_MAIN(TestFrames)
#include "test_frames.moc"
