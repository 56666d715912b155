#include "automation/RodiZudedi.h"
#include "link/clsTimer.h"
#include "store/Connection.h"
#include "store/User.h"
#include "store/UserData.h"
#include "support/StationPair.h"
#include "ui/Desktop.h"
#include "ui/Mnemonics.h"
#include "ui/TrayIcon.h"
#include "ui/frmTerminal.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <QTimer>
#include <algorithm>

#include <functional>

using namespace nelk;
using nelk::test::StationPair;

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file of that name in the one session folder below the box that holds files.
QString received(nelk::test::PairStation& side, const QString& userFolder, const QString& box, const QString& name)
{
    const QString session = side.onlySession(userFolder, box);
    if (session.isEmpty())
        return QString();
    for (const QString& entry : QDir(session).entryList(QDir::Files))
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return session + QLatin1Char('/') + entry;
    return QString();
}

// Runs `seen` on every event of the watched widget. A loopback line can carry a whole file
// within one pass of the event loop, so what a transfer does to the window is watched as it
// happens, not between two passes.
class Watch final : public QObject {
public:
    Watch(QObject* watched, std::function<void(QEvent*)> seen) : m_seen(std::move(seen))
    {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        m_seen(event);
        return false;
    }

private:
    std::function<void(QEvent*)> m_seen;
};

}  // namespace

// One whole call worked only through the Terminal's buttons and keys, against a second station.
class TestTerminalCall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void wholeCall()
    {
        Desktop desktop(std::make_unique<ScriptedDialogs>(), false);
        StationPair pair([&](StationServices& s) {
            StationServices views = desktop.services();
            s.terminal = std::move(views.terminal);
            s.tray = std::move(views.tray);
        });
        Station& client = pair.client.st();
        desktop.attach(client);
        frmTerminal& term = desktop.terminal();
        auto* txt = term.findChild<QPlainTextEdit*>(QStringLiteral("txtTerm"));
        auto button = [&](const char* name) { return term.findChild<QPushButton*>(QLatin1String(name)); };
        auto check = [&](const char* name) { return term.findChild<QCheckBox*>(QLatin1String(name)); };
        auto enter = [&](const QString& line) {
            QTest::keyClicks(txt, line);
            QTest::keyClick(txt, Qt::Key_Return);
        };
        auto prompts = [&] { return term.text().count(QStringLiteral("COMMAND:")); };

        // The files watched during their transfer are several windows of the largest frames, so
        // that the transfer spans several round trips and is seen running.
        const QByteArray hello = pair.putInOutbox(pair.server, QStringLiteral("HELLO.TXT"), 400000);
        const QByteArray news = pair.putInOutbox(pair.server, QStringLiteral("NEWS.TXT"), 300);
        const QByteArray upload = pair.putInOutbox(pair.client, QStringLiteral("Up.bin"), 400000);
        const QString serverUser = pair.userFolder(pair.server);
        const QString clientUser = pair.userFolder(pair.client);

        term.showWindow();
        QCOMPARE(term.findChild<QComboBox*>(QStringLiteral("Combo1"))->currentText(), QStringLiteral("alpha"));

        // Dial with both boxes clear: after the logon the line stays up for work by hand.
        for (const char* name : {"Check2", "Check3"})
            if (check(name)->isChecked())
                check(name)->click();
        button("Command3")->click();
        QVERIFY(pair.pumpUntil([&] { return client.proto.LoggedOn && prompts() >= 1; }));
        QCOMPARE(plainCaption(button("Command3")->text()), QStringLiteral("Отключить"));
        QCOMPARE(term.windowTitle(), QStringLiteral("Терминал (клиент)"));
        QCOMPARE(txt->palette().color(QPalette::Base), QColor(0, 128, 0));

        // A command typed by hand; the server's echo shows it.
        const int before = prompts();
        enter(QStringLiteral("dir"));
        QVERIFY(pair.pumpUntil([&] { return prompts() > before; }));
        QVERIFY(term.text().contains(QStringLiteral("HELLO.TXT")));

        // Without automatic exchange an offer waits for the operator's Enter.
        check("Check1")->click();
        QVERIFY(!client.proto.AutoExchange);
        enter(QStringLiteral("getfile hello.txt"));
        QVERIFY(pair.pumpUntil([&] { return client.proto.FilePending; }));
        const int offered = prompts();
        // During the transfer the file buttons wait.
        bool waited = false;
        const Watch fetchButton(button("Command5"), [&](QEvent* e) {
            if (e->type() == QEvent::EnabledChange && !button("Command5")->isEnabled())
                waited = waited || (client.FrameTimer().isRunning() && !button("Command4")->isEnabled());
        });
        // The title and the tray's tip show the rate and the time left beside the percentage.
        const QRegularExpression progress(QStringLiteral(": \\d+%, \\d+ байт/с, осталось \\d+:\\d\\d$"));
        QStringList titles;
        bool tipShowedRate = false;
        const Watch title(&term, [&](QEvent* e) {
            if (e->type() != QEvent::WindowTitleChange)
                return;
            titles << term.windowTitle();
            tipShowedRate = tipShowedRate || client.tray().toolTip().contains(progress);
        });
        QTest::keyClick(txt, Qt::Key_Return);
        QVERIFY(pair.pumpUntil([&] {
            return !received(pair.client, clientUser, QStringLiteral("InBox"), "HELLO.TXT").isEmpty()
                   && !client.FrameTimer().isRunning();
        }));
        QCOMPARE(readFile(received(pair.client, clientUser, QStringLiteral("InBox"), "HELLO.TXT")), hello);
        QVERIFY(waited);
        QVERIFY2(std::any_of(titles.begin(), titles.end(),
                             [&](const QString& t) {
                                 return t.startsWith(QStringLiteral("Терминал (клиент) - прием файла HELLO.TXT: "))
                                        && t.contains(progress);
                             }),
                 qPrintable(titles.join(QLatin1Char('|'))));
        QVERIFY(tipShowedRate);

        // A file announced by hand, once the server's prompt is back.
        QVERIFY(pair.pumpUntil([&] { return prompts() > offered; }));
        QVERIFY(button("Command5")->isEnabled());
        bool sendWaited = false;
        const Watch sendButton(button("Command2"), [&](QEvent* e) {
            if (e->type() == QEvent::EnabledChange && !button("Command2")->isEnabled())
                sendWaited = sendWaited || client.FrameTimer().isRunning();
        });
        enter(QStringLiteral("FILE=up.bin"));
        QVERIFY(pair.pumpUntil([&] {
            return !received(pair.server, serverUser, QStringLiteral("InBox"), "UP.BIN").isEmpty()
                   && !pair.server.st().FrameTimer().isRunning() && !client.FrameTimer().isRunning();
        }));
        QCOMPARE(readFile(received(pair.server, serverUser, QStringLiteral("InBox"), "UP.BIN")), upload);
        QVERIFY(sendWaited);

        // "Получить файл" with automatic exchange on again.
        check("Check1")->click();
        pair.client.dialogs->inputAnswers.push_back(QStringLiteral("NEWS.TXT"));
        const int fetched = prompts();
        button("Command5")->click();
        QVERIFY(pair.pumpUntil([&] {
            return !received(pair.client, clientUser, QStringLiteral("InBox"), "NEWS.TXT").isEmpty()
                   && prompts() > fetched;
        }));
        QCOMPARE(readFile(received(pair.client, clientUser, QStringLiteral("InBox"), "NEWS.TXT")), news);

        // "Обмен" on the line that is up: both ways, and the line stays up afterwards.
        const QByteArray last = pair.putInOutbox(pair.server, QStringLiteral("LAST.TXT"), 1000);
        const QByteArray out = pair.putInOutbox(pair.client, QStringLiteral("OUT.TXT"), 256);
        for (const char* name : {"Check2", "Check3"})
            if (!check(name)->isChecked())
                check(name)->click();
        button("Command4")->click();
        QCOMPARE(readFile(received(pair.client, clientUser, QStringLiteral("InBox"), "LAST.TXT")), last);
        QVERIFY(pair.pumpUntil(
            [&] { return !received(pair.server, serverUser, QStringLiteral("InBox"), "OUT.TXT").isEmpty(); }));
        QCOMPARE(readFile(received(pair.server, serverUser, QStringLiteral("InBox"), "OUT.TXT")), out);
        QVERIFY(client.serial().cdHolding());
        QVERIFY(!QFile::exists(clientUser + QStringLiteral("/OutBox/OUT.TXT")));

        // Hang up: the dialogue's colours and the tray icon follow at once, with no port event
        // telling of it and no activation of the window.
        QCOMPARE(desktop.tray().icon(), 2);
        button("Command3")->click();
        QCOMPARE(txt->palette().color(QPalette::Base), QColor(192, 192, 192));
        QCOMPARE(desktop.tray().icon(), 0);
        QVERIFY(pair.pumpUntil([&] { return !client.serial().cdHolding() && !pair.server.st().serial().cdHolding(); }));
        QCOMPARE(plainCaption(button("Command3")->text()), QStringLiteral("Звонить"));
        QCOMPARE(term.windowTitle(), QStringLiteral("Терминал"));
        QCOMPARE(txt->palette().color(QPalette::Base), QColor(192, 192, 192));
        QVERIFY(pair.client.dialogs->messageTexts().isEmpty());
    }

    // "CallBack" without a line: the Terminal's station dials, asks to be called back and hangs
    // up; the other station calls back, logs on here and the files cross both ways, while the
    // window shows the call as one this side answered.
    void callBackThroughTheTerminal()
    {
        Desktop desktop(std::make_unique<ScriptedDialogs>(), false);
        StationPair pair([&](StationServices& s) {
            StationServices views = desktop.services();
            s.terminal = std::move(views.terminal);
            s.tray = std::move(views.tray);
        });
        Station& client = pair.client.st();
        desktop.attach(client);
        frmTerminal& term = desktop.terminal();
        auto button = [&](const char* name) { return term.findChild<QPushButton*>(QLatin1String(name)); };
        const QByteArray prices = pair.putInOutbox(pair.server, QStringLiteral("PRICES.TXT"), 3000);
        const QByteArray report = pair.putInOutbox(pair.client, QStringLiteral("REPORT.TXT"), 2000);
        const QString serverUser = pair.userFolder(pair.server);
        const QString clientUser = pair.userFolder(pair.client);
        term.showWindow();

        bool answeredHere = false;
        const Watch title(&term, [&](QEvent* e) {
            if (e->type() == QEvent::WindowTitleChange
                && term.windowTitle().startsWith(QStringLiteral("Терминал (сервер)")))
                answeredHere = answeredHere || button("Command4")->isHidden();
        });
        button("Command6")->click();
        QVERIFY(term.text().contains(QStringLiteral("ATD")));
        QVERIFY(pair.pumpUntil([&] { return pair.server.events().contains(QStringLiteral("RING alpha(200)")); }));
        QVERIFY(pair.pumpUntil(
            [&] {
                return !received(pair.server, serverUser, QStringLiteral("InBox"), "REPORT.TXT").isEmpty()
                       && !received(pair.client, clientUser, QStringLiteral("InBox"), "PRICES.TXT").isEmpty()
                       && !client.LinkSession && !pair.server.st().LinkSession;
            },
            180000));
        QCOMPARE(readFile(received(pair.server, serverUser, QStringLiteral("InBox"), "REPORT.TXT")), report);
        QCOMPARE(readFile(received(pair.client, clientUser, QStringLiteral("InBox"), "PRICES.TXT")), prices);
        QVERIFY(answeredHere);
        QCOMPARE(plainCaption(button("Command3")->text()), QStringLiteral("Звонить"));
        QVERIFY(!button("Command4")->isHidden());
        QCOMPARE(desktop.tray().icon(), 0);
        QVERIFY(pair.client.dialogs->messageTexts().isEmpty());
    }

    // "Обмен" waits inside the exchange while the window stays live: "Отключить" ends the wait.
    void hangUpEndsTheExchangeWait()
    {
        Desktop desktop(std::make_unique<ScriptedDialogs>(), false);
        StationPair pair([&](StationServices& s) {
            StationServices views = desktop.services();
            s.terminal = std::move(views.terminal);
            s.tray = std::move(views.tray);
        });
        Station& client = pair.client.st();
        desktop.attach(client);
        frmTerminal& term = desktop.terminal();
        auto button = [&](const char* name) { return term.findChild<QPushButton*>(QLatin1String(name)); };
        pair.putInOutbox(pair.server, QStringLiteral("BIG.DAT"), 2000000);
        const QString clientUser = pair.userFolder(pair.client);
        auto check = [&](const char* name) { return term.findChild<QCheckBox*>(QLatin1String(name)); };
        term.showWindow();
        // The line first (without one, "Обмен" dials asking for a call-back).
        for (const char* name : {"Check2", "Check3"})
            if (check(name)->isChecked())
                check(name)->click();
        button("Command3")->click();
        QVERIFY(
            pair.pumpUntil([&] { return client.proto.LoggedOn && term.text().contains(QStringLiteral("COMMAND:")); }));
        check("Check3")->click();

        // The operator's click, once the caption says the file is a tenth in.
        bool hungUp = false;
        QString callCaption;
        const Watch caption(&term, [&](QEvent* e) {
            if (e->type() != QEvent::WindowTitleChange || hungUp || !client.FrameTimer().isRunning()
                || client.Transfer.Percent < 10)
                return;
            hungUp = true;
            QTimer::singleShot(0, &term, [&] {
                callCaption = plainCaption(button("Command3")->text());
                button("Command3")->click();
            });
        });
        button("Command4")->click();  // fetches: returns once the hang-up ends the wait
        QVERIFY(hungUp);
        QCOMPARE(callCaption, QStringLiteral("Отключить"));
        QVERIFY(!client.serial().cdHolding() || pair.pumpUntil([&] { return !client.serial().cdHolding(); }));
        QCOMPARE(client.link.LinkMode, qint32(StatusTypes::Wait));
        QCOMPARE(plainCaption(button("Command3")->text()), QStringLiteral("Звонить"));
        QVERIFY(received(pair.client, clientUser, QStringLiteral("InBox"), "BIG.DAT").isEmpty());
    }
};

QTEST_MAIN(TestTerminalCall)
#include "test_terminalcall.moc"
