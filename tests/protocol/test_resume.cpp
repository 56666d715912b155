// A file cut by a lost call goes on where the receiver's part of it ends, in calls that agreed
// on resume: the part kept under its hidden name, the offset the next offer is answered with,
// the joined file, the checks that throw a part away, its age limit, and calls that did not
// agree on it.
#include "ServerCall.h"

#include "automation/RodiZudedi.h"
#include "link/Extension.h"
#include "link/FileStreams.h"
#include "link/Frame.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Wire.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "protocol/ServerFiles.h"
#include "station/Startup.h"
#include "store/FileOps.h"
#include "store/PartialFiles.h"
#include "store/User.h"
#include "support/StationPair.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nelk;
using namespace nelk::test;

namespace {

QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray sample(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + i / 7) & 0xFF);
    return bytes;
}

QString partName(const QString& name, const QByteArray& file)
{
    return partials::fileName({name, file.size(), Ext::crc32(file)});
}

void setLinkSetting(Station& st, const QString& key, const QString& value)
{
    QVERIFY(st.settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Link"), key, value));
}

// The answering station of an upload: the caller logs on, proposes what the row says and
// announces a file; the test hands its frames to the writer as the engine would.
struct Upload : ServerCall {
    void call(const QByteArray& proposal, const QByteArray& header)
    {
        logon();
        if (!proposal.isEmpty())
            say(proposal + "\r");
        out();
        say(header + "\r");
    }
    quint8 frame(const QByteArray& data, quint8 type)
    {
        QByteArray rest;
        st().CurrentFrame = UnPackFrame(Frame{}, PackFrame(data, type).Bytes, rest, 0);
        return st().fileStreams().WriteFrame();
    }
    // Sends the bytes as a frame series of 255-byte frames.
    quint8 frames(const QByteArray& bytes)
    {
        quint8 result = 0;
        for (qsizetype at = 0; at == 0 || at < bytes.size(); at += 255) {
            const bool first = at == 0, last = at + 255 >= bytes.size();
            const quint8 type = first && last ? FileWhole : first ? FileBegin : last ? FileEnd : FileData;
            result = frame(bytes.mid(at, 255), type);
            if (result != (last ? 2 : 1))
                return result;
        }
        return result;
    }
    void cut()
    {
        t.serial->setCarrier(false, true);
        // The next call's session folder is named by another second.
        t.clock->advance(2000);
    }
    QString inbox() { return userFolder() + QStringLiteral("/InBox"); }
    QString session() { return inbox() + QLatin1Char('/') + sessionId(); }
};

const QByteArray kResumeProposal = "NELKEXT 1 CRC32 RESUME";
// The answering side's go-ahead behind its answer to a header it took.
const QByteArray kGoAhead(1, Ctl::DLE);

// Both modems pass bytes at 115200 bit/s on the manual clock, so a call can be cut at a point
// of its file, however fast the machine moves them.
void pace(StationPair& pair)
{
    for (PairStation* side : {&pair.server, &pair.client}) {
        QVERIFY(side->st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("VirtualModem"),
                                                   QStringLiteral("Speed"), QStringLiteral("115200")));
        side->st().portEvents().setEnabled(false);
        side->st().portEvents().setEnabled(true);
    }
    const auto* modem = dynamic_cast<const RoutedSerialControl&>(pair.server.st().serial()).virtualModem();
    QVERIFY(pair.client.st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Phonebook"),
                                                     QStringLiteral("100"),
                                                     QStringLiteral("127.0.0.1:%1").arg(modem->listenPort())));
}

QByteArray header(const QByteArray& file)
{
    return "FILE=a.txt|SIZE=" + QByteArray::number(file.size()) + "|CRC=" + Ext::crcText(Ext::crc32(file)).toLatin1();
}

}  // namespace

class TestResume : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void partialNames()
    {
        const partials::Part part{QStringLiteral("REPORT.2026.TXT"), 1234, 0x00AB12CDu};
        const QString name = partials::fileName(part);
        QCOMPARE(name, QStringLiteral(".REPORT.2026.TXT.1234.00AB12CD.part"));
        const std::optional<partials::Part> read = partials::parse(name);
        QVERIFY(read);
        QCOMPARE(read->name, part.name);
        QCOMPARE(read->size, part.size);
        QCOMPARE(read->crc, part.crc);
        for (const char* other :
             {".profile", ".A.12.00AB12CD.PART", ".A.12.00ab12cd.part", ".A.+12.00AB12CD.part", ".A.012.00AB12CD.part",
              ".A.12.AB12CD.part", "..12.00AB12CD.part", "A.12.00AB12CD.part"})
            QVERIFY2(!partials::isPartial(QString::fromLatin1(other)), other);
        // A name the file system could not hold gets no partial: the file is received the
        // classic way.
        QVERIFY(partials::fileName({QString(240, QLatin1Char('N')), 1234567890, 0}).isEmpty());
        // Counted in the bytes of the file system's encoding, not in characters.
        QVERIFY(partials::fileName({QString(120, QChar(0x0416)), 1, 0}).isEmpty());
        QVERIFY(!partials::fileName({QString(100, QChar(0x0416)), 1, 0}).isEmpty());
    }

    // A cut upload leaves its part under the hidden name, never under the final one; the next
    // call's header of the same file is answered with the part's length, and the rest joins it.
    void cutUploadGoesOnFromItsPart()
    {
        const QByteArray file = sample(1000);
        Upload first;
        first.call(kResumeProposal, header(file));
        QCOMPARE(first.frame(file.left(255), FileBegin), quint8(1));
        QCOMPARE(first.frame(file.mid(255, 255), FileData), quint8(1));
        const QString session = first.session();
        first.cut();
        QVERIFY(!first.st().LinkSession);
        const QString part = first.inbox() + QLatin1Char('/') + partName(QStringLiteral("A.TXT"), file);
        QCOMPARE(readAll(part), file.left(510));
        QVERIFY(!QFileInfo::exists(session + QStringLiteral("/A.TXT")));

        first.logon();
        first.say(kResumeProposal + "\r");
        first.out();
        first.say(header(file) + "\r");
        QCOMPARE(first.out(), header(file) + "\r\r\nRESUME=510:" + kGoAhead);
        QVERIFY(first.sawEvent(StatusTypes::Data, 4, QStringLiteral("RESUME: A.TXT AT 510 OF 1000")));
        QCOMPARE(first.st().Transfer.StartOffset, 510);
        QCOMPARE(first.frames(file.mid(510)), quint8(2));
        QCOMPARE(readAll(first.session() + QStringLiteral("/A.TXT")), file);
        QVERIFY(!QFileInfo::exists(part));
    }

    // The part is used only for the file it was cut from, and only in a call that agreed on
    // resume; a call that did not is answered and stored as ever.
    void partUsedOnlyForItsFile_data()
    {
        QTest::addColumn<QByteArray>("proposal");
        QTest::addColumn<QByteArray>("offered");  // the file the caller now offers
        QTest::addColumn<bool>("resumed");
        QTest::addColumn<bool>("partKept");  // after the new file arrived whole
        const QByteArray file = sample(700);
        QByteArray changed = file;
        changed[600] = char(changed[600] ^ 0x40);
        QTest::newRow("same file") << kResumeProposal << file << true << false;
        QTest::newRow("other size") << kResumeProposal << file.left(650) << false << false;
        QTest::newRow("other CRC") << kResumeProposal << changed << false << false;
        QTest::newRow("call without resume") << QByteArray("NELKEXT 1 CRC32") << file << false << true;
        QTest::newRow("classic call") << QByteArray() << file << false << true;
    }
    void partUsedOnlyForItsFile()
    {
        QFETCH(QByteArray, proposal);
        QFETCH(QByteArray, offered);
        QFETCH(bool, resumed);
        QFETCH(bool, partKept);
        const QByteArray file = sample(700);
        Upload u;
        const QString part = u.inbox() + QLatin1Char('/') + partName(QStringLiteral("A.TXT"), file);
        u.put(part, file.left(300));
        const QByteArray sent =
            proposal.isEmpty() ? "FILE=a.txt|SIZE=" + QByteArray::number(offered.size()) : header(offered);
        u.call(proposal, sent);
        const QByteArray answer = u.out();
        QCOMPARE(answer, (resumed ? sent + "\r\r\nRESUME=300:" : sent + "\r") + kGoAhead);
        QCOMPARE(u.frames(offered.mid(resumed ? 300 : 0)), quint8(2));
        QCOMPARE(readAll(u.session() + QStringLiteral("/A.TXT")), offered);
        // Grown in a part kept to its owner or written afresh, it ends with the mode of any new
        // file.
        QFile fresh(u.inbox() + QStringLiteral("/fresh"));
        QVERIFY(fresh.open(QIODevice::WriteOnly));
        fresh.close();
        QCOMPARE(QFileInfo(u.session() + QStringLiteral("/A.TXT")).permissions(), fresh.permissions());
        QVERIFY(fresh.remove());
        QCOMPARE(QFileInfo::exists(part), partKept);
        if (partKept)
            QCOMPARE(readAll(part), file.left(300));
        // What the new transfer grew in is gone with it; a call that agreed on resume keeps
        // the record of the stored file instead.
        const QString record = partials::fileName({QStringLiteral("A.TXT"), offered.size(), Ext::crc32(offered), true});
        QCOMPARE(filesIn(u.inbox()),
                 partKept ? QStringList{partName(QStringLiteral("A.TXT"), file)} : QStringList{record});
    }

    // A file stored whole leaves its record; the next offer of the same name, size and CRC is
    // a repeat (the sender missed the last ACK) and is answered as a resume at its end, and
    // nothing is stored twice. Anything else is received as ever.
    void repeatOfAStoredFileIsNotStoredTwice_data()
    {
        QTest::addColumn<QByteArray>("proposal");  // of the second call
        QTest::addColumn<bool>("changed");         // the second offer is another file of the name
        QTest::addColumn<int>("daysLater");
        QTest::addColumn<QByteArray>("extra");  // data the sender sends after the answer anyway
        QTest::addColumn<bool>("repeat");
        QTest::newRow("same file") << kResumeProposal << false << 0 << QByteArray() << true;
        QTest::newRow("same file, six days later") << kResumeProposal << false << 6 << QByteArray() << true;
        QTest::newRow("record expired") << kResumeProposal << false << 8 << QByteArray() << false;
        QTest::newRow("other CRC") << kResumeProposal << true << 0 << QByteArray() << false;
        QTest::newRow("call without resume") << QByteArray("NELKEXT 1 CRC32") << false << 0 << QByteArray() << false;
        QTest::newRow("bytes after the answer") << kResumeProposal << false << 0 << QByteArray("x") << true;
    }
    void repeatOfAStoredFileIsNotStoredTwice()
    {
        QFETCH(QByteArray, proposal);
        QFETCH(bool, changed);
        QFETCH(int, daysLater);
        QFETCH(QByteArray, extra);
        QFETCH(bool, repeat);
        const QByteArray file = sample(700);
        QByteArray second = file;
        if (changed)
            second[100] = char(second[100] ^ 0x01);
        Upload u;
        u.call(kResumeProposal, header(file));
        QCOMPARE(u.frames(file), quint8(2));
        const QString firstSession = u.session();
        const QString record = partials::fileName({QStringLiteral("A.TXT"), file.size(), Ext::crc32(file), true});
        QCOMPARE(filesIn(u.inbox()), QStringList{record});
        QVERIFY(partials::isPartial(record));
        u.cut();
        u.t.clock->advance(qint64(daysLater) * 86400 * 1000);

        u.call(proposal, header(second));
        const QByteArray answer = u.out();
        if (!repeat) {
            QCOMPARE(answer, header(second) + "\r" + kGoAhead);
            QCOMPARE(u.frames(second), quint8(2));
            QCOMPARE(readAll(u.session() + QStringLiteral("/A.TXT")), second);
            QVERIFY(!u.sawEvent(StatusTypes::Data, 5, QStringLiteral("ALREADY RECEIVED: A.TXT OF 700 BYTES")));
            return;
        }
        QCOMPARE(answer, header(file) + "\r\r\nRESUME=700:" + kGoAhead);
        QVERIFY(u.sawEvent(StatusTypes::Data, 5, QStringLiteral("ALREADY RECEIVED: A.TXT OF 700 BYTES")));
        if (!extra.isEmpty()) {
            // More than the file holds: refused, and the copy stored before is untouched.
            QCOMPARE(u.frame(extra, FileWhole), quint8(0));
            QVERIFY(u.out().contains("LONGER THAN ANNOUNCED (701 OF 700 BYTES)"));
        } else {
            QCOMPARE(u.frame(QByteArray(), FileWhole), quint8(2));
        }
        QCOMPARE(filesIn(u.session()), QStringList());
        QCOMPARE(readAll(firstSession + QStringLiteral("/A.TXT")), file);
        QCOMPARE(filesIn(u.inbox()), QStringList{record});
    }

    // Whoever can write into an InBox may plant a link where a part or a received file is
    // kept. Nothing is written through it: the entry is removed (with an event) and the file
    // received into a plain file of the station's own.
    void linksAreNeverWrittenThrough_data()
    {
        QTest::addColumn<QString>("kind");  // symlink, hardlink, fifo
        QTest::addColumn<bool>("atPart");   // at the part's name (else at the final name, classic)
        QTest::addColumn<QString>("why");
        QTest::newRow("symbolic link as the part") << "symlink" << true << "SYMBOLIC LINK";
        QTest::newRow("hard link as the part") << "hardlink" << true << "HARD LINK";
        QTest::newRow("fifo as the part") << "fifo" << true << "NOT A REGULAR FILE";
        QTest::newRow("dangling symbolic link as the part") << "dangling" << true << "SYMBOLIC LINK";
        QTest::newRow("symbolic link at the final name") << "symlink" << false << "SYMBOLIC LINK";
        QTest::newRow("hard link at the final name") << "hardlink" << false << "HARD LINK";
    }
    void linksAreNeverWrittenThrough()
    {
        QFETCH(QString, kind);
        QFETCH(bool, atPart);
        QFETCH(QString, why);
        const QByteArray file = sample(700);
        Upload u;
        QTemporaryDir outside;
        const QString victim = outside.path() + QStringLiteral("/victim");
        u.put(victim, "precious");
        u.logon();
        const QString planted = atPart ? u.inbox() + QLatin1Char('/') + partName(QStringLiteral("A.TXT"), file)
                                       : u.session() + QStringLiteral("/A.TXT");
        QDir().mkpath(QFileInfo(planted).absolutePath());
        const QByteArray at = QFile::encodeName(planted);
        if (kind == QLatin1String("symlink"))
            QVERIFY(::symlink(QFile::encodeName(victim).constData(), at.constData()) == 0);
        else if (kind == QLatin1String("dangling"))
            QVERIFY(::symlink(QFile::encodeName(outside.path() + QStringLiteral("/none")).constData(), at.constData())
                    == 0);
        else if (kind == QLatin1String("hardlink"))
            QVERIFY(::link(QFile::encodeName(victim).constData(), at.constData()) == 0);
        else
            QVERIFY(::mkfifo(at.constData(), 0600) == 0);
        if (atPart)
            u.say(kResumeProposal + "\r");
        u.out();
        u.say((atPart ? header(file) : "FILE=a.txt|SIZE=700") + "\r");
        // No part of the planted entry's length is offered for resume.
        QVERIFY(!u.out().contains("RESUME="));
        const quint8 written = u.frames(file);
        QVERIFY2(written == 2, u.out().toPercentEncoding().constData());
        QVERIFY(u.sawEvent(StatusTypes::Error, 23, QStringLiteral("UNSAFE FILE REMOVED: %1: %2").arg(planted, why)));
        QCOMPARE(readAll(victim), QByteArray("precious"));
        const QString stored = u.session() + QStringLiteral("/A.TXT");
        QCOMPARE(readAll(stored), file);
        QCOMPARE(fileops::unsafeEntry(stored), QString());
        QVERIFY(!QFileInfo(planted).isSymLink() || planted == stored);
        if (kind == QLatin1String("dangling"))
            QVERIFY(!QFileInfo::exists(outside.path() + QStringLiteral("/none")));
    }

    // The sender of a download goes on from the offset the answer names, with classic frames
    // when the call did not agree on sequenced ones; an offset outside the file, or a call
    // without resume, refuses the offer as any unknown answer does.
    void downloadStartsAtTheAnsweredOffset_data()
    {
        QTest::addColumn<QByteArray>("proposal");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("start");  // -1: refused
        QTest::newRow("within the file") << kResumeProposal << QByteArray("RESUME=300") << 300;
        QTest::newRow("any case") << kResumeProposal << QByteArray("resume=600") << 600;
        QTest::newRow("at the end") << kResumeProposal << QByteArray("RESUME=700") << 700;
        QTest::newRow("beyond the end") << kResumeProposal << QByteArray("RESUME=701") << -1;
        QTest::newRow("nothing kept") << kResumeProposal << QByteArray("RESUME=0") << -1;
        QTest::newRow("not a number") << kResumeProposal << QByteArray("RESUME=3x") << -1;
        QTest::newRow("call without resume") << QByteArray("NELKEXT 1 CRC32") << QByteArray("RESUME=300") << -1;
    }
    void downloadStartsAtTheAnsweredOffset()
    {
        QFETCH(QByteArray, proposal);
        QFETCH(QByteArray, reply);
        QFETCH(int, start);
        const QByteArray file = sample(700);
        ServerCall c;
        c.put(c.userFolder() + QStringLiteral("/OutBox/a.txt"), file);
        c.logon();
        c.say(proposal + "\r");
        c.say("GETFILE a.txt\r");
        QVERIFY(c.out().contains("\r\n" + header(file) + "|CHK="));
        c.say(reply + "\r");
        const QByteArray sent = c.out();
        if (start < 0) {
            QCOMPARE(sent, QByteArray("\r\nCOMMAND:"));
            return;
        }
        QByteArray rest;
        const Frame frame = UnPackFrame(Frame{}, sent, rest, 0);
        QVERIFY(frame.Complete && frame.Error.isEmpty());
        QCOMPARE(frame.Bytes, file.mid(start, 255));
        QCOMPARE(frame.FrameType, quint8(start + 255 >= file.size() ? FileWhole : FileBegin));
        QVERIFY(c.sawEvent(StatusTypes::Data, 4, QStringLiteral("RESUME: a.txt AT %1 OF 700").arg(start)));
    }

    // A part that does not give the file is thrown away: a CRC mismatch after the resume, a
    // part longer than the file it claims to be the start of.
    void partThatFailsIsRemoved()
    {
        const QByteArray file = sample(600);
        {
            Upload u;
            const QString part = u.inbox() + QLatin1Char('/') + partName(QStringLiteral("A.TXT"), file);
            QByteArray damaged = file.left(255);
            damaged[10] = char(damaged[10] ^ 1);
            u.put(part, damaged);
            u.call(kResumeProposal, header(file));
            QVERIFY(u.out().endsWith("RESUME=255:" + kGoAhead));
            QCOMPARE(u.frames(file.mid(255)), quint8(0));
            const QByteArray answer = u.out();
            QVERIFY(answer.contains("ERROR: ERROR_CLOSE_STREAM: CRC MISMATCH"));
            QVERIFY(!answer.contains('\x06'));
            QVERIFY(!QFileInfo::exists(part));
            QCOMPARE(filesIn(u.session()), QStringList());
        }
        {
            Upload u;
            const QString part = u.inbox() + QLatin1Char('/') + partName(QStringLiteral("A.TXT"), file);
            u.put(part, file + "x");
            u.call(kResumeProposal, header(file));
            QCOMPARE(u.out(), header(file) + "\r" + kGoAhead);
            QVERIFY(!QFileInfo::exists(part));
        }
    }

    // Parts older than [Link] PartialKeepDays go at start-up and whenever parts are looked
    // for; younger ones and every other file stay.
    void oldPartsRemoved_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("keptDays");
        QTest::newRow("default") << QString() << 7;
        QTest::newRow("two days") << QStringLiteral("2") << 2;
        QTest::newRow("not a number") << QStringLiteral("soon") << 7;
    }
    void oldPartsRemoved()
    {
        QFETCH(QString, setting);
        QFETCH(int, keptDays);
        Upload u;
        if (!setting.isEmpty())
            setLinkSetting(u.st(), QStringLiteral("PartialKeepDays"), setting);
        const QDateTime now = u.st().timers().now();
        const auto place = [&](const QString& name, double daysOld) {
            const QString path = u.inbox() + QLatin1Char('/') + name;
            u.put(path, "part");
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(now.addSecs(qint64(-daysOld * 86400)), QFileDevice::FileModificationTime));
        };
        const QString young = partName(QStringLiteral("YOUNG"), "young"), old = partName(QStringLiteral("OLD"), "old");
        place(young, keptDays - 0.5);
        place(old, keptDays + 0.5);
        place(QStringLiteral("NOTES.TXT"), 400);
        QStringList expected{QStringLiteral("NOTES.TXT"), young};
        expected.sort();

        // The start reads the user list from its file.
        QVERIFY(u.st().userData().SaveUsers());
        u.st().startup().StartUp();
        QCOMPARE(filesIn(u.inbox()), expected);

        // Looked for at an offer, in a call that agreed on resume.
        place(old, keptDays + 0.5);
        u.call(kResumeProposal, header("other"));
        QCOMPARE(filesIn(u.inbox()), expected);
    }

    // No listing shows a part: not DIR, FILES or GETALLFILES of the folder it lies in, not the
    // user store's lists.
    void noListingShowsParts()
    {
        ServerCall c;
        const QString inbox = c.userFolder() + QStringLiteral("/InBox");
        c.put(inbox + QLatin1Char('/') + partName(QStringLiteral("A.TXT"), "abc"), "ab");
        c.put(inbox + QStringLiteral("/.hidden"), "h");
        c.logon();
        c.st().serverFiles().ListFolder(inbox, true, true);
        const QByteArray dir = c.out();
        QVERIFY(dir.contains(QFile::encodeName(inbox + QStringLiteral("/.hidden\r\n"))));
        QVERIFY(!dir.contains(".part"));
        c.st().proto.CurrentFolder = inbox;
        c.say("FILES /CNT\r");
        QVERIFY(c.out().endsWith("FILES /CNT\r1\r\nCOMMAND:"));
        c.say("GETALLFILES\r");
        QVERIFY(c.out().contains("FILE=.hidden|SIZE=1:"));
        QCOMPARE(fileops::fileNames(inbox), QStringList{QStringLiteral(".hidden")});
    }

    // The InBox on a 256 KiB volume. An offer the free space cannot hold drops the older
    // version of a part, and the parts that could not complete beside it; a file larger than
    // the volume fills it, the error names the full disk, and its own part, which can never
    // complete, goes while the others stay.
    void fullDiskDropsPartsThatCannotComplete_data()
    {
        QTest::addColumn<int>("kib");  // the offered file
        QTest::addColumn<bool>("stored");
        QTest::newRow("room made at the offer") << 245 << true;
        QTest::newRow("larger than the volume") << 300 << false;
    }
    void fullDiskDropsPartsThatCannotComplete()
    {
        QFETCH(int, kib);
        QFETCH(bool, stored);
        Upload u;
        const QString inbox = u.inbox();
        QVERIFY(QDir().mkpath(inbox));
        const QByteArray where = QFile::encodeName(inbox);
        if (::mount("tmpfs", where.constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP("a full volume needs a small tmpfs, and this account cannot mount one");
        const auto unmount = qScopeGuard([&] { ::umount2(where.constData(), MNT_DETACH); });
        const QDateTime now = u.st().timers().now();
        const auto place = [&](const QString& name, const QByteArray& bytes, qint64 secondsOld) {
            const QString path = inbox + QLatin1Char('/') + name;
            u.put(path, bytes);
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(now.addSecs(-secondsOld), QFileDevice::FileModificationTime));
        };
        const QByteArray oldA = sample(70 * 1024), newA = sample(20 * 1024).mid(3), b = sample(200 * 1024).mid(1);
        const QString oldPartA = partName(QStringLiteral("A.TXT"), oldA),
                      newPartA = partName(QStringLiteral("A.TXT"), newA);
        const QString partB = partName(QStringLiteral("B.TXT"), b);
        place(oldPartA, oldA.left(32 * 1024), 7200);
        place(newPartA, newA.left(8 * 1024), 3600);
        place(partB, b.left(8 * 1024), 60);

        const QByteArray c = sample(kib * 1024).mid(2);
        const QString partC = partName(QStringLiteral("C.TXT"), c);
        const QByteArray headerC =
            "FILE=c.txt|SIZE=" + QByteArray::number(c.size()) + "|CRC=" + Ext::crcText(Ext::crc32(c)).toLatin1();
        u.call(kResumeProposal, headerC);
        QCOMPARE(u.out(), headerC + "\r" + kGoAhead);
        if (stored) {
            // The older A first, then the newest parts that leave no room for the offered file.
            QVERIFY(u.sawEvent(StatusTypes::Error, 25,
                               QStringLiteral("DISK FULL: PARTS REMOVED: ")
                                   + QStringList{oldPartA, partB, newPartA}.join(QStringLiteral(", "))));
            QCOMPARE(u.frames(c), quint8(2));
            QCOMPARE(readAll(u.session() + QStringLiteral("/C.TXT")), c);
            QCOMPARE(filesIn(inbox),
                     QStringList{partials::fileName({QStringLiteral("C.TXT"), c.size(), Ext::crc32(c), true})});
            return;
        }
        QCOMPARE(u.frames(c), quint8(0));
        const QByteArray answer = u.out();
        QVERIFY2(answer.contains("ERROR_WRITE_DATA: (61)Disk full"), answer.right(200).constData());
        const auto& events = u.t.messenger.events;
        QVERIFY(std::any_of(events.begin(), events.end(), [](const auto& e) {
            return e.descrEn.startsWith(QStringLiteral("FILE NOT RECEIVED: C.TXT: "))
                   && e.descrEn.contains(QStringLiteral("Disk full"));
        }));
        QVERIFY(u.sawEvent(StatusTypes::Error, 25, QStringLiteral("DISK FULL: PARTS REMOVED: ") + partC));
        QStringList expected{newPartA, partB};
        expected.sort();
        QCOMPARE(filesIn(inbox), expected);
    }

    // Two stations: the sender still holds a file the receiver stored whole (its last ACK
    // came too late); the next call answers its offer as a resume at its end, the sender moves
    // it to Sent, and the receiver keeps one copy. In either direction.
    void lateAckRepeatIsDeliveredOnce_data()
    {
        QTest::addColumn<bool>("download");
        QTest::newRow("download") << true;
        QTest::newRow("upload") << false;
    }
    void lateAckRepeatIsDeliveredOnce()
    {
        QFETCH(bool, download);
        StationPair pair;
        PairStation& sender = download ? pair.server : pair.client;
        PairStation& receiver = download ? pair.client : pair.server;
        const QString sentName = download ? QStringLiteral("down.bin") : QStringLiteral("up.bin");
        const QString storedName = download ? sentName : sentName.toUpper();
        const QByteArray file = pair.putInOutbox(sender, sentName, 3000);
        const QString outbox = pair.userFolder(sender) + QStringLiteral("/OutBox/") + sentName;
        const QString inbox = pair.userFolder(receiver) + QStringLiteral("/InBox");
        const auto call = [&] {
            pair.client.st().userData().currentUserPeek()->Ring(!download, download, false, true);
        };
        const auto callDone = [&] {
            return pair.client.events().contains(QStringLiteral("STOP PORT")) && !pair.client.st().LinkSession
                   && !pair.server.st().LinkSession;
        };
        const auto sessionsWithFiles = [&] {
            QStringList found;
            for (const QString& name : QDir(inbox).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                if (!QDir(inbox + QLatin1Char('/') + name).entryList(QDir::Files).isEmpty())
                    found.append(name);
            return found;
        };

        call();
        QVERIFY(pair.pumpUntil(callDone));
        QCOMPARE(sessionsWithFiles().size(), 1);
        QVERIFY(!QFileInfo::exists(outbox));
        // The sender gave up before the last ACK: the file is back in its OutBox.
        {
            QFile back(outbox);
            QVERIFY(back.open(QIODevice::WriteOnly) && back.write(file) == file.size());
        }
        pair.pumpFor(5000);
        for (PairStation* side : {&pair.client, &pair.server})
            side->messenger.events.clear();

        call();
        QVERIFY(pair.pumpUntil(callDone));
        QVERIFY(receiver.events().contains(QStringLiteral("ALREADY RECEIVED: %1 OF 3000 BYTES").arg(storedName)));
        QVERIFY(sender.events().contains(QStringLiteral("RESUME: %1 AT 3000 OF 3000").arg(sentName)));
        QVERIFY(!QFileInfo::exists(outbox));
        QVERIFY(pair.client.events().contains(QStringLiteral("COMPLETE")));
        const QStringList sessions = sessionsWithFiles();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(readAll(inbox + QLatin1Char('/') + sessions[0] + QLatin1Char('/') + storedName), file);
    }

    // Two stations: the first call is cut in the middle of a file, the second goes on from the
    // receiver's part and the file arrives whole, in either direction. Switched off on either
    // side, the call is classic: no part, the file sent whole again.
    void cutCallResumesNextCall_data()
    {
        QTest::addColumn<bool>("download");
        QTest::addColumn<QString>("serverExtensions");
        QTest::addColumn<QString>("clientExtensions");
        QTest::addColumn<bool>("damagePart");
        QTest::newRow("download") << true << QString() << QString() << false;
        QTest::newRow("upload") << false << QString() << QString() << false;
        QTest::newRow("download, part damaged") << true << QString() << QString() << true;
        QTest::newRow("upload, part damaged") << false << QString() << QString() << true;
        QTest::newRow("classic server") << true << QStringLiteral("False") << QString() << false;
        QTest::newRow("classic caller") << false << QString() << QStringLiteral("False") << false;
    }
    void cutCallResumesNextCall()
    {
        QFETCH(bool, download);
        QFETCH(QString, serverExtensions);
        QFETCH(QString, clientExtensions);
        QFETCH(bool, damagePart);
        const bool resumes = serverExtensions.isEmpty() && clientExtensions.isEmpty();
        StationPair pair;
        pace(pair);
        if (!serverExtensions.isEmpty())
            setLinkSetting(pair.server.st(), QStringLiteral("Extensions"), serverExtensions);
        if (!clientExtensions.isEmpty())
            setLinkSetting(pair.client.st(), QStringLiteral("Extensions"), clientExtensions);
        PairStation& sender = download ? pair.server : pair.client;
        PairStation& receiver = download ? pair.client : pair.server;
        const QString sentName = download ? QStringLiteral("down.bin") : QStringLiteral("up.bin");
        const QString storedName = download ? sentName : sentName.toUpper();
        const QByteArray file = pair.putInOutbox(sender, sentName, 60000);
        const QString inbox = pair.userFolder(receiver) + QStringLiteral("/InBox");
        const QString part = inbox + QLatin1Char('/') + partName(storedName, file);
        const auto call = [&] {
            pair.client.st().userData().currentUserPeek()->Ring(!download, download, false, true);
        };
        const auto callOver = [&] { return !pair.client.st().LinkSession && !pair.server.st().LinkSession; };

        call();
        QVERIFY(pair.pumpUntil([&] {
            const TransferState& t = receiver.st().Transfer;
            return t.Direction == TransferState::Receiving && t.Percent >= 30;
        }));
        pair.client.st().rodi().StopPort();
        QVERIFY(pair.pumpUntil(callOver));
        QCOMPARE(pair.client.onlySession(pair.userFolder(pair.client), QStringLiteral("InBox")), QString());
        QCOMPARE(pair.server.onlySession(pair.userFolder(pair.server), QStringLiteral("InBox")), QString());
        const qint64 kept = QFileInfo(part).size();
        if (resumes) {
            QVERIFY(kept > 0 && kept < file.size());
            QCOMPARE(readAll(part), file.left(kept));
            QCOMPARE(filesIn(inbox), QStringList{QFileInfo(part).fileName()});
        } else {
            QCOMPARE(filesIn(inbox), QStringList());
        }
        if (damagePart) {
            QFile f(part);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(kept / 2);
            f.write("!");
        }

        // Both ends back on their hook before the next call.
        pair.pumpFor(5000);
        for (PairStation* side : {&pair.client, &pair.server})
            side->messenger.events.clear();
        call();
        if (damagePart) {
            // The calling side goes on at the prompt behind the receiver's error line, not after
            // the line has been quiet for a while.
            QVERIFY(pair.pumpUntil(
                [&] { return sender.events().contains(Ext::CrcMismatch + QStringLiteral(": ") + sentName); }));
            const qint64 mismatchAt = pair.clock.elapsedMs();
            // The file did not cross: the calling side counts it instead of saying COMPLETE.
            QVERIFY(pair.pumpUntil(
                [&] { return pair.client.events().contains(QStringLiteral("INCOMPLETE: 1 FILES DID NOT CROSS")); }));
            QVERIFY(!pair.client.events().contains(QStringLiteral("COMPLETE")));
            QVERIFY2(pair.clock.elapsedMs() - mismatchAt < 2000,
                     qPrintable(QString::number(pair.clock.elapsedMs() - mismatchAt)));
        }
        QVERIFY(
            pair.pumpUntil([&] { return pair.client.events().contains(QStringLiteral("STOP PORT")) && callOver(); }));
        const QString resume = QStringLiteral("RESUME: %1 AT %2 OF %3").arg(storedName).arg(kept).arg(file.size());
        QCOMPARE(receiver.events().contains(resume), resumes);
        QCOMPARE(
            sender.events().contains(QStringLiteral("RESUME: %1 AT %2 OF %3").arg(sentName).arg(kept).arg(file.size())),
            resumes);
        QVERIFY(!QFileInfo::exists(part));
        const QString received = receiver.onlySession(pair.userFolder(receiver), QStringLiteral("InBox"));
        const QString outbox = pair.userFolder(sender) + QStringLiteral("/OutBox/") + sentName;
        if (damagePart) {
            // Both sides say why; the file waits in the sender's OutBox for the next call.
            QVERIFY(sender.events().contains(Ext::CrcMismatch + QStringLiteral(": ") + sentName));
            const auto failedWith = [](const QStringList& events, const QString& start) {
                return std::any_of(events.begin(), events.end(), [&](const QString& e) {
                    return e.startsWith(start) && e.contains(Ext::CrcMismatch);
                });
            };
            QVERIFY(failedWith(sender.events(), QStringLiteral("FILE NOT SENT: %1: ").arg(sentName)));
            QVERIFY(failedWith(receiver.events(), QStringLiteral("FILE NOT RECEIVED: %1: ").arg(storedName)));
            QCOMPARE(received, QString());
            QCOMPARE(readAll(outbox), file);
        } else {
            QCOMPARE(readAll(received + QLatin1Char('/') + storedName), file);
            QVERIFY(!QFileInfo::exists(outbox));
        }
    }
};

QTEST_GUILESS_MAIN(TestResume)
#include "test_resume.moc"
