// The Terminal's "CallBack" button against a second station: the call logs on, asks to be
// called back and ends; the other station calls back at once, on a line that answers by itself
// on the first ring, and the exchange runs both ways.
#include "automation/RodiZudedi.h"
#include "link/PortSettings.h"
#include "link/SettingsFile.h"
#include "store/Connection.h"
#include "store/User.h"
#include "store/UserData.h"
#include "support/StationPair.h"
#include "ui/Desktop.h"
#include "ui/frmTerminal.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>

using namespace nelk;
using nelk::test::StationPair;

namespace {

QMap<QString, QByteArray> filesBelow(const QString& folder)
{
    QMap<QString, QByteArray> files;
    const QDir dir(folder);
    for (const QString& session : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir s(dir.filePath(session));
        for (const QString& name : s.entryList(QDir::Files)) {
            QFile f(s.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                files.insert(name.toUpper(), f.readAll());
        }
    }
    return files;
}

}  // namespace

class TestTerminalCallBack : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void callBackButtonExchangesBothWays()
    {
        Desktop desktop(std::make_unique<ScriptedDialogs>(), false);
        StationPair pair([&](StationServices& s) {
            StationServices views = desktop.services();
            s.terminal = std::move(views.terminal);
            s.tray = std::move(views.tray);
        });
        Station& client = pair.client.st();
        desktop.attach(client);
        // The calling station's modem answers the call-back on its first ring.
        client.settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Properties"),
                                       QStringLiteral("CountInDial"), QStringLiteral("1"));
        QVERIFY(client.portSettings().ReadCommProps(client.CurrentCommProps, true));
        QVERIFY(client.portSettings().ApplyCommProps(client.CurrentCommProps));
        const QByteArray fromServer = pair.putInOutbox(pair.server, QStringLiteral("price.txt"), 700);
        const QByteArray fromClient = pair.putInOutbox(pair.client, QStringLiteral("report.txt"), 300);
        const QString serverUser = pair.userFolder(pair.server);
        const QString clientUser = pair.userFolder(pair.client);

        frmTerminal& term = desktop.terminal();
        term.showWindow();
        term.findChild<QPushButton*>(QStringLiteral("Command6"))->click();
        QVERIFY(pair.pumpUntil([&] { return pair.client.events().contains(QStringLiteral("CALLBACK")); }));
        // The call-back: the server dials back, the client station answers and serves it.
        QVERIFY2(pair.pumpUntil(
                     [&] {
                         return pair.server.events().contains(QStringLiteral("COMPLETE"))
                                && !pair.server.st().LinkSession && !client.LinkSession;
                     },
                     120000),
                 qPrintable(pair.client.events().join('|') + QStringLiteral("\n") + pair.server.events().join('|')));
        QCOMPARE(filesBelow(clientUser + QStringLiteral("/InBox")),
                 (QMap<QString, QByteArray>{{QStringLiteral("PRICE.TXT"), fromServer}}));
        QCOMPARE(filesBelow(serverUser + QStringLiteral("/InBox")),
                 (QMap<QString, QByteArray>{{QStringLiteral("REPORT.TXT"), fromClient}}));
    }
};

QTEST_MAIN(TestTerminalCallBack)
#include "test_terminalcallback.moc"
