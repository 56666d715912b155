#include "ui/frmUsers.h"

#include "automation/RodiZudedi.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "station/Startup.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "support/TestStation.h"
#include "ui/Desktop.h"
#include "ui/Mnemonics.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace nelk;
using namespace nelk::test;

namespace {

const QString kFirst = QStringLiteral("2026.12.01 093000");   // r1.txt received, s1.txt sent
const QString kSecond = QStringLiteral("2026.12.02 180500");  // r2.txt and r3.txt received

// Two users in the default users folder: Petr (listed first in USERS.ini, nothing on disk
// but his boxes) and Ivan with two files in his OutBox and two sessions.
struct Fixture {
    Fixture()
    {
        ts.writeFile("Users/USERS.ini",
                     "[2]\r\nUserName=Petr\r\nPassword=petr-pw\r\nFolder=./Petr\r\nPhone=202\r\n"
                     "[1]\r\nUserName=Ivan\r\nPassword=Ivan-s3cret\r\nFolder=./Ivan\r\nPhone=101\r\n");
        for (const char* box : {"InBox", "OutBox", "Sent"}) {
            QDir().mkpath(ts.path(QStringLiteral("Users/Petr/") + box));
            QDir().mkpath(ts.path(QStringLiteral("Users/Ivan/") + box));
        }
        ts.writeFile("Users/Ivan/OutBox/b.txt", "b");
        ts.writeFile("Users/Ivan/OutBox/a.txt", "a");
        ts.writeFile("Users/Ivan/InBox/" + kFirst + "/r1.txt", "r1");
        ts.writeFile("Users/Ivan/Sent/" + kFirst + "/s1.txt", "s1");
        ts.writeFile("Users/Ivan/InBox/" + kSecond + "/r2.txt", "r2");
        ts.writeFile("Users/Ivan/InBox/" + kSecond + "/r3.txt", "r3");
        st().rodi().setEnabledEvents(true);
        st().rodi().setExtCourel(&ts.messenger);
        st().rodi().setEnabledMessages(false);
        QVERIFY(st().userData().LoadUsers());
        usersIni = ts.readFile("Users/USERS.ini");
    }

    Station& st() { return *ts.station; }
    std::shared_ptr<Users> users() { return st().userData().Users(); }

    // Opening is a separate step so that a test can first add files or folders that the window is
    // to find. The folder opener is replaced by one that only records the path, so no file manager
    // starts.
    frmUsers& open()
    {
        window = std::make_unique<frmUsers>(st());
        window->setFolderOpener([this](const QString& path) { opened << path; });
        window->show();
        return *window;
    }
    template <typename T = QWidget>
    T* w(const char* name) const
    {
        T* found = window->findChild<T*>(QLatin1String(name));
        // A misspelled control name ends the whole run with that name in the output, where a null
        // pointer would crash without saying which control was meant.
        if (!found)
            qFatal("no control %s", name);
        return found;
    }
    QListWidget* list(const char* name) const { return w<QListWidget>(name); }
    QLineEdit* box(const char* name) const { return w<QLineEdit>(name); }

    void click(const char* name) { QTest::mouseClick(w(name), Qt::LeftButton); }
    // The operator enters a box, types the text and leaves it.
    void edit(const char* name, const QString& text)
    {
        // The focus events are sent to the box directly, so the real keyboard focus plays no part.
        // setText alone does not hand the value over; leaving the box does, and the reason has to
        // be an ordinary one such as Tab, because a focus loss to another window is not counted as
        // leaving.
        QLineEdit* b = box(name);
        QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
        QApplication::sendEvent(b, &in);
        b->setText(text);
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(b, &out);
    }
    // The pointer moves over a part of the window: the move reaches the control itself, or, as
    // for a control that does not track the pointer, the window.
    void pointerOver(QWidget* target, bool viaWindow = false)
    {
        // The point lies 3 pixels inside the target and is taken through global coordinates into
        // those of the receiver. A move sent to the window therefore still has its position over
        // the target.
        const QPointF global = target->mapToGlobal(QPointF(3, 3));
        QWidget* receiver = viaWindow ? window.get() : target;
        QMouseEvent move(QEvent::MouseMove, receiver->mapFromGlobal(global), global, Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(receiver, &move);
    }
    void select(const char* name, const QList<int>& rows)
    {
        // Old selections are cleared first, so exactly the given rows end up selected; an empty
        // list of rows leaves nothing selected.
        QListWidget* l = list(name);
        l->clearSelection();
        for (int row : rows)
            l->item(row)->setSelected(true);
        // The Current flag moves the current row without touching the selection. Without it,
        // setting the current row could reduce rows {0, 2} to row 0 alone.
        if (!rows.isEmpty())
            l->setCurrentRow(rows.first(), QItemSelectionModel::Current);
    }
    void selectUser(const QString& name)
    {
        const auto found = list("cUsers")->findItems(name, Qt::MatchExactly);
        // A failed comparison returns from this helper, so first() is not called on an empty
        // result.
        QCOMPARE(found.size(), 1);
        list("cUsers")->setCurrentItem(found.first());
    }
    QStringList messages() const { return ts.dialogs->messageTexts(); }
    QString user(const QString& rel) const { return ts.path("Users/" + rel); }

    // Members are destroyed in reverse order, so the window goes before the station it was made
    // with.
    TestStation ts;
    QByteArray usersIni;
    std::unique_ptr<frmUsers> window;
    QStringList opened;
};

// A Station shown on a desktop as the program makes it, with scripted dialogs.
struct OnDesktop {
    // The desktop supplies the views, while the clock and the serial port are replaced by fakes
    // before the station takes the services over. The desktop can be attached only once the
    // station exists, so that comes last.
    OnDesktop() : desktop(std::make_unique<ScriptedDialogs>(), false)
    {
        StationServices services = desktop.services();
        services.timers = std::make_unique<ManualClock>();
        auto serial = std::make_unique<FakeSerialControl>();
        // The port is opened while the local pointer still owns it; after the move below that
        // pointer is empty.
        serial->setPortOpen(true);
        services.serial = std::move(serial);
        st = std::make_unique<Station>(dir.path(), std::move(services));
        desktop.attach(*st);
    }

    // The order of these members matters: the station is destroyed first, then the desktop whose
    // views it was given, and the temporary folder last, when nothing uses its files.
    QTemporaryDir dir;
    Desktop desktop;
    std::unique_ptr<Station> st;
};

// Only visible windows count, so one that is closed but still waits for its deletion is not found.
QList<QWidget*> openWindows()
{
    QList<QWidget*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("frmUsers") && w->isVisible())
            found << w;
    return found;
}

QStringList texts(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

}  // namespace

class TestUsersWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void showsTheDatabase()
    {
        Fixture f;
        f.open();
        QCOMPARE(f.window->windowTitle(), QStringLiteral("Пользователи"));
        QCOMPARE(f.box("Text1")->text(), f.ts.path("Users/"));
        QCOMPARE(texts(f.list("cUsers")), QStringList({"Ivan", "Petr"}));
        QCOMPARE(f.box("UserFolder")->text(), QStringLiteral("./Ivan"));
        QCOMPARE(f.box("Phone")->text(), QStringLiteral("101"));
        QCOMPARE(texts(f.list("FilesToSend")), QStringList({"a.txt", "b.txt"}));
        QCOMPARE(texts(f.list("Sessions")), QStringList({"2026.12.01 09:30:00", "2026.12.02 18:05:00"}));
        // The first session is selected: its files are listed.
        QCOMPARE(texts(f.list("cFilesSended")), QStringList({"s1.txt"}));
        QCOMPARE(texts(f.list("cFilesReceived")), QStringList({"r1.txt"}));
        f.select("Sessions", {0, 1});
        QCOMPARE(texts(f.list("cFilesReceived")), QStringList({"r1.txt", "r2.txt", "r3.txt"}));
        QVERIFY(f.w("Command5")->isHidden());
        QVERIFY(f.w("Command3")->isHidden());
        QCOMPARE(plainCaption(f.w<QPushButton>("Command1")->text()), QStringLiteral("Звонить"));

        f.selectUser("Petr");
        QCOMPARE(f.box("Phone")->text(), QStringLiteral("202"));
        QVERIFY(texts(f.list("FilesToSend")).isEmpty());
        QVERIFY(texts(f.list("Sessions")).isEmpty());
        QVERIFY(texts(f.list("cFilesReceived")).isEmpty());
    }

    void reportsAreShownWhileOpen()
    {
        Fixture f;
        f.open();
        QVERIFY(f.st().rodi().EnabledMessages());
        f.window->close();
        // Closing has to put back the value found at opening, here off as the fixture set it.
        QVERIFY(!f.st().rodi().EnabledMessages());
    }

    void passwordNeverVisible()
    {
        Fixture f;
        f.open();
        QLineEdit* pw = f.box("UserPassword");
        QCOMPARE(pw->echoMode(), QLineEdit::Password);
        // The blanks around the password are dropped when the box is left, so "  N3w-secret " is
        // stored as "N3w-secret".
        f.edit("UserPassword", "  N3w-secret ");
        QCOMPARE(f.users()->GetUserFromName("Ivan")->UserPassword(), QStringLiteral("N3w-secret"));
        f.click("Label16");
        f.box("NewUserPssw")->setText("panel-secret");
        for (QLineEdit* b : {pw, f.box("NewUserPssw")}) {
            QCOMPARE(b->echoMode(), QLineEdit::Password);
            const QString secret = b->text();
            // Every string contains the empty string, so the searches below mean something only if
            // the box really holds a password.
            QVERIFY(!secret.isEmpty());
            // Searching for the first three characters, "N3w" or "pan", also catches a display
            // that shows only the beginning of the password.
            QVERIFY(!b->displayText().contains(secret.left(3)));
            QVERIFY(!b->toolTip().contains(secret));
            QVERIFY(!b->accessibleName().contains(secret));
            // Screen readers get a control's contents through this interface and not from the
            // painted text, so the echo mode alone does not prove that the password stays hidden
            // there.
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
            QVERIFY(a);
            QVERIFY(!a->text(QAccessible::Value).contains(secret));
            QVERIFY(!a->text(QAccessible::Name).contains(secret));
        }
        // Both passwords entered above contain the word "secret", so one search covers them in the
        // events and in the messages.
        for (const auto& e : f.ts.messenger.events)
            QVERIFY(!e.descrEn.contains("secret") && !e.descrRu.contains("secret"));
        for (const QString& text : f.messages())
            QVERIFY(!text.contains("secret"));
    }

    void addUserThroughPanelAndSave()
    {
        Fixture f;
        f.open();
        f.click("Label16");
        QWidget* panel = f.w("pctNewUser");
        QVERIFY(panel->isVisible());
        // Just below the "+", left-aligned with it.
        const QPoint plus = f.w("Label16")->mapTo(f.window.get(), QPoint(0, f.w("Label16")->height()));
        QCOMPARE(panel->pos(), plus);
        // The database holds users 1 and 2, so the panel suggests number 3. The same number
        // returns as the section [3] once the new user is saved.
        QCOMPARE(f.box("NewUserName")->text(), QStringLiteral("User3"));
        QCOMPARE(f.box("NewUserFolder")->text(), QStringLiteral("./User3"));
        f.box("NewUserName")->setText("Olga");
        // The folder is typed without "./" on purpose; the saved section must hold it as "./Olga".
        f.box("NewUserFolder")->setText("Olga");
        f.box("NewUserPssw")->setText("olga-pw");
        f.box("NewUserPhone")->setText("303");
        f.click("Label24");  // the question to create her folder takes its default, Yes
        QVERIFY(f.messages().last().contains("Olga' не существует! Создать?"));
        QVERIFY(!panel->isVisible());
        QCOMPARE(texts(f.list("cUsers")), QStringList({"Ivan", "Olga", "Petr"}));
        // Her three boxes exist on disk as soon as she is added, although USERS.ini is written
        // only by the save further down.
        for (const char* box : {"InBox", "OutBox", "Sent"})
            QVERIFY(QFileInfo(f.user(QStringLiteral("Olga/") + box)).isDir());
        QVERIFY(f.w("Command5")->isVisible());
        // Adding changes the users in memory only. The button for saving appears, while the file
        // still has its old bytes.
        QCOMPARE(f.ts.readFile("Users/USERS.ini"), f.usersIni);

        f.click("Command5");
        const QByteArray saved = f.ts.readFile("Users/USERS.ini");
        // The new user gets a section of her own with all four values, and the two who were there
        // before must still be in the file.
        QVERIFY(saved.contains("[3]\r\nUserName=Olga\r\nPassword=olga-pw\r\nFolder=./Olga\r\nPhone=303\r\n"));
        QVERIFY(saved.contains("UserName=Petr") && saved.contains("UserName=Ivan"));
        // Saving also records the users folder in the station's settings.
        QCOMPARE(f.st().settings().ReadSetting("NELK", "Users", "UsersFolder"), f.ts.path("Users/"));
        QVERIFY(!f.users()->ChangesExist());
        QVERIFY(f.w("Command5")->isHidden());
    }

    void panelClosesWhenThePointerLeaves_data()
    {
        QTest::addColumn<bool>("edited");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("stillShown");
        QTest::addColumn<bool>("added");
        // An answer of 0 means that none is queued, as an unchanged panel must close without a
        // question.
        QTest::newRow("unchanged: closes quietly") << false << 0 << false << false << false;
        QTest::newRow("edited, Yes: added") << true << int(Dialogs::Yes) << true << false << true;
        QTest::newRow("edited, No: dropped") << true << int(Dialogs::No) << true << false << false;
        QTest::newRow("edited, Cancel: pinned") << true << int(Dialogs::Cancel) << true << true << false;
    }
    void panelClosesWhenThePointerLeaves()
    {
        QFETCH(bool, edited);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(bool, stillShown);
        QFETCH(bool, added);
        Fixture f;
        f.open();
        f.click("Label16");
        // Moving within the panel is not leaving it.
        f.pointerOver(f.box("NewUserName"));
        // This move is delivered to the window and not to the label, so the window has to judge by
        // the position whether the pointer is still within the panel.
        f.pointerOver(f.w("Label18"), true);
        QVERIFY(f.w("pctNewUser")->isVisible());
        if (edited)
            f.box("NewUserName")->setText("Olga");
        if (answer)
            f.ts.dialogs->messageAnswers.push_back(answer);
        // The count before the move is also the index of the first message raised after it, which
        // is how the question is found below.
        const qsizetype before = f.messages().size();
        // Mouse events over a list arrive at its viewport, not at the list widget itself, so the
        // move is sent there.
        f.pointerOver(f.list("cUsers")->viewport());
        QCOMPARE(f.messages().size() > before, asked);
        if (asked) {
            QCOMPARE(f.messages().at(before), QStringLiteral("Сохранить пользователя?"));
            // The question is looked up by its text and not taken from the end, because after Yes
            // the question about creating the new user's folder can follow it.
            const auto question = std::find_if(f.ts.dialogs->shown.begin(), f.ts.dialogs->shown.end(),
                                               [](const auto& s) { return s.text == "Сохранить пользователя?"; });
            QCOMPARE(question->title, QStringLiteral("Новый пользователь"));
        }
        QCOMPARE(f.w("pctNewUser")->isVisible(), stillShown);
        // Only Yes may leave Olga among the users. After Cancel the panel is still shown, but
        // nothing has been added yet.
        QCOMPARE(bool(f.users()->GetUserFromName("Olga")), added);
        // Pinned, the panel stays open for good and "+" stays lit; nothing is asked again.
        const qsizetype after = f.messages().size();
        f.pointerOver(f.list("Sessions")->viewport());
        QCOMPARE(f.messages().size(), after);
        QCOMPARE(f.w("pctNewUser")->isVisible(), stillShown);
        QCOMPARE(f.w("Label16")->property("lit").toBool(), stillShown);
    }

    void labelButtonsLightUnderThePointer()
    {
        Fixture f;
        f.open();
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(f.w("Label3"), &enter);
        QVERIFY(f.w("Label3")->property("lit").toBool());
        // Label3 gets no leave event here. Lighting one label must by itself put out the one lit
        // before, or two would be lit together.
        QApplication::sendEvent(f.w("Label4"), &enter);
        QVERIFY(f.w("Label4")->property("lit").toBool());
        QVERIFY(!f.w("Label3")->property("lit").toBool());
        f.pointerOver(f.w("Label4"), true);  // moving on over it keeps it lit
        QVERIFY(f.w("Label4")->property("lit").toBool());
        f.pointerOver(f.list("FilesToSend")->viewport());
        QVERIFY(!f.w("Label4")->property("lit").toBool());
    }

    void removeUser_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<QString>("shownPhone");
        // After Yes the selection has to move on to Ivan, whose phone is 101. After No Petr stays
        // selected and his 202 is still shown.
        QTest::newRow("Yes") << int(Dialogs::Yes) << QStringList{"Ivan"} << "101";
        QTest::newRow("No") << int(Dialogs::No) << QStringList{"Ivan", "Petr"} << "202";
    }
    void removeUser()
    {
        QFETCH(int, answer);
        QFETCH(QStringList, left);
        QFETCH(QString, shownPhone);
        Fixture f;
        f.open();
        // Ivan is selected at the start, so Petr is chosen first to show that the selected user is
        // the one removed.
        f.selectUser("Petr");
        f.ts.dialogs->messageAnswers.push_back(answer);
        f.click("Label15");
        QCOMPARE(f.messages().last(), QStringLiteral("Удалить пользователя Petr?"));
        QCOMPARE(texts(f.list("cUsers")), left);
        QCOMPARE(f.box("Phone")->text(), shownPhone);
        QVERIFY(QFileInfo(f.user("Petr/OutBox")).isDir());  // his folder stays
    }

    void withoutUsers()
    {
        TestStation ts;
        ts.station->rodi().setEnabledMessages(false);
        frmUsers window(*ts.station);
        for (const char* name : {"UserFolder", "Phone", "UserPassword"})
            QVERIFY(window.findChild<QLineEdit*>(name)->text().isEmpty());
        for (const char* name : {"cUsers", "FilesToSend", "Sessions", "cFilesSended", "cFilesReceived"})
            QCOMPARE(window.findChild<QListWidget*>(name)->count(), 0);
        window.show();
        QTest::mouseClick(window.findChild<QWidget*>("Label15"), Qt::LeftButton);
        QTest::mouseClick(window.findChild<QPushButton*>("Command1"), Qt::LeftButton);
        QCOMPARE(ts.dialogs->messageTexts(), QStringList({"Не выбран пользователь!", "Не выбран пользователь!"}));
        QVERIFY(ts.serial->written.isEmpty());
    }

    void editThenCancelLeavesTheFile()
    {
        Fixture f;
        f.open();
        // A question box taking the focus for a while is not leaving the box.
        f.box("Phone")->setText("555");
        QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(f.box("Phone"), &away);
        // The box already shows 555, but the user keeps 101 until the box is really left.
        QCOMPARE(f.users()->GetUserFromName("Ivan")->Phone(), QStringLiteral("101"));
        f.edit("Phone", " 999 ");
        QCOMPARE(f.box("Phone")->text(), QStringLiteral("999"));
        f.edit("UserPassword", "changed");
        f.edit("UserFolder", "Ivan2");
        QCOMPARE(f.box("UserFolder")->text(), QStringLiteral("./Ivan2"));
        // Changing the folder makes the user's boxes at the new place at once, before anything is
        // saved. "Ivan2" is taken as "./Ivan2", below the users folder.
        QVERIFY(QFileInfo(f.user("Ivan2/OutBox")).isDir());
        QVERIFY(f.w("Command3")->isVisible());

        f.ts.dialogs->messageAnswers.push_back(Dialogs::Yes);
        f.click("Command3");
        QCOMPARE(f.messages().last(), QStringLiteral("Отменить изменения?"));
        // Since nothing was saved, cancelling must leave the file with its first bytes, and the
        // values in memory return to those it holds.
        QCOMPARE(f.ts.readFile("Users/USERS.ini"), f.usersIni);
        QCOMPARE(f.box("Phone")->text(), QStringLiteral("101"));
        QCOMPARE(f.box("UserFolder")->text(), QStringLiteral("./Ivan"));
        // The password is read from the user and not from its box, to show that the database was
        // restored and not only the display.
        QCOMPARE(f.users()->GetUserFromName("Ivan")->UserPassword(), QStringLiteral("Ivan-s3cret"));
        QVERIFY(!f.users()->ChangesExist());
        QVERIFY(f.w("Command3")->isHidden());
    }

    void closeWithChanges_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QString>("phoneInFile");
        QTest::addColumn<QString>("phoneInMemory");
        QTest::newRow("Cancel keeps the window") << int(Dialogs::Cancel) << false << "101"
                                                 << "999";
        QTest::newRow("Yes saves") << int(Dialogs::Yes) << true << "999"
                                   << "999";
        QTest::newRow("No discards") << int(Dialogs::No) << true << "101"
                                     << "101";
    }
    void closeWithChanges()
    {
        QFETCH(int, answer);
        QFETCH(bool, closed);
        QFETCH(QString, phoneInFile);
        QFETCH(QString, phoneInMemory);
        Fixture f;
        f.open();
        f.edit("Phone", "999");
        f.ts.dialogs->messageAnswers.push_back(answer);
        f.click("Command4");
        QCOMPARE(f.messages().last(), QStringLiteral("Сохранить изменения?"));
        QCOMPARE(f.ts.dialogs->shown.back().style & 7, int(Dialogs::YesNoCancel));
        QCOMPARE(f.window->isVisible(), !closed);
        QCOMPARE(f.st().rodi().EnabledMessages(), !closed);
        QVERIFY(f.ts.readFile("Users/USERS.ini").contains("Folder=./Ivan\r\nPhone=" + phoneInFile.toLatin1()));
        QCOMPARE(f.users()->GetUserFromName("Ivan")->Phone(), phoneInMemory);
    }

    void removeFiles_data()
    {
        QTest::addColumn<QString>("listName");
        QTest::addColumn<QList<int>>("sessions");
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QStringList>("gone");
        const QString one = QStringLiteral("Удалить выбранный файл?");
        const QString two = QStringLiteral("Удалить выбранные файлы?");
        const QString r = "Ivan/InBox/";
        QTest::newRow("OutBox, one") << "FilesToSend" << QList<int>{0} << QList<int>{1} << int(Dialogs::Yes) << one
                                     << QStringList{"Ivan/OutBox/b.txt"};
        QTest::newRow("OutBox, two") << "FilesToSend" << QList<int>{0} << QList<int>{0, 1} << int(Dialogs::Yes) << two
                                     << QStringList{"Ivan/OutBox/a.txt", "Ivan/OutBox/b.txt"};
        QTest::newRow("OutBox, No") << "FilesToSend" << QList<int>{0} << QList<int>{0, 1} << int(Dialogs::No) << two
                                    << QStringList{};
        QTest::newRow("received, over two sessions")
            << "cFilesReceived" << QList<int>{0, 1} << QList<int>{0, 2} << int(Dialogs::Yes) << two
            << QStringList{r + kFirst + "/r1.txt", r + kSecond + "/r3.txt"};
        QTest::newRow("sent, one") << "cFilesSended" << QList<int>{0} << QList<int>{0} << int(Dialogs::Yes) << one
                                   << QStringList{"Ivan/Sent/" + kFirst + "/s1.txt"};
    }
    void removeFiles()
    {
        QFETCH(QString, listName);
        QFETCH(QList<int>, sessions);
        QFETCH(QList<int>, rows);
        QFETCH(int, answer);
        QFETCH(QString, question);
        QFETCH(QStringList, gone);
        Fixture f;
        f.open();
        const QStringList all = {"Ivan/OutBox/a.txt",
                                 "Ivan/OutBox/b.txt",
                                 "Ivan/InBox/" + kFirst + "/r1.txt",
                                 "Ivan/Sent/" + kFirst + "/s1.txt",
                                 "Ivan/InBox/" + kSecond + "/r2.txt",
                                 "Ivan/InBox/" + kSecond + "/r3.txt"};
        QFile::setPermissions(f.user(all.first()), QFile::ReadOwner);  // read-only goes too
        f.select("Sessions", sessions);
        f.select(listName.toLatin1().constData(), rows);
        f.ts.dialogs->messageAnswers.push_back(answer);
        const char* button = listName == "FilesToSend" ? "Label4" : listName == "cFilesSended" ? "Label12" : "Label14";
        f.click(button);
        QCOMPARE(f.messages().last(), question);
        QVERIFY(f.ts.dialogs->shown.back().style & Dialogs::DefaultButton2);
        for (const QString& file : all)
            QCOMPARE(QFileInfo::exists(f.user(file)), !gone.contains(file));
        for (const QString& file : gone)
            QVERIFY(!texts(f.list(listName.toLatin1().constData())).contains(QFileInfo(file).fileName()));
    }

    void removeSessions_data()
    {
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QStringList>("left");
        // The question names the kinds of files that would be lost. The first session has received
        // and sent ones, the second only received ones, and for both together the kinds are
        // combined.
        QTest::newRow("one with received and sent")
            << QList<int>{0} << "Удалить выбранную сессию?\nБудут удалены принятые и отправленные файлы!"
            << QStringList{"2026.12.02 18:05:00"};
        QTest::newRow("one with received files")
            << QList<int>{1} << "Удалить выбранную сессию?\nБудут удалены принятые файлы!"
            << QStringList{"2026.12.01 09:30:00"};
        QTest::newRow("two") << QList<int>{0, 1}
                             << "Удалить выбранные сессии?\nБудут удалены принятые и отправленные файлы!"
                             << QStringList{};
    }
    void removeSessions()
    {
        QFETCH(QList<int>, rows);
        QFETCH(QString, question);
        QFETCH(QStringList, left);
        Fixture f;
        f.open();
        f.select("Sessions", rows);
        f.ts.dialogs->messageAnswers.push_back(Dialogs::Yes);
        f.click("Label10");
        QCOMPARE(f.messages().last(), question);
        QCOMPARE(f.ts.dialogs->shown.back().title, QStringLiteral("Удаление сессии"));
        QCOMPARE(texts(f.list("Sessions")), left);
        const bool firstLeft = left.contains("2026.12.01 09:30:00");
        // Removing the first session has to delete its folder below InBox and the one below Sent,
        // since the window shows the two as one session.
        QCOMPARE(QFileInfo::exists(f.user("Ivan/InBox/" + kFirst)), firstLeft);
        QCOMPARE(QFileInfo::exists(f.user("Ivan/Sent/" + kFirst)), firstLeft);
        QCOMPARE(QFileInfo::exists(f.user("Ivan/InBox/" + kSecond)), left.contains("2026.12.02 18:05:00"));
        // Files waiting in the OutBox belong to no session, so they stay even when both sessions
        // are removed.
        QVERIFY(QFileInfo::exists(f.user("Ivan/OutBox/a.txt")));
    }

    void sentOnlySessionWarnsOfSentFiles()
    {
        Fixture f;
        // The file is written before the window opens, so the session is there when the lists are
        // filled. Its date is the latest, which puts it in row 2.
        f.ts.writeFile("Users/Ivan/Sent/2026.12.03 070000/s9.txt", "s9");
        f.open();
        f.select("Sessions", {2});
        f.ts.dialogs->messageAnswers.push_back(Dialogs::No);
        f.click("Label10");
        QCOMPARE(f.messages().last(), QStringLiteral("Удалить выбранную сессию?\nБудут удалены отправленные файлы!"));
        QVERIFY(QFileInfo::exists(f.user("Ivan/Sent/2026.12.03 070000/s9.txt")));
    }

    void usersFolderHoldingAList_data()
    {
        QTest::addColumn<bool>("withList");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("listed");
        // Yes replaces the users by those of the list found in the new folder. No changes the
        // folder but keeps Ivan and Petr, and without a list there nothing is asked.
        QTest::newRow("Yes loads it") << true << int(Dialogs::Yes) << QStringList{"Anna"};
        QTest::newRow("No keeps the users") << true << int(Dialogs::No) << QStringList{"Ivan", "Petr"};
        QTest::newRow("no list, no question") << false << 0 << QStringList{"Ivan", "Petr"};
    }
    void usersFolderHoldingAList()
    {
        QFETCH(bool, withList);
        QFETCH(int, answer);
        QFETCH(QStringList, listed);
        Fixture f;
        QDir().mkpath(f.ts.path("Other/Anna/OutBox"));
        if (withList)
            f.ts.writeFile("Other/USERS.ini", "[7]\r\nUserName=Anna\r\nPassword=a\r\nFolder=./Anna\r\nPhone=7\r\n");
        f.open();
        if (answer)
            f.ts.dialogs->messageAnswers.push_back(answer);
        // The path is given without a slash and with two blanks at its end. The blanks must go and
        // a slash must be added, so the folder becomes "Other/".
        f.edit("Text1", f.ts.path("Other") + "  ");
        // This holds in all three rows: the answer decides only about loading the users, not about
        // the change of folder.
        QCOMPARE(f.users()->Folder(), f.ts.path("Other/"));
        QCOMPARE(f.messages().contains("Загрузить пользователей?"), withList);
        QCOMPARE(texts(f.list("cUsers")), listed);
        // Users kept from the old folder stay where they are on disk.
        if (listed.contains("Ivan"))
            QCOMPARE(f.users()->GetUserFromName("Ivan")->UserFolderFullPath(), f.user("Ivan"));
    }

    void browsingFolders()
    {
        Fixture f;
        f.open();
        QDir().mkpath(f.user("Elsewhere"));
        f.ts.dialogs->folderAnswers.push_back(f.user("Elsewhere"));
        f.click("Label25");
        // The reference is used up before the next dialog is raised, since adding to the record
        // could make it invalid.
        const auto& shown = f.ts.dialogs->shown.back();
        QCOMPARE(shown.title, QStringLiteral("Каталог пользователя"));
        QCOMPARE(shown.text, f.user("Ivan"));
        // The dialog returns a full path. As it lies below the users folder, it is stored in the
        // relative form "./Elsewhere".
        QCOMPARE(f.users()->GetUserFromName("Ivan")->UserFolder(), QStringLiteral("./Elsewhere"));
        QCOMPARE(f.box("UserFolder")->text(), QStringLiteral("./Elsewhere"));

        // Cancelled: nothing changes.
        f.click("Label2");
        // No folder answer is queued for this click, which counts as a cancelled dialog. The
        // dialog starts in the users folder, given here without the slash that Folder() has at its
        // end.
        QCOMPARE(f.ts.dialogs->shown.back().title, QStringLiteral("Каталог, содержащий папки пользователей"));
        QCOMPARE(f.ts.dialogs->shown.back().text, f.ts.path("Users"));
        QCOMPARE(f.users()->Folder(), f.ts.path("Users/"));

        // Browsing for the new user's folder pins the panel.
        f.click("Label16");
        f.click("Label23");
        // The folder dialog was cancelled too, but having opened it is enough to pin the panel, so
        // this move away must neither close it nor ask.
        f.pointerOver(f.list("cUsers")->viewport());
        QVERIFY(f.w("pctNewUser")->isVisible());
        // Label22 closes the panel even when it is pinned, and the light on "+" has to go out with
        // it.
        f.click("Label22");
        QVERIFY(!f.w("pctNewUser")->isVisible());
        QVERIFY(!f.w("Label16")->property("lit").toBool());
    }

    void addFilesToTheOutBox()
    {
        Fixture f;
        f.open();
        f.ts.writeFile("src/c.txt", "c");
        f.ts.writeFile("src/a.txt", "new a");
        f.ts.dialogs->openAnswers.push_back({f.ts.path("src/c.txt"), f.ts.path("src/a.txt")});
        f.ts.dialogs->messageAnswers.push_back(Dialogs::No);  // keep the a.txt already there
        f.click("Label3");
        const auto& open = f.ts.dialogs->shown.front();
        QCOMPARE(open.kind, QStringLiteral("open"));
        QCOMPARE(open.title,
                 QStringLiteral("Выберите файлы для копир") + QChar(u'o') + QStringLiteral("вания в OutBox"));
        QCOMPARE(open.text, f.user("Ivan/OutBox"));
        QCOMPARE(texts(f.list("FilesToSend")), QStringList({"a.txt", "b.txt", "c.txt"}));
        QCOMPARE(f.ts.readFile("Users/Ivan/OutBox/a.txt"), QByteArray("a"));
        QVERIFY(QFileInfo::exists(f.ts.path("src/c.txt")));  // copied, not moved

        // The next dialog starts where the last files came from.
        f.click("Label3");
        QCOMPARE(f.ts.dialogs->shown.back().text, f.ts.path("src"));
    }

    void opensFolders()
    {
        Fixture f;
        f.open();
        f.select("Sessions", {1});
        f.click("Label29");
        f.click("Label26");
        f.click("Label27");
        // The paths come in the order of the clicks: OutBox, then sent, then received files. The
        // fixture made no Sent folder for the second session, yet its path is still passed to the
        // opener.
        QCOMPARE(f.opened, QStringList({f.user("Ivan/OutBox/"), f.user("Ivan/Sent/" + kSecond + "/"),
                                        f.user("Ivan/InBox/" + kSecond + "/")}));
        // A failing file manager is ignored.
        f.window->setFolderOpener([](const QString&) { throw std::runtime_error("no file manager"); });
        // The exception has to be caught inside the window, because one that leaves an event
        // handler cannot be passed on through Qt's event processing.
        f.click("Label29");
        QVERIFY(f.messages().isEmpty());
    }

    void dialsTheSelectedUser()
    {
        Fixture f;
        f.open();
        f.selectUser("Petr");
        f.click("Command1");
        QVERIFY(f.ts.serial->written.contains("202\r\n"));
        QCOMPARE(f.st().userData().currentUserPeek()->UserName(), QStringLiteral("Petr"));
        QCOMPARE(plainCaption(f.w<QPushButton>("Command1")->text()), QStringLiteral("Отключить"));
        f.click("Command1");
        QVERIFY(f.ts.serial->written.contains("ATH"));
        QCOMPARE(plainCaption(f.w<QPushButton>("Command1")->text()), QStringLiteral("Звонить"));
    }

    void trayItemOpensTheWindowAsTheStationsView()
    {
        OnDesktop d;
        // The station can be asked about its users window before any has been opened, and must
        // answer that it is not visible.
        QVERIFY(!d.st->usersWindow().isVisible());
        d.st->startup().mUsers();
        d.st->startup().mUsers();  // a second click raises the same window
        QCOMPARE(openWindows().size(), 1);
        QVERIFY(d.st->usersWindow().isVisible());
        // The link core's call-button refresh reaches the window.
        d.st->link.LinkMode = StatusTypes::Client;
        // The link mode was set by hand without a call, so the caption changes only through this
        // refresh, which has to come after the mode.
        d.st->portEvents().RefreshTerminalButtons();
        QCOMPARE(d.st->usersWindow().control("Command1").caption, QStringLiteral("Отключить"));

        openWindows().first()->close();
        // The closed window is deleted through a posted event. The test runs no event loop that
        // would deliver it, so it is sent here, before looking whether the station's view outlives
        // the window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(openWindows().isEmpty());
        QVERIFY(!d.st->usersWindow().isVisible());
    }

    void endOfProgramWithTheWindowOpen()
    {
        OnDesktop d;
        // This is the operator's own choice, made before the window opens. The window switches the
        // reports on for its own time, so the two values differ when the program ends.
        d.st->rodi().setEnabledMessages(false);
        d.st->startup().mUsers();
        QVERIFY(d.st->rodi().EnabledMessages());
        // The quit routine is replaced by an empty one before the shutdown, so that the shutdown
        // does not end the test program itself.
        d.st->startup().setQuitRoutine([] {});
        d.st->startup().Shutdown();
        // The setting written at the end is the operator's, not the window's.
        QCOMPARE(d.st->settings().ReadSetting("NELK", "Messages", "EnabledMessages"), QStringLiteral("False"));
        // Deletes the window if its deletion is still waiting, so that the check below also covers
        // a shutdown that only posts it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(openWindows().isEmpty());
    }
};

QTEST_MAIN(TestUsersWindow)
#include "test_userswindow.moc"
