#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/PortEvents.h"
#include "link/clsTimer.h"
#include "station/Startup.h"
#include "store/User.h"
#include "store/UserData.h"
#include "ui/TrayIcon.h"
#include "ui/UiStation.h"
#include "ui/frmTerminal.h"

#include <QAction>
#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

using namespace nelk;
using nelk::test::UiStation;

namespace {

// QIcon has no comparison of its own, so icons are compared by their pixels, rendered at one fixed
// size.
QImage shown(const QIcon& icon)
{
    return icon.pixmap(32, 32).toImage();
}

}  // namespace

class TestTray : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sevenDistinctImages()
    {
        QList<QImage> images;
        for (int i = 0; i < 7; ++i) {
            const QImage image = shown(TrayIcon::image(i));
            // (16, 16) is the middle of the 32 by 32 image. An alpha above 0 there rules out a
            // pixmap that exists but is wholly transparent.
            QVERIFY2(!image.isNull() && image.pixelColor(16, 16).alpha() > 0, qPrintable(QString::number(i)));
            QVERIFY2(!images.contains(image), qPrintable(QString::number(i)));
            images << image;
        }
    }

    // The entry shows the image the link state picks.
    void entryFollowsTheLink_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("image");
        QTest::newRow("port closed") << "closed" << 4;
        QTest::newRow("idle") << "idle" << 0;
        QTest::newRow("idle with tasks") << "tasks" << 5;
        QTest::newRow("ringing") << "ring" << 6;
        QTest::newRow("carrier") << "carrier" << 2;
        QTest::newRow("transfer") << "transfer" << 1;
    }
    void entryFollowsTheLink()
    {
        QFETCH(QString, state);
        QFETCH(int, image);
        UiStation ui;
        Station& st = ui.st();
        st.portEvents().setEnabled(state != QLatin1String("closed"));
        // The task is dated one day after the clock's present time, so it is waiting and not yet
        // due when the icon is picked.
        if (state == QLatin1String("tasks"))
            st.sheduler().tasks().Add(ui.clock->now().addDays(1), int(TaskTypes::Message), QStringLiteral("hello"));
        if (state == QLatin1String("ring"))
            ui.serial->raise(SerialControl::EvRing);
        if (state == QLatin1String("carrier") || state == QLatin1String("transfer"))
            ui.serial->setCarrier(true, false);
        // A transfer builds on the carrier set above and adds a current user and a running frame
        // timer. With the carrier alone the expected image is 2, with these it is 1.
        if (state == QLatin1String("transfer")) {
            st.userData().setCurrentUser(std::make_shared<User>(st));
            st.FrameTimer().start(100);
        }
        // The ring row leaves this call out: the ring event by itself must bring image 6 to the
        // entry.
        if (state != QLatin1String("ring"))
            st.portEvents().SetTrayIcon(0);
        TrayIcon& tray = ui.desktop.tray();
        QCOMPARE(tray.icon(), image);
        QVERIFY(tray.entry());
        QCOMPARE(shown(tray.entry()->icon()), shown(TrayIcon::image(image)));
    }

    void tipReachesTheEntryCut()
    {
        UiStation ui;
        ui.st().portEvents().setEnabled(true);
        ui.st().link.TooltipText = QString(70, QChar(u'ж'));
        ui.st().portEvents().SetTrayIcon(0);
        // Of the 70 characters set, the first 63 must arrive; a longer tip is cut, not dropped.
        QCOMPARE(ui.desktop.tray().entry()->toolTip(), QString(63, QChar(u'ж')));
    }

    void menuItemsAndTheirHandlers()
    {
        UiStation ui;
        Station& st = ui.st();
        st.startup().StartUp();
        TrayIcon& tray = ui.desktop.tray();
        QStringList captions;
        for (QAction* a : tray.menu().actions())
            if (!a->isSeparator())
                captions << a->text();
        QCOMPARE(captions,
                 (QStringList{"О программе", "Остановить", "Настройки", "Пользователи", "Терминал", "Выход"}));
        QCOMPARE(tray.entry()->contextMenu(), &tray.menu());
        QVERIFY(tray.entry()->isVisible());

        // Stop, then activate again: the port follows, and so does the caption.
        tray.action(QStringLiteral("mEnabledDisabled"))->trigger();
        QCoreApplication::processEvents();
        QVERIFY(!ui.serial->portOpen());
        QCOMPARE(tray.menuCaption(QStringLiteral("mEnabledDisabled")), QStringLiteral("Активизировать"));
        QCOMPARE(tray.icon(), 4);
        tray.action(QStringLiteral("mEnabledDisabled"))->trigger();
        QCoreApplication::processEvents();
        QVERIFY(ui.serial->portOpen());
        QCOMPARE(tray.menuCaption(QStringLiteral("mEnabledDisabled")), QStringLiteral("Остановить"));

        tray.action(QStringLiteral("mAbout"))->trigger();
        QCoreApplication::processEvents();
        QCOMPARE(ui.dialogs->shown.back().title, QStringLiteral("О программе"));

        tray.action(QStringLiteral("mDebug"))->trigger();
        QCoreApplication::processEvents();
        QVERIFY(ui.desktop.terminal().isVisible());
        QCOMPARE(ui.desktop.terminal().windowTitle(), QStringLiteral("Терминал"));

        tray.action(QStringLiteral("mExit"))->trigger();
        QCoreApplication::processEvents();
        QVERIFY(st.startup().ShutdownPending());
        QVERIFY(!tray.entry()->isVisible());
    }

    void leftButtonOpensTheMenu()
    {
        UiStation ui;
        TrayIcon& tray = ui.desktop.tray();
        bool opened = false;
        // The timer is set before the signal is emitted, because it can fire only in an event loop
        // that the open menu runs. There it notes that the menu is visible and closes it, which
        // lets the emit return. A menu that did not wait would leave opened false at the check.
        QTimer::singleShot(0, &tray.menu(), [&] {
            opened = tray.menu().isVisible();
            tray.menu().close();
        });
        Q_EMIT tray.entry()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(opened);
    }
};

QTEST_MAIN(TestTray)
#include "test_tray.moc"
