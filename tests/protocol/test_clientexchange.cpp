// The calling side's replies, fed line by line as the splitter would hand them over, with the
// writes read back from the fake port.
#include "automation/RodiZudedi.h"
#include "link/Extension.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "protocol/ClientExchange.h"
#include "protocol/LineLayer.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "support/TestStation.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <algorithm>

using namespace nelk;
using namespace nelk::test;

namespace {

// A station set up as if its call had just been connected: the carrier is up and a client session
// waits in command mode, so a test can start with the server's first prompt. The three flags
// choose whether the user receives, sends and hangs up when done.
struct CallingSide {
    TestStation ts;
    // Bound to the station inside ts, so ts has to stay the first member.
    Station& st = *ts.station;
    std::shared_ptr<User> user;

    explicit CallingSide(bool rcv = true, bool snd = true, bool exit = true)
    {
        st.rodi().setExtCourel(&ts.messenger);
        // The classic dialogue byte by byte; the extension's proposal has tests of its own.
        st.settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Link"), QStringLiteral("Extensions"),
                                   QStringLiteral("False"));
        st.userData().Add(1, QStringLiteral("alpha"), QStringLiteral("secret"), QString(), QStringLiteral("100"));
        st.userData().AssignCurrentUser(1);
        // This is the station's own current user, not a stand-alone one: flags set through it,
        // here or later in a test, steer the exchange.
        user = st.userData().currentUserPeek();
        user->ReceiveFlag = rcv;
        user->SendFlag = snd;
        user->ExitFlag = exit;
        ts.serial->setPortOpen(true);
        ts.serial->setCarrier(true, false);
        st.link.LinkMode = StatusTypes::Client;
        auto session = std::make_shared<Connection>(st);
        // The id comes from the manual clock and names this session's folders under InBox and
        // Sent.
        session->SetIDConn(ts.clock->now());
        session->SessionMode = StatusTypes::Client;
        session->Status = StatusTypes::CommandMode;
        st.LinkSession = session;
    }

    // Skips the line splitter, so prompts are given without the colon they carry on the line:
    // "USER", not "USER:".
    void reply(const QString& line) { st.clientExchange().TreatReturn(line); }
    // The logon; what is written from its last prompt on stays to be read.
    void logOn()
    {
        reply(QStringLiteral("USER"));
        reply(QStringLiteral("PASSWORD"));
        // Throws away the name and password already sent, so the next written() begins with the
        // answer to COMMAND.
        written();
        reply(QStringLiteral("COMMAND"));
    }
    QByteArray written() { return ts.serial->takeWritten(); }
    QString outbox(const QString& name) const { return user->UserFolderFullPath() + QStringLiteral("/OutBox/") + name; }
    // The OutBox folder must exist already, since opening a file does not create it. The file is
    // flushed and closed when f goes out of scope, before the test goes on.
    void putInOutbox(const QString& name, const QByteArray& bytes) const
    {
        QFile f(outbox(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QStringList events() const
    {
        QStringList texts;
        for (const auto& e : ts.messenger.events)
            texts << e.descrEn;
        return texts;
    }
};

}  // namespace

class TestClientExchange : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void logonAnswersAndRegistersTheSession()
    {
        CallingSide c;
        c.reply(QStringLiteral("USER"));
        QCOMPARE(c.written(), QByteArray("alpha\r"));
        c.reply(QStringLiteral("PASSWORD"));
        QCOMPARE(c.written(), QByteArray("secret\r"));
        // PasswordSent covers the time between sending the password and the server's verdict. The
        // COMMAND prompt is what proves the logon: it clears this flag and sets LoggedOn.
        QVERIFY(c.st.proto.PasswordSent);
        QVERIFY(!c.st.proto.LoggedOn);

        c.reply(QStringLiteral("COMMAND"));
        QVERIFY(c.st.proto.LoggedOn);
        QVERIFY(!c.st.proto.PasswordSent);
        QVERIFY(c.events().contains(QStringLiteral("LOGON COMPLETE")));
        // The logon also creates the session's two folders, one for files received and one for
        // files sent.
        const QString id = c.st.LinkSession->IDConn();
        QVERIFY(QFileInfo(c.user->UserFolderFullPath() + QStringLiteral("/InBox/") + id).isDir());
        QVERIFY(QFileInfo(c.user->UserFolderFullPath() + QStringLiteral("/Sent/") + id).isDir());
        // Nothing of the password may reach an event.
        for (const QString& text : c.events())
            QVERIFY(!text.contains(QStringLiteral("secret")));
    }

    // The server's answers to our logon, as the line reader gets them ("|": a read of its own):
    // a refusal is reported with the user's name and ends the call at once; anything else is
    // no refusal.
    void logonRefusal_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QByteArray>("written");
        const QByteArray greeting = "Lindorel v 1.0\r\nUSER:|alpha\rPASSWORD:|";
        QTest::newRow("USER: again after the password")
            << greeting + "******\rUSER:" << true << QByteArray("alpha\rsecret\rEND\rATH\r");
        QTest::newRow("refusal after the third") << greeting + "******\r\xcf\xcd\xd5\r\n"
                                                 << true << QByteArray("alpha\rsecret\rEND\rATH\r");
        QTest::newRow("refusal cut in two") << greeting + "******\r\xcf\xcd|\xd5\r\n"
                                            << true << QByteArray("alpha\rsecret\rEND\rATH\r");
        QTest::newRow("logon complete") << greeting + "******\rCOMMAND:" << false
                                        << QByteArray("alpha\rsecret\rGETALLFILES\r");
        QTest::newRow("first USER: prompt") << QByteArray("Lindorel v 1.0\r\nUSER:") << false << QByteArray("alpha\r");
        QTest::newRow("the word before any password")
            << QByteArray("\xcf\xcd\xd5\r\nUSER:") << false << QByteArray("alpha\r");
    }
    void logonRefusal()
    {
        QFETCH(QByteArray, server);
        QFETCH(bool, refused);
        QFETCH(QByteArray, written);
        CallingSide c;
        c.st.LinkSession->Status = StatusTypes::Connect;
        for (const QByteArray& read : server.split('|')) {
            c.ts.serial->feed(read, false);
            c.st.lineLayer().OnLineTimer();
        }
        QCOMPARE(c.written(), written);
        QCOMPARE(c.events().contains(QStringLiteral("LOGON REFUSED alpha")), refused);
        QCOMPARE(c.st.LinkSession == nullptr, refused);
        if (refused) {
            bool typed = false;
            for (const auto& e : c.ts.messenger.events)
                typed = typed
                        || (e.type == StatusTypes::Error && e.number == 42
                            && e.descrRu == QStringLiteral("Вход отклонён сервером: alpha"));
            QVERIFY(typed);
        }
    }

    void firstStepFollowsTheFlags_data()
    {
        QTest::addColumn<bool>("rcv");
        QTest::addColumn<bool>("snd");
        QTest::addColumn<bool>("exit");
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("linkUp");

        QTest::newRow("fetch first") << true << true << true << true << QByteArray("GETALLFILES\r") << QString()
                                     << true;
        QTest::newRow("send only") << false << true << true << true << QByteArray("FILE=a.txt|SIZE=3\r")
                                   << QStringLiteral("SEND FILE: A.TXT|SIZE=3") << true;
        QTest::newRow("send only, empty OutBox") << false << true << true << false << QByteArray("END\rEND\rATH\r")
                                                 << QStringLiteral("NO_FILES TO OUTBOX") << false;
        QTest::newRow("both off") << false << false << true << true << QByteArray("END\rEND\rATH\r")
                                  << QStringLiteral("COMPLETE") << false;
        // Dialled to stay up for requests (CheckConnection): nothing is complete before they ran.
        QTest::newRow("both off, stay") << false << false << false << true << QByteArray()
                                        << QStringLiteral("!COMPLETE") << true;
    }

    void firstStepFollowsTheFlags()
    {
        QFETCH(bool, rcv);
        QFETCH(bool, snd);
        QFETCH(bool, exit);
        QFETCH(bool, withFile);
        QFETCH(QByteArray, written);
        QFETCH(QString, event);
        QFETCH(bool, linkUp);

        CallingSide c(rcv, snd, exit);
        if (withFile)
            c.putInOutbox(QStringLiteral("a.txt"), "abc");
        c.reply(QStringLiteral("USER"));
        c.reply(QStringLiteral("PASSWORD"));
        c.written();
        c.reply(QStringLiteral("COMMAND"));
        QCOMPARE(c.written(), written);
        if (event.startsWith(QLatin1Char('!')))
            QVERIFY2(!c.events().contains(event.mid(1)), qPrintable(c.events().join(QLatin1Char('|'))));
        else if (!event.isEmpty())
            QVERIFY2(c.events().contains(event), qPrintable(c.events().join(QLatin1Char('|'))));
        QCOMPARE(c.st.LinkSession != nullptr, linkUp);
    }

    void exchangeRunsReceiveSendComplete()
    {
        CallingSide c;
        c.putInOutbox(QStringLiteral("a.txt"), "abc");
        c.logOn();
        QCOMPARE(c.written(), QByteArray("GETALLFILES\r"));
        // The step is recorded in the session because the server's prompt reads the same each
        // time; it is the step that tells what the next COMMAND means.
        QCOMPARE(int(c.st.LinkSession->ExchangeStep), int(StatusTypes::Receive));

        // The server's series is over: on to our OutBox.
        c.reply(QStringLiteral("COMMAND"));
        QCOMPARE(int(c.st.LinkSession->ExchangeStep), int(StatusTypes::Send));
        QCOMPARE(c.written(), QByteArray("FILE=a.txt|SIZE=3\r"));
        QCOMPARE(int(c.st.LinkSession->Status), int(StatusTypes::WaitConfirmationSend));

        // Delivered; the frame engine returned to command mode, the server prompts.
        c.st.LinkSession->Status = StatusTypes::CommandMode;
        // Clears the finished transfer as well. Had the status stayed at WaitConfirmationSend, the
        // prompt would be passed over like the late one in promptOfAFinishedFileKeepsTheSeries,
        // and the exchange would not end.
        c.st.Transfer = TransferState();
        c.reply(QStringLiteral("COMMAND"));
        QVERIFY(c.events().contains(QStringLiteral("COMPLETE")));
        QCOMPARE(c.written(), QByteArray("END\rEND\rATH\r"));
        // Hanging up drops the session, so nothing may be read from it after this point.
        QVERIFY(!c.st.LinkSession);
    }

    void offerWithASizeThatDoesNotFitIsRefused_data()
    {
        QTest::addColumn<QString>("offer");
        QTest::addColumn<QString>("event");
        QTest::newRow("2^63") << "FILE=a.bin|SIZE=9223372036854775808"
                              << "FILE NOT RECEIVED: a.bin: BAD_FILE_SIZE>9223372036854775808";
        QTest::newRow("not a number") << "FILE=a.bin|SIZE=1O"
                                      << "FILE NOT RECEIVED: a.bin: BAD_FILE_SIZE>1O";
    }
    void offerWithASizeThatDoesNotFitIsRefused()
    {
        QFETCH(QString, offer);
        QFETCH(QString, event);
        CallingSide c;
        c.logOn();
        c.written();
        c.reply(offer);
        QCOMPARE(c.written(), QByteArray("\x1b"));
        QVERIFY2(c.events().contains(event), qPrintable(c.events().join(QLatin1Char('|'))));
        QCOMPARE(c.st.Transfer.Direction, TransferState::NoDirection);
    }

    // The answer to the proposal carries its own check; a damaged one is asked for again and
    // the prompt behind it does not start the exchange.
    void damagedAnswerToTheProposalIsAskedForAgain()
    {
        CallingSide c;
        c.st.settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Link"), QStringLiteral("Extensions"),
                                     QStringLiteral("True"));
        c.logOn();
        const QByteArray proposal = c.written();
        QVERIFY(proposal.startsWith("NELKEXT 1 "));
        c.reply(QStringLiteral("NELKEXT=1 CRC32 CHK=AE54"));
        QCOMPARE(c.written(), proposal);
        c.reply(QStringLiteral("COMMAND"));
        QCOMPARE(c.written(), QByteArray());
        QCOMPARE(c.st.LinkSession->Extensions, 0u);
        c.reply(QStringLiteral("NELKEXT=1 CRC32 CHK=AE53"));
        QCOMPARE(c.st.LinkSession->Extensions, quint32(Ext::Crc32));
        c.reply(QStringLiteral("COMMAND"));
        QCOMPARE(c.written(), QByteArray("GETALLFILES\r"));
    }

    void damagedOfferIsAskedForAgain()
    {
        CallingSide c;
        c.logOn();
        c.written();
        c.st.LinkSession->Extensions = Ext::Crc32;  // as agreed
        const QString good = QStringLiteral("FILE=price-list.txt|SIZE=67|CRC=4B035043");
        for (int again = 0; again < Ext::MaxAgain; ++again) {
            c.reply(QStringLiteral("FILE=price-list.tx4|SIZE=67|CRC=4B035043|CHK=61A1"));
            QCOMPARE(c.written(), QByteArray("AGAIN\r"));
        }
        c.reply(QStringLiteral("FILE=price-list.tx4|SIZE=67|CRC=4B035043|CHK=61A1"));
        QCOMPARE(c.written(), QByteArray("\x1b"));
        QVERIFY(c.events().contains(QStringLiteral("FILE NOT RECEIVED: price-list.tx4: OFFER DAMAGED ON THE LINE")));
        c.reply(good + QStringLiteral("|CHK=61A1"));
        QCOMPARE(c.written(), QByteArray("\r"));
        QCOMPARE(c.st.Transfer.FileName, QStringLiteral("price-list.txt"));
        QCOMPARE(c.st.Transfer.FileSize, 67);
        QVERIFY(c.st.Transfer.HasCrc);
    }

    // With sequenced frames the receiver of a download idles with DLE from its acceptance on,
    // so that a first burst lost whole is sent again; a classic one waits for the first byte.
    void acceptedDownloadIdlesWithDle_data()
    {
        QTest::addColumn<quint32>("features");
        QTest::addColumn<QByteArray>("idle");
        QTest::newRow("sequenced") << quint32(Ext::Crc32 | Ext::Window) << QByteArray("\x10\x10\x10");
        QTest::newRow("classic") << quint32(0) << QByteArray();
    }
    void acceptedDownloadIdlesWithDle()
    {
        QFETCH(quint32, features);
        QFETCH(QByteArray, idle);
        CallingSide c;
        c.logOn();
        c.written();
        Ext::setForCall(*c.st.LinkSession, Ext::Agreement{features, 16, 4096});
        c.reply(QStringLiteral("FILE=a.bin|SIZE=200"));
        QCOMPARE(c.written(), QByteArray("\r"));
        for (int i = 0; i < 3; ++i)
            c.ts.clock->advance(c.st.FrameTimerInterval);
        QCOMPARE(c.written(), idle);
    }

    // A download that ends on the sender's words: the server's prompt behind them is read at
    // once and the exchange goes on with its next step, not after the inactivity nudge.
    void downloadEndedByTheSenderGoesOnAtItsPrompt_data()
    {
        QTest::addColumn<bool>("sequenced");
        QTest::addColumn<QByteArray>("words");
        QTest::newRow("give-up line") << false << QByteArray("\r\nERROR: CONFIRM_TIMEOUT\r\nCOMMAND:");
        QTest::newRow("error line") << false << QByteArray("\r\nERROR_READ_DATA: (53) File not found\r\nCOMMAND:");
        QTest::newRow("prompt alone") << false << QByteArray("\r\nCOMMAND:");
        QTest::newRow("sequenced, give-up line") << true << QByteArray("\r\nERROR: CONFIRM_TIMEOUT\r\nCOMMAND:");
        QTest::newRow("sequenced, prompt alone") << true << QByteArray("\r\nCOMMAND:");
    }
    void downloadEndedByTheSenderGoesOnAtItsPrompt()
    {
        QFETCH(bool, sequenced);
        QFETCH(QByteArray, words);
        CallingSide c;
        c.putInOutbox(QStringLiteral("up.txt"), "abc");
        c.logOn();
        QCOMPARE(c.written(), QByteArray("GETALLFILES\r"));
        if (sequenced)
            Ext::setForCall(*c.st.LinkSession, Ext::Agreement{Ext::Window, 16, 4096});
        c.reply(QStringLiteral("FILE=a.bin|SIZE=600"));
        QCOMPARE(c.written(), QByteArray("\r"));
        c.ts.serial->feed(words);
        QByteArray next;
        for (int tick = 0; tick < 3 && !next.contains("FILE="); ++tick) {
            c.ts.clock->advance(c.st.FrameTimerInterval);
            next += c.written();
        }
        QVERIFY2(next.endsWith("FILE=up.txt|SIZE=3\r"), next.toPercentEncoding().constData());
        // And the file that did not cross is named with the cause.
        const QStringList events = c.events();
        QVERIFY2(
            std::any_of(events.begin(), events.end(),
                        [](const QString& e) { return e.startsWith(QStringLiteral("FILE NOT RECEIVED: a.bin: ")); }),
            qPrintable(events.join(QLatin1Char('|'))));
    }

    void uploadHeaderGoesAgainWhenAskedFor()
    {
        CallingSide c(false, true, true);
        c.putInOutbox(QStringLiteral("daily.txt"), "abc");
        c.st.LinkSession->Extensions = Ext::Crc32;  // as agreed
        c.logOn();
        const QByteArray header = c.written();
        QCOMPARE(header, QByteArray("FILE=daily.txt|SIZE=3|CRC=352441C2|CHK=A8B5\r"));
        c.reply(QStringLiteral("AGAIN"));
        QCOMPARE(c.written(), header);
    }

    void noFilesOnTheServerGoesOnToSend()
    {
        CallingSide c;
        c.putInOutbox(QStringLiteral("a.txt"), "abc");
        c.logOn();
        c.written();
        // Puts the session in the state of a request still open. NO_FILES must close it and go on
        // to sending within the same reply, without waiting for another prompt.
        c.st.LinkSession->ReceiveProgress = ReceiveProgress::Requested;
        c.reply(QStringLiteral("NO_FILES"));
        QVERIFY(c.events().contains(QStringLiteral("NO_FILES TO SERVERS OUTBOX")));
        QCOMPARE(c.st.LinkSession->ReceiveProgress, ReceiveProgress::Idle);
        QCOMPARE(c.written(), QByteArray("FILE=a.txt|SIZE=3\r"));
    }

    // The server prompts after every file it received; that prompt may reach us only once the
    // next file is announced. It must neither end the exchange nor spoil the announcement.
    void promptOfAFinishedFileKeepsTheSeries()
    {
        // Receiving is off, so the logon leads straight to the first file.
        CallingSide c(false, true, true);
        c.putInOutbox(QStringLiteral("a.txt"), "abc");
        c.putInOutbox(QStringLiteral("b.txt"), "defg");
        c.logOn();
        // Which of the two files goes first is left open; only the announcement matters here.
        QVERIFY(c.written().startsWith("FILE="));
        // The frame engine, after the first file's last ACK, announces the next one.
        c.st.LinkSession->Status = StatusTypes::DataMode;
        QVERIFY(c.st.clientExchange().GiveFile(false));
        QVERIFY(c.written().startsWith("FILE="));

        c.reply(QStringLiteral("COMMAND"));
        // The late prompt brings no answer. Taken as the end of the series, it would have written
        // END or announced yet another file while the server still had to confirm this one.
        QCOMPARE(c.written(), QByteArray());
        QVERIFY(c.st.LinkSession);
        QCOMPARE(int(c.st.LinkSession->ExchangeStep), int(StatusTypes::Send));
        QCOMPARE(int(c.st.LinkSession->Status), int(StatusTypes::WaitConfirmationSend));
        QVERIFY(!c.events().contains(QStringLiteral("COMPLETE")));
    }

    void manualModeAnswersNothing()
    {
        CallingSide c;
        // With AutoExchange off the logon is still recorded, but COMMAND starts nothing and an
        // offer is merely kept in FilePending until someone decides on it.
        c.st.proto.AutoExchange = false;
        c.logOn();
        QCOMPARE(c.written(), QByteArray());
        QVERIFY(c.st.proto.LoggedOn);
        c.reply(QStringLiteral("FILE=x.bin|SIZE=5"));
        QVERIFY(c.st.proto.FilePending);
        QCOMPARE(c.written(), QByteArray());
        // The operator accepts it.
        c.st.clientExchange().AcceptPendingOffer();
        // A bare carriage return accepts the offer. It goes out together with the change to data
        // mode, as the server's next bytes belong to the file.
        QCOMPARE(c.written(), QByteArray("\r"));
        QVERIFY(!c.st.proto.FilePending);
        QCOMPARE(int(c.st.LinkSession->Status), int(StatusTypes::DataMode));
    }

    // Whatever folder the server names, its file lands in this session's InBox folder.
    void offerLandsInTheSessionInBox_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("stored");

        QTest::newRow("bare") << "FILE=report.txt|SIZE=12"
                              << "report.txt";
        QTest::newRow("case kept") << "FILE=Report.TXT|SIZE=12"
                                   << "Report.TXT";
        QTest::newRow("relative climb") << "FILE=../../outside.txt|SIZE=3"
                                        << "outside.txt";
        QTest::newRow("absolute") << "FILE=/tmp/elsewhere.txt|SIZE=3"
                                  << "elsewhere.txt";
        QTest::newRow("windows path") << "FILE=C:\\Data\\w.txt|SIZE=3"
                                      << "w.txt";
        QTest::newRow("no size") << "FILE=plain.dat"
                                 << "plain.dat";
    }

    void offerLandsInTheSessionInBox()
    {
        QFETCH(QString, header);
        QFETCH(QString, stored);
        CallingSide c;
        c.logOn();
        c.written();
        c.reply(header);
        QCOMPARE(c.written(), QByteArray("\r"));
        QCOMPARE(int(c.st.LinkSession->Status), int(StatusTypes::DataMode));
        const QString inbox = c.user->UserFolderFullPath() + QStringLiteral("/InBox/") + c.st.LinkSession->IDConn();
        // Both sides are cleaned first, so that a doubled slash or similar spelling does not count
        // as a difference.
        QCOMPARE(QDir::cleanPath(c.st.Transfer.FilePath), QDir::cleanPath(inbox + QLatin1Char('/') + stored));
        // 2 marks an incoming file; giveFileWalksTheList expects 1 for an outgoing one.
        QCOMPARE(c.st.Transfer.Direction, 2);
        QVERIFY(c.events().contains(header));
    }

    void offerWithoutANameIsRefused_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QByteArray>("answer");
        // The last part is "..", which names no file, so the offer is turned down with an Escape.
        // The next row lacks the equals sign, is not taken as an offer and gets no answer at all.
        QTest::newRow("folder only") << "FILE=dir/..|SIZE=1" << QByteArray("\x1b");
        QTest::newRow("not a header") << "FILE|SIZE=1" << QByteArray();
    }

    void offerWithoutANameIsRefused()
    {
        QFETCH(QString, header);
        QFETCH(QByteArray, answer);
        CallingSide c;
        c.logOn();
        c.written();
        c.reply(header);
        QCOMPARE(c.written(), answer);
        // A refusal must not leave data mode on, or the following lines would be read as file
        // contents.
        QVERIFY(int(c.st.LinkSession->Status) != int(StatusTypes::DataMode));
    }

    void outgoingFileIsResolved_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");

        QTest::newRow("bare name in OutBox") << "a.txt" << true << "a.txt" << 3;
        QTest::newRow("with FILE=") << "FILE=a.txt" << true << "a.txt" << 3;
        // The size in the text is not relied upon: 99 is typed, but the 3 bytes on disk are what
        // is returned.
        QTest::newRow("operator header with size") << "FILE=a.txt|SIZE=99" << true << "a.txt" << 3;
        // The @ext/ and @OutBox/ marks stand for folders that exist only once a test's own station
        // is up, so the test body puts in the real paths.
        QTest::newRow("path elsewhere") << "@ext/far.bin" << true << "far.bin" << 5;
        QTest::newRow("missing") << "none.txt" << false << "" << 0;
        QTest::newRow("empty") << "FILE=" << false << "" << 0;
        // A folder is not a file to send, even though the path exists.
        QTest::newRow("the OutBox itself") << "@OutBox/" << false << "" << 0;
    }

    void outgoingFileIsResolved()
    {
        QFETCH(QString, text);
        QFETCH(bool, found);
        QFETCH(QString, name);
        QFETCH(int, size);
        CallingSide c;
        c.putInOutbox(QStringLiteral("a.txt"), "abc");
        c.ts.writeFile(QStringLiteral("ext/far.bin"), "12345");
        text.replace(QStringLiteral("@ext/"), c.ts.path(QStringLiteral("ext/")));
        text.replace(QStringLiteral("@OutBox/"), c.user->UserFolderFullPath() + QStringLiteral("/OutBox/"));

        QString gotName, gotPath;
        qint32 gotSize = 0;
        QCOMPARE(c.st.clientExchange().FindOutgoingFile(text, gotName, gotPath, gotSize), found);
        // Name, path and size are checked only on success; the values in the failing rows are mere
        // fillers.
        if (found) {
            QCOMPARE(gotName, name);
            QCOMPARE(gotSize, size);
            QVERIFY(QFileInfo(gotPath).isAbsolute());
            QVERIFY(gotPath.endsWith(QLatin1Char('/') + name));
        }
    }

    void giveFileWalksTheList()
    {
        CallingSide c;
        c.putInOutbox(QStringLiteral("a.txt"), "abc");
        c.putInOutbox(QStringLiteral("b.txt"), "de");
        c.logOn();
        c.written();
        // A reference to the station's own list, so the comparisons below see what GiveFile has
        // done to it.
        QStringList& list = c.st.proto.GiveList;
        // The empty first entry looks like one already taken and must be skipped; gone.txt has no
        // file behind it.
        list = QStringList{QString(), QStringLiteral("a.txt"), QStringLiteral("gone.txt"), QStringLiteral("b.txt")};

        QVERIFY(c.st.clientExchange().GiveFile(false));
        QCOMPARE(c.written(), QByteArray("FILE=a.txt|SIZE=3\r"));
        // A taken entry is blanked and not removed, so the others keep their places and the next
        // call finds the first one that is not empty.
        QCOMPARE(list, QStringList({QString(), QString(), QStringLiteral("gone.txt"), QStringLiteral("b.txt")}));
        // 2 with entries still waiting, against 1 in singleFileWithoutAutoExchangeIsTheLast, where
        // the list holds a single file.
        QCOMPARE(int(c.st.proto.MoreFiles), 2);
        QCOMPARE(c.st.LinkSession->SendProgress, SendProgress::Series);
        QVERIFY(c.st.Transfer.ClientSending);
        QCOMPARE(c.st.Transfer.Direction, 1);

        // An entry that does not resolve stops the walk: later ones are not tried.
        QVERIFY(!c.st.clientExchange().GiveFile(false));
        QCOMPARE(c.written(), QByteArray());
        QCOMPARE(list, QStringList({QString(), QString(), QString(), QStringLiteral("b.txt")}));

        // The last entry taken resets the list; quiet announces nothing on the line.
        QVERIFY(c.st.clientExchange().GiveFile(true));
        QCOMPARE(c.written(), QByteArray());
        QCOMPARE(list, QStringList{QString()});
        // The reset list holds one empty entry, which offers nothing to send.
        QVERIFY(!c.st.clientExchange().GiveFile(false));
    }

    void singleFileWithoutAutoExchangeIsTheLast()
    {
        CallingSide c;
        c.putInOutbox(QStringLiteral("a.txt"), "abc");
        c.st.proto.AutoExchange = false;
        c.st.proto.GiveList = QStringList{QStringLiteral("a.txt")};
        // Works without a logon, since GiveFile needs only the session and the list.
        QVERIFY(c.st.clientExchange().GiveFile(false));
        QCOMPARE(int(c.st.proto.MoreFiles), 1);
        QCOMPARE(c.st.LinkSession->SendProgress, SendProgress::SingleFile);
    }

    void remoteCountAnswer_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("count");
        QTest::newRow("three") << "3" << 3;
        QTest::newRow("zero") << "0" << 0;
        // Anything that is not a count of zero or more is stored as -2, even a number such as -1.
        // That keeps a refused request apart from the -1 the test sets beforehand.
        QTest::newRow("text") << "BAD_PATH: x" << -2;
        QTest::newRow("negative") << "-1" << -2;
    }

    void remoteCountAnswer()
    {
        QFETCH(QString, line);
        QFETCH(int, count);
        CallingSide c;
        c.logOn();
        c.st.proto.RemoteFileCount = -1;
        c.reply(line);
        QCOMPARE(c.st.proto.RemoteFileCount, count);
        // Zero is a proper answer: the server has no files, but it did reply.
        QCOMPARE(c.st.clientExchange().remoteCountAnswered(), count >= 0);
    }

    // The request goes out whatever AutoExchange says; the pause lets the server hang up
    // and ends as soon as it has.
    void callBackRequest_data()
    {
        QTest::addColumn<bool>("serverHangsUp");
        QTest::newRow("server hangs up") << true;
        QTest::newRow("server silent") << false;
    }

    void callBackRequest()
    {
        QFETCH(bool, serverHangsUp);
        CallingSide c;
        c.user->CallBackFlag = true;
        c.reply(QStringLiteral("USER"));
        c.reply(QStringLiteral("PASSWORD"));
        c.written();
        c.st.proto.AutoExchange = false;
        // Plays the server's side by dropping the session 500 ms into the pause. The shot is on
        // the manual clock, so it fires only while reply() lets that clock run, when c is still
        // alive.
        if (serverHangsUp)
            c.ts.clock->startSingleShot(500, [&] { c.st.LinkSession.reset(); });
        const qint64 before = c.ts.clock->elapsedMs();
        c.reply(QStringLiteral("COMMAND"));
        // Measured on the manual clock, so the bounds below do not depend on the speed of the
        // machine.
        const qint64 paused = c.ts.clock->elapsedMs() - before;

        QCOMPARE(c.written(), QByteArray("CALLBACK\rEND\r"));
        QVERIFY(c.events().contains(QStringLiteral("CALLBACK")));
        // The request is used up once it is sent.
        QVERIFY(!c.user->CallBackFlag);
        if (serverHangsUp) {
            // Not before the session went at 500 ms, and yet short of the full pause: the wait has
            // to watch the session and not just the time.
            QVERIFY(paused >= 500 && paused < ClientExchange::CallBackPauseMs);
        } else {
            QVERIFY(paused >= ClientExchange::CallBackPauseMs);
            // When the server does nothing, the pause runs its full length and leaves the session
            // in place.
            QVERIFY(c.st.LinkSession);
        }
    }
};

QTEST_GUILESS_MAIN(TestClientExchange)
#include "test_clientexchange.moc"
