#include "automation/RodiZudedi.h"
#include "link/PortEvents.h"
#include "link/clsTimer.h"
#include "store/Connection.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "ui/Mnemonics.h"
#include "ui/UiStation.h"
#include "ui/frmTerminal.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace nelk;
using nelk::test::UiStation;

namespace {

// A station with users alpha (number 100, current) and beta (number 200), tone dialling, and the
// terminal shown. The users are added in this order, which tests rely on when they pick entry 1 of
// the combo box for beta.
struct Fixture : UiStation {
    Fixture()
    {
        UserData& users = st().userData();
        users.Add(1, QStringLiteral("alpha"), QStringLiteral("secret"), QString(), QStringLiteral("100"));
        users.Add(2, QStringLiteral("beta"), QStringLiteral("secret"), QString(), QStringLiteral("200"));
        users.AssignCurrentUser(1, QString(), true);
        st().portEvents().setEnabled(true);
        st().CurrentCommProps.Dialling = QStringLiteral("T");
        st().rodi().setEnabledMessages(true);
        term.showWindow();
        // Drops what was written while the window was set up, so tests start from an empty record.
        serial->takeWritten();
    }
    // Bound after the UiStation base is built, so the desktop exists, and before the constructor
    // body, which already uses it.
    frmTerminal& term = desktop.terminal();
    QPlainTextEdit* txt() { return term.findChild<QPlainTextEdit*>(QStringLiteral("txtTerm")); }
    QComboBox* combo() { return term.findChild<QComboBox*>(QStringLiteral("Combo1")); }
    QPushButton* button(const char* name) { return term.findChild<QPushButton*>(QLatin1String(name)); }
    QCheckBox* check(const char* name) { return term.findChild<QCheckBox*>(QLatin1String(name)); }
    // Looked up anew on each call, so it follows a change of the current user, as when a call
    // switches from alpha to beta.
    std::shared_ptr<User> user() { return st().userData().currentUserPeek(); }
    void type(const QString& keys) { QTest::keyClicks(txt(), keys); }
    void press(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(txt(), key, mods); }
    // A call up and logged on, with a session in the given status.
    void callUp(qint16 mode, qint16 status = StatusTypes::CommandMode)
    {
        // The state of a call is set piece by piece; no dialling or logon runs, so nothing here
        // depends on a modem's answers.
        serial->setCarrier(true, false);
        st().link.LinkMode = mode;
        st().proto.LoggedOn = true;
        st().LinkSession = std::make_shared<Connection>(st());
        st().LinkSession->Status = status;
    }
    QString outbox() { return user()->UserFolderFullPath() + QStringLiteral("/OutBox/"); }
    void putInOutbox(const QString& name, const QByteArray& bytes)
    {
        QFile f(outbox() + name);
        // A failed QVERIFY returns only from this helper: the test is marked as failed but runs
        // on.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

}  // namespace

class TestTerminal : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // User 2 is made current before activation, so the combo box has to select beta rather than
    // simply its first entry.
    void activationListsTheUsers()
    {
        Fixture f;
        f.st().userData().AssignCurrentUser(2, QString(), true);
        f.term.Form_Activate();
        QCOMPARE(f.combo()->count(), 2);
        QCOMPARE(f.combo()->itemText(0), QStringLiteral("alpha"));
        // The item data carries the user's number from userData, which is 2 for the entry at index
        // 1.
        QCOMPARE(f.combo()->itemData(1).toInt(), 2);
        QCOMPARE(f.combo()->currentText(), QStringLiteral("beta"));
        QCOMPARE(f.term.windowTitle(), QStringLiteral("Терминал"));
    }

    void buttonsFollowTheLink_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("frames");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("call");
        QTest::newRow("no call") << int(StatusTypes::Wait) << false << true << true << "Звонить";
        QTest::newRow("client") << int(StatusTypes::Client) << false << true << true << "Отключить";
        QTest::newRow("client, transfer") << int(StatusTypes::Client) << true << true << false << "Отключить";
        QTest::newRow("server") << int(StatusTypes::Server) << false << false << true << "Отключить";
    }
    void buttonsFollowTheLink()
    {
        QFETCH(int, mode);
        QFETCH(bool, frames);
        QFETCH(bool, shown);
        QFETCH(bool, usable);
        QFETCH(QString, call);
        Fixture f;
        f.st().link.LinkMode = mode;
        if (frames)
            f.st().FrameTimer().start(100);
        f.st().portEvents().RefreshTerminalButtons();
        QCOMPARE(plainCaption(f.button("Command3")->text()), call);
        for (const char* name : {"Command2", "Command4", "Command5", "Command6"}) {
            QVERIFY2(f.button(name)->isVisible() == shown, name);
            QVERIFY2(f.button(name)->isEnabled() == usable, name);
        }
        QCOMPARE(f.term.findChild<QWidget*>(QStringLiteral("Picture2"))->isVisible(), shown);
        QVERIFY(f.button("Command1")->isVisible());
    }

    void checkBoxesUsableAgainAfterATransfer()
    {
        Fixture f;
        f.st().FrameTimer().start(100);
        f.st().portEvents().RefreshTerminalButtons();
        QVERIFY(!f.check("Check1")->isEnabled());
        // The second refresh finds the boxes already disabled. They still have to come back once
        // the timer has stopped, so a refresh must not take that state for the one to restore.
        f.st().portEvents().RefreshTerminalButtons();
        f.st().FrameTimer().stop();
        f.st().portEvents().RefreshTerminalButtons();
        QVERIFY(f.check("Check1")->isEnabled() && f.check("Check2")->isEnabled());
        // A disabled box ignores click(), so the change of AutoExchange also proves that the box
        // works again.
        f.check("Check1")->click();
        QVERIFY(!f.st().proto.AutoExchange);
    }

    // With no current user, the close button and the panel with the check boxes go, but the call
    // button stays.
    void withoutAUserCloseAndChecksHide()
    {
        Fixture f;
        f.st().userData().setCurrentUser(nullptr);
        f.st().portEvents().RefreshTerminalButtons();
        QVERIFY(!f.button("Command1")->isVisible());
        QVERIFY(!f.term.findChild<QWidget*>(QStringLiteral("Picture2"))->isVisible());
        QVERIFY(f.button("Command3")->isVisible());
    }

    void dialogueColoursAndCaption()
    {
        Fixture f;
        // The same argument is passed in both calls, so the change from grey to green comes from
        // the call alone.
        f.st().portEvents().SetTrayIcon(0);
        QCOMPARE(f.txt()->property("nelkBackground").toUInt(), 0xC0C0C0u);
        QCOMPARE(f.txt()->property("nelkForeground").toUInt(), 0u);
        f.callUp(StatusTypes::Client);
        f.st().portEvents().SetTrayIcon(0);
        QCOMPARE(f.txt()->property("nelkBackground").toUInt(), 0x008000u);
        QCOMPARE(f.txt()->property("nelkForeground").toUInt(), 0xFFFFFFu);
        // The property and the palette have to agree: the middle byte of 0x008000 is 0x80, which
        // is 128 of green.
        QCOMPARE(f.txt()->palette().color(QPalette::Base), QColor(0, 128, 0));
        f.st().portEvents().RefreshTerminalCaption();
        QCOMPARE(f.term.windowTitle(), QStringLiteral("Терминал (клиент)"));
    }

    // Check2 mirrors the user's SendFlag, Check3 the ReceiveFlag and Check1 AutoExchange. The
    // flags are set first and the window refreshed, so each later click starts from a box that
    // matches its flag.
    void checkBoxes()
    {
        Fixture f;
        f.st().portEvents().RefreshTerminalButtons();
        User& u = *f.user();
        u.SendFlag = true;
        u.ReceiveFlag = true;
        f.st().portEvents().RefreshTerminalButtons();
        f.check("Check3")->click();
        QVERIFY(u.SendFlag && !u.ReceiveFlag);
        // With receiving already off, clearing the send box as well is allowed: neither box forces
        // the other back on.
        f.check("Check2")->click();
        QVERIFY(!u.SendFlag && !u.ReceiveFlag);
        f.check("Check3")->click();
        QVERIFY(!u.SendFlag && u.ReceiveFlag);
        QVERIFY(f.check("Check1")->isChecked());
        f.check("Check1")->click();
        QVERIFY(!f.st().proto.AutoExchange);
        // Without automatic exchange the send and receive boxes have no use and are hidden until
        // Check1 is set again.
        QVERIFY(!f.check("Check2")->isVisible() && !f.check("Check3")->isVisible());
        f.check("Check1")->click();
        QVERIFY(f.st().proto.AutoExchange);
        QVERIFY(f.check("Check2")->isVisible() && f.check("Check3")->isVisible());
    }

    void callWithoutAMatchingUserDialsNothing()
    {
        Fixture f;
        f.combo()->setEditText(QStringLiteral("nobody"));
        f.button("Command3")->click();
        QVERIFY2(f.dialogs->messageTexts().contains(QStringLiteral("Пользователь не найден!")),
                 qPrintable(f.dialogs->messageTexts().join('|')));
        QVERIFY(!f.serial->takeWritten().contains("ATD"));
        QCOMPARE(f.st().link.LinkMode, qint32(StatusTypes::Wait));
        QCOMPARE(plainCaption(f.button("Command3")->text()), QStringLiteral("Звонить"));
    }

    void callDialsTheChosenUserAndHangsUp()
    {
        Fixture f;
        f.combo()->setCurrentIndex(1);
        f.check("Check2")->setChecked(true);
        f.check("Check3")->setChecked(false);
        f.button("Command3")->click();
        User& beta = *f.user();
        QCOMPARE(beta.UserName(), QStringLiteral("beta"));
        QVERIFY(beta.SendFlag && !beta.ReceiveFlag && beta.ExitFlag);
        QVERIFY(f.serial->takeWritten().contains("ATDT200"));
        QVERIFY(f.term.text().endsWith(QStringLiteral("ATDT200\r\n")));
        // The modem's echo of the dial line does not print it a second time.
        f.st().portEvents().TerminalEcho(QStringLiteral("ATDT20"));
        f.st().portEvents().TerminalEcho(QStringLiteral("0\r\r\nCONNECT 19200\r\n"));
        QCOMPARE(f.term.text().count(QStringLiteral("ATDT200")), 1);
        QVERIFY(f.term.text().contains(QStringLiteral("CONNECT 19200")));
        QCOMPARE(plainCaption(f.button("Command3")->text()), QStringLiteral("Отключить"));
        f.button("Command3")->click();
        QCOMPARE(f.st().link.LinkMode, qint32(StatusTypes::Wait));
        QCOMPARE(plainCaption(f.button("Command3")->text()), QStringLiteral("Звонить"));
    }

    void exchange()
    {
        // Both boxes clear and no carrier: nothing at all.
        Fixture f;
        f.st().proto.AutoExchange = false;
        f.check("Check2")->setChecked(false);
        f.check("Check3")->setChecked(false);
        f.button("Command4")->click();
        QVERIFY(f.serial->takeWritten().isEmpty());
        QVERIFY(!f.st().proto.AutoExchange);
        QVERIFY(f.dialogs->messageTexts().isEmpty());

        // No current user: said once, nothing done.
        f.st().userData().setCurrentUser(nullptr);
        // One box is set so that the click has something to exchange and gets as far as needing a
        // user.
        f.check("Check2")->setChecked(true);
        f.button("Command4")->click();
        QCOMPARE(f.dialogs->messageTexts().size(), 1);
        QVERIFY(f.dialogs->messageTexts().front().startsWith(QStringLiteral("Exhangt error: (91)")));
        // The failed attempt must not leave automatic exchange switched on.
        QVERIFY(!f.st().proto.AutoExchange);
    }

    // Each row gives the typed text, the key that ends it, the bytes expected on the line, and
    // whether the announced file is accepted or asked for again.
    void pendingAnnouncement_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("key");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("repeat");
        // An empty line accepts the file just as OK does.
        QTest::newRow("Enter alone") << "" << int(Qt::Key_Return) << QByteArray("\r") << true << false;
        QTest::newRow("OK") << "ok" << int(Qt::Key_Return) << QByteArray("ok\r") << true << false;
        // Written as Repeat to show that the case is ignored when the answer is judged but kept in
        // the bytes sent.
        QTest::newRow("REPEAT") << "Repeat" << int(Qt::Key_Return) << QByteArray("Repeat\r") << true << true;
        QTest::newRow("any other line") << "no" << int(Qt::Key_Return) << QByteArray("no\r") << false << false;
        // Escape refuses even after a typed ok, and the text goes out followed by ESC instead of
        // CR.
        QTest::newRow("Escape") << "ok" << int(Qt::Key_Escape) << QByteArray("ok\x1b") << false << false;
    }
    void pendingAnnouncement()
    {
        QFETCH(QString, typed);
        QFETCH(int, key);
        QFETCH(QByteArray, written);
        QFETCH(bool, accepted);
        QFETCH(bool, repeat);
        Fixture f;
        f.callUp(StatusTypes::Client, StatusTypes::Receive);
        f.st().proto.FilePending = true;
        f.st().Transfer.FileName = QStringLiteral("NEW.TXT");
        // The saved transfer differs from the announced one in name, progress and direction, so it
        // can be seen which of its fields REPEAT takes over.
        f.st().SavedTransfer.FileName = QStringLiteral("OLD.TXT");
        f.st().SavedTransfer.Percent = 40;
        f.st().SavedTransfer.Direction = TransferState::Sending;
        f.st().LineTimer().start(100);
        f.type(typed);
        // While a file is pending, typed keys are held back; the whole answer goes out with the
        // key that ends it.
        QVERIFY(f.serial->takeWritten().isEmpty());
        f.press(Qt::Key(key));
        QCOMPARE(f.serial->takeWritten(), written);
        QVERIFY(!f.st().proto.FilePending);
        QCOMPARE(f.st().LinkSession->Status, accepted ? qint16(StatusTypes::DataMode) : qint16(StatusTypes::Receive));
        // Accepting stops the line timer along with the change to DataMode; a refusal leaves both
        // the timer and the status as they were.
        QCOMPARE(f.st().LineTimer().isRunning(), !accepted);
        const TransferState& t = f.st().Transfer;
        QCOMPARE(t.FileName, repeat ? QStringLiteral("OLD.TXT") : QStringLiteral("NEW.TXT"));
        // REPEAT takes the saved name, OLD.TXT, but starts over: the percentage goes from 40 to 0
        // and the direction from sending to receiving.
        if (repeat) {
            QCOMPARE(t.Percent, quint8(0));
            QCOMPARE(t.Direction, TransferState::Receiving);
        }
    }

    // A FILE= line typed by hand is completed by the terminal, which finds the file in the OutBox
    // and adds its size before the CR.
    void manualAnnouncement()
    {
        Fixture f;
        f.callUp(StatusTypes::Client);
        f.putInOutbox(QStringLiteral("Report.txt"), "12345");
        f.type(QStringLiteral("FILE=report.txt"));
        f.press(Qt::Key_Return);
        // The name goes out as it was typed, and the size is 5 for the bytes "12345".
        QCOMPARE(f.serial->takeWritten(), QByteArray("FILE=report.txt|SIZE=5\r"));
        QCOMPARE(f.st().Transfer.Direction, TransferState::Sending);
        // The transfer takes the name as it is on disk, although it was typed in lower case; the
        // remembered line is in upper case.
        QCOMPARE(f.st().Transfer.FileName, QStringLiteral("Report.txt"));
        QCOMPARE(f.st().LinkSession->Status, qint16(StatusTypes::WaitConfirmationSend));
        QCOMPARE(f.term.lastLine(), QStringLiteral("FILE=REPORT.TXT"));

        // A file that cannot be found gets ESC in place of its size.
        f.st().LinkSession->Status = StatusTypes::CommandMode;
        f.type(QStringLiteral("FILE=missing.txt"));
        f.press(Qt::Key_Return);
        QCOMPARE(f.serial->takeWritten(), QByteArray("FILE=missing.txt\x1b"));
    }

    // Keys go out at once, Backspace included, while the terminal builds its own copy of the line:
    // dirx less its last letter is remembered as DIR.
    void typedLine()
    {
        Fixture f;
        f.callUp(StatusTypes::Server);
        f.type(QStringLiteral("dirx"));
        f.press(Qt::Key_Backspace);
        f.press(Qt::Key_Return);
        QCOMPARE(f.serial->takeWritten(), QByteArray("dirx\b\r"));
        QCOMPARE(f.term.lastLine(), QStringLiteral("DIR"));
        // Other modes show what is typed; Ctrl+Down sends the last line again, without CR.
        QVERIFY(f.txt()->toPlainText().contains(QStringLiteral("dir")));
        f.press(Qt::Key_Down, Qt::ControlModifier);
        QCOMPARE(f.serial->takeWritten(), QByteArray("DIR"));
        f.type(QStringLiteral("ab"));
        // Escape goes out and drops the line typed so far, so the Enter that follows sends a bare
        // CR and the remembered line is still DIR.
        f.press(Qt::Key_Escape);
        QCOMPARE(f.serial->takeWritten(), QByteArray("ab\x1b"));
        f.press(Qt::Key_Return);
        QCOMPARE(f.serial->takeWritten(), QByteArray("\r"));
        QCOMPARE(f.term.lastLine(), QStringLiteral("DIR"));
    }

    // The keys are sent but not shown, as the text is left unchanged; showing them here as well
    // would double what the server echoes.
    void clientModeLeavesTheEchoToTheServer()
    {
        Fixture f;
        f.callUp(StatusTypes::Client);
        f.term.setText(QStringLiteral("COMMAND:"));
        f.type(QStringLiteral("dir"));
        QCOMPARE(f.serial->takeWritten(), QByteArray("dir"));
        QCOMPARE(f.term.text(), QStringLiteral("COMMAND:"));
    }

    // With the port disabled, the terminal works as a plain text field: keys change the text and
    // nothing is written.
    void closedPortKeysOnlyEdit()
    {
        Fixture f;
        f.st().portEvents().setEnabled(false);
        f.type(QStringLiteral("at"));
        f.press(Qt::Key_Return);
        QVERIFY(f.serial->takeWritten().isEmpty());
        QVERIFY(f.txt()->toPlainText().contains(QStringLiteral("at")));
    }

    void sendFilesStartsWhereItShould()
    {
        Fixture f;
        f.callUp(StatusTypes::Client);
        const QString folder = f.user()->UserFolderFullPath();
        f.button("Command2")->click();
        QCOMPARE(f.dialogs->shown.back().kind, QStringLiteral("open"));
        QCOMPARE(f.dialogs->shown.back().title, QStringLiteral("Выберите файлы для отправки"));
        QCOMPARE(QDir(f.dialogs->shown.back().text).absolutePath(), QDir(folder).absolutePath());
        f.putInOutbox(QStringLiteral("a.txt"), "a");
        f.button("Command2")->click();
        QCOMPARE(QDir(f.dialogs->shown.back().text).absolutePath(),
                 QDir(folder + QStringLiteral("/OutBox")).absolutePath());

        QTemporaryDir elsewhere;
        QFile file(elsewhere.filePath(QStringLiteral("b.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("bb");
        file.close();
        f.dialogs->openAnswers.push_back({file.fileName()});
        f.button("Command2")->click();
        QCOMPARE(f.serial->takeWritten(), QByteArray("FILE=b.bin|SIZE=2\r"));
        QCOMPARE(f.term.lastFolder(), QDir(elsewhere.path()).absolutePath());
        f.button("Command2")->click();
        QCOMPARE(QDir(f.dialogs->shown.back().text).absolutePath(), QDir(elsewhere.path()).absolutePath());
        // Closing the window forgets it.
        f.button("Command1")->click();
        QVERIFY(!f.term.isVisible());
        QVERIFY(f.term.lastFolder().isEmpty());
    }

    // The proposal is the selected text if there is one, otherwise the clipboard. With no answer
    // queued, the scripted dialog lets the proposal through, so it can be read from the bytes
    // sent.
    void fetchProposesTheSelectionOrTheClipboard()
    {
        Fixture f;
        f.callUp(StatusTypes::Client);
        f.term.setText(QStringLiteral("FILE LIST\r\nREPORT.TXT 120\r\n"));
        QTextCursor cursor = f.txt()->textCursor();
        // The first line has 9 characters and its line break takes one position, so the second
        // line starts at 10 and REPORT.TXT ends at 20.
        cursor.setPosition(10);
        cursor.setPosition(20, QTextCursor::KeepAnchor);
        f.txt()->setTextCursor(cursor);
        f.button("Command5")->click();
        QCOMPARE(f.dialogs->shown.back().kind, QStringLiteral("input"));
        QCOMPARE(f.dialogs->shown.back().text, QStringLiteral("Имя файла:"));
        QCOMPARE(f.dialogs->shown.back().title, QStringLiteral("Получить файл"));
        QCOMPARE(f.serial->takeWritten(), QByteArray("GETFILE REPORT.TXT\r\n"));

        cursor.clearSelection();
        // The cursor is a copy, so clearing its selection reaches the widget only when it is set
        // again.
        f.txt()->setTextCursor(cursor);
        QApplication::clipboard()->setText(QStringLiteral("PRICES.DBF"));
        f.button("Command5")->click();
        QCOMPARE(f.serial->takeWritten(), QByteArray("GETFILE PRICES.DBF\r\n"));
        // An empty answer ends it.
        f.dialogs->inputAnswers.push_back(QString());
        f.button("Command5")->click();
        // The clipboard still holds PRICES.DBF, so silence shows that the empty answer was used
        // and not replaced by the proposal.
        QVERIFY(f.serial->takeWritten().isEmpty());
    }

    void callBack()
    {
        Fixture f;
        f.callUp(StatusTypes::Client);
        f.button("Command6")->click();
        // Unlike GETFILE, this command ends with a bare CR and no line feed.
        QCOMPARE(f.serial->takeWritten(), QByteArray("CALLBACK\r"));
    }
};

QTEST_MAIN(TestTerminal)
#include "test_terminal.moc"
