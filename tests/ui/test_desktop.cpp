#include "automation/RodiZudedi.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "station/Startup.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "ui/Desktop.h"
#include "ui/TrayIcon.h"
#include "ui/UiStation.h"
#include "ui/frmMenu.h"
#include "ui/frmProperties.h"
#include "ui/frmTerminal.h"
#include "ui/frmUsers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFocusEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>

using namespace nelk;
using nelk::test::UiStation;

namespace {

// Runs `act` on the first visible modal widget of type W, once it shows.
template <typename W>
void whenShown(std::function<void(W*)> act)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        if (auto* w = qobject_cast<W*>(QApplication::activeModalWidget()); w && w->isVisible()) {
            poll->stop();
            poll->deleteLater();
            act(w);
        }
    });
    poll->start(0);
}

// The operator enters a box, types the text and leaves it.
void edit(QLineEdit* box, const QString& text)
{
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(box, &in);
    box->setText(text);
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(box, &out);
}

// A station with two users in USERS.ini, alpha current, shown on a desktop of scripted dialogs.
struct Office : UiStation {
    Office()
    {
        UserData& data = st().userData();
        data.Add(1, QStringLiteral("alpha"), QStringLiteral("secret"), QString(), QStringLiteral("100"));
        data.Add(2, QStringLiteral("beta"), QStringLiteral("secret"), QString(), QStringLiteral("200"));
        data.SaveUsers();
        data.LoadUsers();
        data.AssignCurrentUser(1, QString(), true);
        st().portEvents().setEnabled(true);
        st().CurrentCommProps.Dialling = QStringLiteral("T");
    }
    frmUsers& window()
    {
        desktop.showUsersWindow();
        return *static_cast<UsersWindowHost&>(st().usersWindow()).window();
    }
    template <typename T = QWidget>
    T* in(QWidget& w, const char* name)
    {
        return w.findChild<T*>(QLatin1String(name));
    }
    QString usersIni() const
    {
        QFile f(st().userData().usersFile());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    Station& st() const { return *station; }
    // What the Terminal dials for the user it shows.
    QByteArray terminalDials()
    {
        frmTerminal& term = desktop.terminal();
        term.showWindow();
        serial->takeWritten();
        term.findChild<QPushButton*>(QStringLiteral("Command3"))->click();
        const QByteArray written = serial->takeWritten();
        st().rodi().StopPort();
        serial->takeWritten();
        return written;
    }
};

}  // namespace

class TestDesktop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The real event loop, the real dialogs: every window and box opened and closed, and the
    // station still answers a caller afterwards.
    void closingWindowsNeverEndsTheStation()
    {
        QTemporaryDir dir;
        Desktop desktop;
        StationServices services = desktop.services();
        Station st(dir.path(), std::move(services));
        SettingsFile& ini = st.settings();
        const QString nelk = QStringLiteral("NELK");
        ini.WriteSetting(nelk, QStringLiteral("Ports"), QStringLiteral("Com1"), QStringLiteral("virtual"));
        ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Listen"), QStringLiteral("127.0.0.1:0"));
        ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("RingInterval"), QStringLiteral("100"));
        ini.WriteSetting(nelk, QStringLiteral("Properties"), QStringLiteral("CountInDial"), QStringLiteral("1"));
        desktop.attach(st);
        QVERIFY(st.startup().FormLoad(QString()));
        const auto* serial = dynamic_cast<const RoutedSerialControl*>(&st.serial());
        QVERIFY(serial && serial->virtualModem());
        const quint16 line = serial->virtualModem()->listenPort();

        QByteArray greeting;
        QTimer::singleShot(0, [&] {
            whenShown<QMessageBox>([](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
            st.startup().mAbout();
            whenShown<frmProperties>(
                [](frmProperties* d) { d->findChild<QPushButton*>(QStringLiteral("cmdCancel"))->click(); });
            desktop.showSettings();
            desktop.showTerminal();
            QCoreApplication::processEvents();
            desktop.terminal().findChild<QPushButton*>(QStringLiteral("Command1"))->click();
            desktop.showUsersWindow();
            QCoreApplication::processEvents();
            static_cast<UsersWindowHost&>(st.usersWindow()).window()->close();
            whenShown<QMessageBox>([](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
            st.rodi().setEnabledMessages(true);
            st.rodi().OptionalMsgBox(QStringLiteral("Напоминание"), QString(), 12, 0, QString());
            QCoreApplication::processEvents();

            // A caller on the virtual modem's line: the station answers and greets it.
            QTcpSocket caller;
            caller.connectToHost(QHostAddress::LocalHost, line);
            QEventLoop wait;
            QObject::connect(&caller, &QTcpSocket::readyRead, &wait, [&] {
                greeting += caller.readAll();
                if (greeting.contains("USER:"))
                    wait.quit();
            });
            QTimer::singleShot(20000, &wait, &QEventLoop::quit);
            wait.exec();
            QCoreApplication::exit(42);
        });
        QCOMPARE(QCoreApplication::exec(), 42);
        QVERIFY2(greeting.contains("CONNECT") && greeting.contains("USER:"), greeting.constData());
        QVERIFY(!st.startup().ShutdownPending());
        st.rodi().StopPort();
    }

    // No tray host: the program shows a window with the tray menu's items instead of nothing.
    void withoutATrayHostAWindowHasTheMenu()
    {
        UiStation ui(false);
        ui.st().startup().StartUp();
        QTRY_VERIFY(ui.desktop.menuWindow() && ui.desktop.menuWindow()->isVisible());
        frmMenu& menu = *ui.desktop.menuWindow();
        QStringList captions;
        for (const QString& name : TrayIcon::itemNames())
            captions << menu.findChild<QToolButton*>(name)->text();
        QCOMPARE(captions,
                 (QStringList{"О программе", "Остановить", "Настройки", "Пользователи", "Терминал", "Выход"}));
        menu.findChild<QToolButton*>(QStringLiteral("mDebug"))->click();
        QTRY_VERIFY(ui.desktop.terminal().isVisible());
        menu.findChild<QToolButton*>(QStringLiteral("mEnabledDisabled"))->click();
        QTRY_COMPARE(menu.findChild<QToolButton*>(QStringLiteral("mEnabledDisabled"))->text(),
                     QStringLiteral("Активизировать"));
        QVERIFY(!ui.serial->portOpen());
        // Closing it keeps the program; a second copy's call shows it again.
        menu.close();
        QVERIFY(!ui.st().startup().ShutdownPending());
        ui.desktop.raise();
        QVERIFY(menu.isVisible() && !menu.isMinimized());
    }

    // "Выход" in the middle of a call asks before it cuts the call.
    void exitDuringACallAsksFirst()
    {
        UiStation ui;
        ui.st().startup().StartUp();
        ui.serial->setCarrier(true, false);
        ui.dialogs->messageAnswers.push_back(Dialogs::No);
        ui.st().startup().mExit();
        QVERIFY(ui.dialogs->messageTexts().last().startsWith(QStringLiteral("Идёт сеанс связи")));
        QVERIFY(!ui.st().startup().ShutdownPending());
        ui.dialogs->messageAnswers.push_back(Dialogs::Yes);
        ui.st().startup().mExit();
        QVERIFY(ui.st().startup().ShutdownPending());
    }

    void qtTextsAreRussian()
    {
        Desktop desktop(std::make_unique<ScriptedDialogs>(), false);
        QMessageBox box;
        QCOMPARE(box.addButton(QMessageBox::Yes)->text().remove(QLatin1Char('&')), QStringLiteral("Да"));
        QCOMPARE(box.addButton(QMessageBox::Cancel)->text().remove(QLatin1Char('&')), QStringLiteral("Отмена"));
    }

    // "Отменить" (or "No" on closing) reloads the list; the Terminal must not go on with the
    // object that held the discarded edit, not even after a corrected number was saved.
    void discardedEditsReachNoCall()
    {
        Office f;
        frmUsers& w = f.window();
        QCOMPARE(f.in<QListWidget>(w, "cUsers")->currentItem()->text(), QStringLiteral("alpha"));
        edit(f.in<QLineEdit>(w, "Phone"), QStringLiteral("999"));
        f.dialogs->messageAnswers.push_back(Dialogs::Yes);
        f.in<QPushButton>(w, "Command3")->click();
        QVERIFY(f.terminalDials().contains("ATDT100\r"));
        QCOMPARE(f.st().userData().currentUserPeek().get(), f.st().userData().Users()->GetUserFromID(1).get());

        frmUsers& again = f.window();
        edit(f.in<QLineEdit>(again, "Phone"), QStringLiteral("555"));
        f.in<QPushButton>(again, "Command5")->click();
        QVERIFY(f.usersIni().contains(QStringLiteral("Phone=555")));
        QVERIFY(f.terminalDials().contains("ATDT555\r"));
    }

    // A save notices USERS.ini edited by hand since it was read, and asks.
    void handEditBeforeASave_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("phoneInFile");
        QTest::addColumn<QString>("phoneShown");
        QTest::newRow("reload") << int(Dialogs::Yes) << "777"
                                << "777";
        QTest::newRow("overwrite") << int(Dialogs::No) << "333"
                                   << "333";
        QTest::newRow("cancel") << int(Dialogs::Cancel) << "777"
                                << "333";
    }
    void handEditBeforeASave()
    {
        QFETCH(int, answer);
        QFETCH(QString, phoneInFile);
        QFETCH(QString, phoneShown);
        Office f;
        frmUsers& w = f.window();
        QString text = f.usersIni();
        text.replace(QStringLiteral("Phone=100"), QStringLiteral("Phone=777"));
        QFile file(f.st().userData().usersFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        file.close();
        edit(f.in<QLineEdit>(w, "Phone"), QStringLiteral("333"));
        f.dialogs->messageAnswers.push_back(answer);
        f.in<QPushButton>(w, "Command5")->click();
        QVERIFY(f.dialogs->messageTexts().last().startsWith(QStringLiteral("Файл USERS.ini изменён")));
        QVERIFY(f.usersIni().contains(QStringLiteral("Phone=") + phoneInFile));
        QCOMPARE(f.in<QLineEdit>(w, "Phone")->text(), phoneShown);
        // Without a hand edit, a save asks nothing.
        const qsizetype asked = f.dialogs->messageTexts().size();
        if (answer != Dialogs::Cancel) {
            edit(f.in<QLineEdit>(w, "Phone"), QStringLiteral("444"));
            f.in<QPushButton>(w, "Command5")->click();
            QCOMPARE(f.dialogs->messageTexts().size(), asked);
            QVERIFY(f.usersIni().contains(QStringLiteral("Phone=444")));
        }
    }

    // While the window is open, files and sessions that a call adds show up, selections kept.
    void usersWindowFollowsTheStore()
    {
        Office f;
        frmUsers& w = f.window();
        auto* outbox = f.in<QListWidget>(w, "FilesToSend");
        const QString folder = f.st().userData().Users()->GetUserFromID(1)->UserFolderFullPath();
        QFile a(folder + QStringLiteral("/OutBox/a.txt"));
        QVERIFY(a.open(QIODevice::WriteOnly));
        a.close();
        f.st().rodi().RaiseEventChangeStatus(13, 0, QStringLiteral("COMPLETE"), QStringLiteral("Завершено"));
        QTRY_COMPARE(outbox->count(), 1);
        outbox->item(0)->setSelected(true);
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/InBox/2026.12.30 101500")));
        QFile r(folder + QStringLiteral("/InBox/2026.12.30 101500/r.txt"));
        QVERIFY(r.open(QIODevice::WriteOnly));
        r.close();
        QFile b(folder + QStringLiteral("/OutBox/b.txt"));
        QVERIFY(b.open(QIODevice::WriteOnly));
        b.close();
        f.st().rodi().RaiseEventChangeStatus(10, 5, QStringLiteral("Disconnect"), QStringLiteral("Связь потеряна"));
        QTRY_COMPARE(f.in<QListWidget>(w, "Sessions")->count(), 1);
        QCOMPARE(outbox->count(), 2);
        QVERIFY(outbox->item(0)->isSelected() && !outbox->item(1)->isSelected());
        QCOMPARE(f.in<QListWidget>(w, "cFilesReceived")->count(), 1);
    }

    // Nobody current yet: the first show refreshes as after a change of user.
    void firstShowHasCloseAndCheckBoxes()
    {
        Office f;
        f.st().userData().setCurrentUser(nullptr);
        frmTerminal& term = f.desktop.terminal();
        term.showWindow();
        QVERIFY(term.findChild<QPushButton*>(QStringLiteral("Command1"))->isVisible());
        QVERIFY(term.findChild<QWidget*>(QStringLiteral("Picture2"))->isVisible());
        QVERIFY(term.findChild<QCheckBox*>(QStringLiteral("Check2"))->isVisible());
        QCOMPARE(f.st().userData().currentUserPeek()->UserName(), QStringLiteral("alpha"));
    }

    void keyboardReachesEveryAction()
    {
        Office f;
        frmUsers& w = f.window();
        QApplication::setActiveWindow(&w);
        // Every label-button takes the focus from the keyboard and has a name for a screen reader.
        const auto buttons = w.findChildren<QToolButton*>();
        QVERIFY(buttons.size() >= 15);
        for (QToolButton* b : buttons) {
            QVERIFY2(b->focusPolicy() & Qt::TabFocus, qPrintable(b->objectName()));
            QVERIFY2(!b->accessibleName().isEmpty(), qPrintable(b->objectName()));
        }
        auto* add = f.in<QToolButton>(w, "Label16");
        add->setFocus(Qt::TabFocusReason);
        QTest::keyClick(add, Qt::Key_Space);
        QVERIFY(f.in<QWidget>(w, "pctNewUser")->isVisible());

        // In the Terminal, Tab goes to the line; Ctrl+Tab leaves the text for the buttons.
        frmTerminal& term = f.desktop.terminal();
        term.showWindow();
        QApplication::setActiveWindow(&term);
        auto* txt = term.findChild<QPlainTextEdit*>(QStringLiteral("txtTerm"));
        txt->setFocus();
        f.serial->takeWritten();
        QTest::keyClick(txt, Qt::Key_Tab);
        QCOMPARE(f.serial->takeWritten(), QByteArray("\t"));
        QTest::keyClick(txt, Qt::Key_Tab, Qt::ControlModifier);
        QVERIFY(!txt->hasFocus());
        QVERIFY(f.serial->takeWritten().isEmpty());
        // Every button and check box has an Alt letter of its own, in both windows.
        for (QWidget* window : {static_cast<QWidget*>(&term), static_cast<QWidget*>(&w)}) {
            QList<QKeySequence> keys;
            for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
                if (qobject_cast<QToolButton*>(b))
                    continue;
                QVERIFY2(!b->shortcut().isEmpty(), qPrintable(b->objectName()));
                QVERIFY2(!keys.contains(b->shortcut()), qPrintable(b->objectName()));
                keys << b->shortcut();
            }
        }
        f.st().rodi().StopPort();
    }

    // The settings dialog's Cancel takes the focus, and leaving by it checks nothing.
    void settingsCancelTakesTheFocus()
    {
        Office f;
        frmProperties dialog(f.st());
        QVERIFY(dialog.load());
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        auto* cancel = dialog.findChild<QPushButton*>(QStringLiteral("cmdCancel"));
        QVERIFY(cancel->focusPolicy() & Qt::TabFocus);
        auto* timeout = dialog.findChild<QLineEdit*>(QStringLiteral("txtCarrierDetectTimeout"));
        timeout->setFocus();
        timeout->setText(QStringLiteral("abc"));
        cancel->setFocus(Qt::TabFocusReason);
        QVERIFY(cancel->hasFocus());
        QTest::keyClick(cancel, Qt::Key_Space);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
        QVERIFY(f.dialogs->messageTexts().isEmpty());
    }
};

QTEST_MAIN(TestDesktop)
#include "test_desktop.moc"
