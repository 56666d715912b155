// The automation objects of real nelk programs on a private session bus, driven by a QtDBus
// client: reports and errors, the messenger contract, a call between two programs made
// through the bus, the users, the scheduler, instances, INI stores and activation.
#include "../e2e/TwoPrograms.h"
#include "BusClient.h"
#include "PrivateBus.h"
#include "automation/OleDate.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QSignalSpy>
#include <QTcpServer>

#include <cmath>

using namespace nelk::test;

namespace {

const QString kRoot = QStringLiteral("/RodiZudedi");
const QString kRodi = QStringLiteral("org.nelk.RodiZudedi");
const QString kUsers = QStringLiteral("/RodiZudedi/UserData/Users");
const QString kTasks = QStringLiteral("/RodiZudedi/Sheduler/Tasks");
const QString kProps = QStringLiteral("org.freedesktop.DBus.Properties");

// A file that cannot be opened reads as empty, so a missing file shows up as a failed comparison
// in the caller.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Asks the bus daemon who owns the name. The question does not start an activatable service, which
// a method call to the same name would do.
bool onBus(const QString& service)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(service).value();
}

// One event as it came over the bus, with the English text before the Russian one, in the order of
// the arguments on the wire.
struct Received {
    qint16 type;
    qint16 number;
    QString en;
    QString ru;
};

}  // namespace

// Any object with RaisePassEvent is a messenger; this one keeps what it was given.
class Recorder : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "test.Recorder")
public:
    QList<Received> events;
public Q_SLOTS:
    // The parameter types give the D-Bus signature "nnss". The interface is test.Recorder, so a
    // call that names some other interface would not reach this slot.
    void RaisePassEvent(qint16 type, qint16 number, const QString& en, const QString& ru)
    {
        events.append({type, number, en, ru});
    }
};

// Listens to StatusChanged.
class Listener : public QObject {
    Q_OBJECT
public:
    QList<Received> events;
public Q_SLOTS:
    // The parameter list must agree with the SLOT(onStatus(...)) strings that the tests pass to
    // connect(), because those are matched by text at run time.
    void onStatus(qint16 type, qint16 number, const QString& en, const QString& ru)
    {
        events.append({type, number, en, ru});
    }
};

class TestAutomation : public QObject {
    Q_OBJECT
private:
    Stations m_st;
    // Both clients use the test's shared session connection; their service names stay empty until
    // initTestCase() has started the programs.
    Bus m_office;
    Bus m_branch;

    // A messenger on a connection of its own, so the test can make it vanish.
    struct Messenger {
        // A named connection gets its own unique name on the bus, apart from the shared session
        // connection. Use a different name for each messenger, as connectToBus() returns the
        // existing connection for a name already in use.
        explicit Messenger(const QString& name)
            : name(name), connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name))
        {
            connection.registerObject(QStringLiteral("/Messenger"), &recorder, QDBusConnection::ExportAllSlots);
        }
        // The connection is closed here, in the destructor's body, while recorder still exists;
        // the members are destroyed only afterwards.
        ~Messenger()
        {
            // The connection closes only once no object refers to it any more.
            connection = QDBusConnection(QString());
            QDBusConnection::disconnectFromBus(name);
        }
        QString name;
        QDBusConnection connection;
        Recorder recorder;
    };

    // Callers note events().size() first and pass it here later, so earlier tests' events do not
    // count. The events are fetched anew on each call, which lets the QTRY macros poll it.
    QList<Event> logSince(const Nelk& program, qsizetype from) const { return program.events().mid(from); }

private Q_SLOTS:
    // Settings, users and outgoing files are all in place before start(), so both programs find
    // them when they come up.
    void initTestCase()
    {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        m_st.office.configure();
        m_st.branch.configure();
        m_st.office.knowUser(QStringLiteral("branch"), QStringLiteral("branch"));
        m_st.branch.knowUser(QStringLiteral("office"), QStringLiteral("office"));
        // Files for the other side go into the OutBox of the user who stands for it: the office
        // queues for "branch", the branch for "office". callBetweenTwoProgramsThroughTheBus()
        // later expects exactly these files at the far end.
        for (auto it = m_st.officeFiles.begin(); it != m_st.officeFiles.end(); ++it)
            m_st.office.write(QStringLiteral("Users/branch/OutBox/") + it.key(), it.value());
        for (auto it = m_st.branchFiles.begin(); it != m_st.branchFiles.end(); ++it)
            m_st.branch.write(QStringLiteral("Users/office/OutBox/") + it.key(), it.value());
        QVERIFY(m_st.start());
        m_office.service = m_st.office.service;
        m_branch.service = m_st.branch.service;
    }

    void cleanupTestCase()
    {
        // An activated program is no child of the test: it must not outlive the test's bus.
        if (onBus(QStringLiteral("org.nelk.NELK")))
            Bus{QStringLiteral("org.nelk.NELK")}.call(kRoot, kRodi + QStringLiteral(".Terminate"));
        // Both programs must end with 0; an error exit during shutdown fails the run even when the
        // tests themselves passed.
        QCOMPARE(m_st.branch.stop(), 0);
        QCOMPARE(m_st.office.stop(), 0);
        // Checked last, so that it covers what the branch printed during all the tests before.
        QVERIFY2(!m_st.branch.output.contains("branch-secret"), m_st.branch.output.constData());
    }

    void reportsReachTheLogTheSignalAndLastErrMsg()
    {
        Listener listener;
        QVERIFY(m_office.connection.connect(m_office.service, kRoot, kRodi, QStringLiteral("StatusChanged"), &listener,
                                            SLOT(onStatus(qint16, qint16, QString, QString))));
        const QDBusMessage reply =
            m_office.call(kRoot, kRodi + QStringLiteral(".OptionalMsgBox"),
                          {QStringLiteral("Сообщение"), QString(), n(11), n(7), QStringLiteral("english")});
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(m_office.get(kRoot, kRodi, QStringLiteral("LastErrMsg")).toString(), QStringLiteral("Сообщение"));
        m_office.call(kRoot, kRodi + QStringLiteral(".RaiseEventChangeStatus"),
                      {n(12), n(-1), QStringLiteral("raised"), QStringLiteral("поднято")});
        QTRY_COMPARE(listener.events.size(), 2);
        QCOMPARE(listener.events[0].en, QStringLiteral("english"));
        QCOMPARE(listener.events[0].ru, QStringLiteral("Сообщение"));
        QCOMPARE(listener.events[1].number, qint16(-1));
        const QList<Event> log = m_st.office.events();
        QVERIFY(inOrder(log, {{11, 7, QStringLiteral("english")}, {12, -1, QStringLiteral("raised")}}).isEmpty());
    }

    // Errors come back as org.nelk.Error.E<number> with the description; nothing changes.
    void errorsCarryNumberAndDescription_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("user index out of range")
            << QStringLiteral("/RodiZudedi/UserData/Users") << QStringLiteral("org.nelk.Users.Item")
            << QVariantList{v(99)} << QStringLiteral("org.nelk.Error.E9") << QStringLiteral("Subscript out of range");
        QTest::newRow("unknown user key")
            << QStringLiteral("/RodiZudedi/UserData/Users") << QStringLiteral("org.nelk.Users.Item")
            << QVariantList{v(QStringLiteral("nobody"))} << QStringLiteral("org.nelk.Error.E5")
            << QStringLiteral("Invalid procedure call or argument");
        QTest::newRow("task type overflow")
            << QStringLiteral("/RodiZudedi/Sheduler/Tasks") << QStringLiteral("org.nelk.Tasks.Add")
            << QVariantList{45000.0, 256, v(QString()), QString(), QString()} << QStringLiteral("org.nelk.Error.E6")
            << QStringLiteral("Overflow");
        QTest::newRow("item of a wrong type")
            << QStringLiteral("/RodiZudedi/Sheduler/Tasks") << QStringLiteral("org.nelk.Tasks.Item")
            << QVariantList{v(true)} << QStringLiteral("org.nelk.Error.E13") << QStringLiteral("Type mismatch");
        QTest::newRow("messenger not on the bus")
            << kRoot << QStringLiteral("org.nelk.RodiZudedi.SetExtCourel")
            << QVariantList{QStringLiteral("org.nelk.nobody"), QVariant::fromValue(QDBusObjectPath("/x"))}
            << QStringLiteral("org.nelk.Error.E424")
            << QStringLiteral("Object required: org.nelk.nobody is not on the bus");
    }
    void errorsCarryNumberAndDescription()
    {
        QFETCH(QString, path);
        QFETCH(QString, member);
        QFETCH(QVariantList, args);
        QFETCH(QString, error);
        QFETCH(QString, text);
        const qint32 tasks = m_office
                                 .get(QStringLiteral("/RodiZudedi/Sheduler/Tasks"), QStringLiteral("org.nelk.Tasks"),
                                      QStringLiteral("Count"))
                                 .toInt();
        const QDBusMessage reply = m_office.call(path, member, args);
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(reply.errorName(), error);
        QCOMPARE(reply.errorMessage(), text);
        QCOMPARE(m_office
                     .get(QStringLiteral("/RodiZudedi/Sheduler/Tasks"), QStringLiteral("org.nelk.Tasks"),
                          QStringLiteral("Count"))
                     .toInt(),
                 tasks);
    }

    // The messenger gets every event by member name, in order; once it left the bus it is
    // dropped with one report and never called again.
    void messengerGetsEveryEventInOrderUntilItLeaves()
    {
        auto messenger = std::make_unique<Messenger>(QStringLiteral("messenger-1"));
        const QString name = messenger->connection.baseService();
        QCOMPARE(m_office
                     .call(kRoot, kRodi + QStringLiteral(".SetExtCourel"),
                           {name, QVariant::fromValue(QDBusObjectPath("/Messenger"))})
                     .type(),
                 QDBusMessage::ReplyMessage);
        const QDBusMessage ref = m_office.call(kRoot, kRodi + QStringLiteral(".GetExtCourel"));
        QCOMPARE(ref.arguments().value(0).toString(), name);
        QCOMPARE(pathOf(ref.arguments().value(1)), QStringLiteral("/Messenger"));
        for (qint16 i = 0; i < 20; ++i)
            m_office.call(kRoot, kRodi + QStringLiteral(".RaiseEventChangeStatus"),
                          {n(12), n(i), QStringLiteral("event %1").arg(i), QStringLiteral("событие")});
        QTRY_COMPARE(messenger->recorder.events.size(), 20);
        for (qint16 i = 0; i < 20; ++i)
            QCOMPARE(messenger->recorder.events[i].number, i);

        const qsizetype logBefore = m_st.office.events().size();
        messenger.reset();
        for (qint16 i = 0; i < 5; ++i)
            m_office.call(kRoot, kRodi + QStringLiteral(".RaiseEventChangeStatus"),
                          {n(12), n(100 + i), QStringLiteral("after"), QStringLiteral("после")});
        QTRY_VERIFY(m_office.get(kRoot, kRodi, QStringLiteral("LastErrMsg")).toString().contains(name));
        QTRY_COMPARE(m_office.call(kRoot, kRodi + QStringLiteral(".GetExtCourel")).arguments().value(0).toString(),
                     QString());
        // The bus answered the calls to the vanished name in order; a later event follows them.
        m_office.call(kRoot, kRodi + QStringLiteral(".RaiseEventChangeStatus"),
                      {n(12), n(200), QStringLiteral("sentinel"), QStringLiteral("метка")});
        QTRY_VERIFY(inOrder(logSince(m_st.office, logBefore), {{12, 200, QStringLiteral("sentinel")}}).isEmpty());
        qsizetype reports = 0;
        for (const Event& e : logSince(m_st.office, logBefore))
            reports += e.type == 11 && e.text.startsWith(QStringLiteral("Messenger ")) ? 1 : 0;
        QCOMPARE(reports, 1);
    }

    // Hosts attach beside ExtCourel: each keeps getting every event, whoever sets ExtCourel,
    // until it leaves the bus.
    void severalHostsEachGetEveryEvent()
    {
        auto first = std::make_unique<Messenger>(QStringLiteral("host-1"));
        Messenger second(QStringLiteral("host-2"));
        Messenger extCourel(QStringLiteral("host-3"));
        for (Messenger* host : {first.get(), &second}) {
            const Bus own{m_office.service, host->connection};
            QCOMPARE(own.call(kRoot, kRodi + QStringLiteral(".AttachMessenger"),
                              {QVariant::fromValue(QDBusObjectPath("/Messenger")), false})
                         .type(),
                     QDBusMessage::ReplyMessage);
        }
        QCOMPARE(m_office
                     .call(kRoot, kRodi + QStringLiteral(".SetExtCourel"),
                           {extCourel.connection.baseService(), QVariant::fromValue(QDBusObjectPath("/Messenger"))})
                     .type(),
                 QDBusMessage::ReplyMessage);
        m_office.call(kRoot, kRodi + QStringLiteral(".RaiseEventChangeStatus"),
                      {n(12), n(301), QStringLiteral("to all"), QStringLiteral("всем")});
        QTRY_COMPARE(first->recorder.events.size(), 1);
        QTRY_COMPARE(second.recorder.events.size(), 1);
        QTRY_COMPARE(extCourel.recorder.events.size(), 1);
        QCOMPARE(second.recorder.events[0].number, qint16(301));
        first.reset();
        m_office.call(kRoot, kRodi + QStringLiteral(".RaiseEventChangeStatus"),
                      {n(12), n(302), QStringLiteral("to the rest"), QStringLiteral("остальным")});
        QTRY_VERIFY(std::any_of(second.recorder.events.begin(), second.recorder.events.end(),
                                [](const Received& e) { return e.number == 302; }));
        QTRY_VERIFY(std::any_of(extCourel.recorder.events.begin(), extCourel.recorder.events.end(),
                                [](const Received& e) { return e.number == 302; }));
        QCOMPARE(m_office.call(kRoot, kRodi + QStringLiteral(".GetExtCourel")).arguments().value(0).toString(),
                 extCourel.connection.baseService());
        m_office.call(kRoot, kRodi + QStringLiteral(".SetExtCourel"),
                      {QString(), QVariant::fromValue(QDBusObjectPath("/"))});
        const Bus own{m_office.service, second.connection};
        own.call(kRoot, kRodi + QStringLiteral(".DetachMessenger"),
                 {QVariant::fromValue(QDBusObjectPath("/Messenger"))});
    }

    // The branch calls the office through its automation object: CheckConnection, ReceiveFiles
    // and SendFiles each answer when done, and a messenger sees exactly what comm.log records.
    void callBetweenTwoProgramsThroughTheBus()
    {
        Messenger messenger(QStringLiteral("messenger-2"));
        m_branch.call(kRoot, kRodi + QStringLiteral(".SetExtCourel"),
                      {messenger.connection.baseService(), QVariant::fromValue(QDBusObjectPath("/Messenger"))});
        const qsizetype logBefore = m_st.branch.events().size();
        QCOMPARE(m_branch.value(QStringLiteral("/RodiZudedi/UserData"),
                                QStringLiteral("org.nelk.UserData.AssignCurrentUser"),
                                {n(0), QStringLiteral("branch"), true}),
                 QVariant(true));

        QCOMPARE(m_branch.value(kRoot, kRodi + QStringLiteral(".CheckConnection"), {false, false, false, false}),
                 QVariant(true));
        QCOMPARE(m_branch.get(QStringLiteral("/RodiZudedi/Station"), QStringLiteral("org.nelk.Station"),
                              QStringLiteral("Carrier")),
                 QVariant(true));
        QCOMPARE(m_branch.value(kRoot, kRodi + QStringLiteral(".ReceiveFiles"), {true}), QVariant(true));
        // Nothing waits any more, and the server says so.
        QCOMPARE(m_branch.value(kRoot, kRodi + QStringLiteral(".ReceiveFiles"), {true}), QVariant(true));
        QCOMPARE(m_branch.value(kRoot, kRodi + QStringLiteral(".SendFiles"), {v(QString()), true}), QVariant(true));
        m_branch.call(kRoot, kRodi + QStringLiteral(".StopPort"));
        QTRY_VERIFY(m_st.branch.callEnded());

        Files received;
        for (const QString& session : subfolders(m_st.branchBox(QStringLiteral("InBox"))))
            received.insert(filesBelow(m_st.branchBox(QStringLiteral("InBox/") + session)));
        QCOMPARE(upperCased(received), upperCased(m_st.officeFiles));
        Files delivered;
        QTRY_VERIFY(!subfolders(m_st.officeBox(QStringLiteral("InBox"))).isEmpty());
        for (const QString& session : subfolders(m_st.officeBox(QStringLiteral("InBox"))))
            delivered.insert(filesBelow(m_st.officeBox(QStringLiteral("InBox/") + session)));
        QCOMPARE(upperCased(delivered), upperCased(m_st.branchFiles));

        const QList<Event> logged = logSince(m_st.branch, logBefore);
        QTRY_COMPARE(messenger.recorder.events.size(), logged.size());
        for (qsizetype i = 0; i < logged.size(); ++i) {
            QCOMPARE(messenger.recorder.events[i].type, qint16(logged[i].type));
            QCOMPARE(messenger.recorder.events[i].number, qint16(logged[i].number));
            QCOMPARE(messenger.recorder.events[i].en, logged[i].text);
        }
        QVERIFY(inOrder(logged, {{17, 1, QStringLiteral("RING branch")},
                                 {3, 4, QStringLiteral("Connect")},
                                 {4, 3, QStringLiteral("LOGON COMPLETE")},
                                 {8, 1, QStringLiteral("FILE=")},
                                 {6, 0, QStringLiteral("SEND FILE: ")},
                                 {0, 0, QStringLiteral("STOP PORT")}})
                    .isEmpty());
        for (const Received& e : messenger.recorder.events)
            QVERIFY2(!e.en.contains(QString::fromLatin1(kPassword)) && !e.ru.contains(QString::fromLatin1(kPassword)),
                     qPrintable(e.en));
        m_branch.call(kRoot, kRodi + QStringLiteral(".SetExtCourel"),
                      {QString(), QVariant::fromValue(QDBusObjectPath("/"))});

        // A request that dials by itself proposes the extension too, and is answered after it.
        const qsizetype before = m_st.branch.events().size();
        QCOMPARE(m_branch.value(kRoot, kRodi + QStringLiteral(".ReceiveFiles"), {true}), QVariant(true));
        QTRY_VERIFY(m_st.branch.callEnded());
        QVERIFY(inOrder(logSince(m_st.branch, before), {{17, 1, QStringLiteral("RING branch")},
                                                        {4, 3, QStringLiteral("LOGON COMPLETE")},
                                                        {12, 0, QStringLiteral("EXTENSIONS: NELKEXT=")},
                                                        {18, 0, QStringLiteral("NO_FILES TO SERVERS OUTBOX")},
                                                        {0, 0, QStringLiteral("STOP PORT")}})
                    .isEmpty());
    }

    // One call carries at most the bound; a message far over it (64 MiB) is refused with E14
    // and the service, its signal and its other members go on answering.
    void aCallOverTheBoundIsRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QVariantList>("args");
        const QString huge(64 * 1024 * 1024, QLatin1Char('x'));
        const QString over(1024 * 1024 + 1, QLatin1Char('y'));
        QStringList many;
        for (int i = 0; i < 300000; ++i)
            many << QStringLiteral("/tmp/f%1").arg(i);
        QTest::newRow("64 MiB name") << kUsers << QStringLiteral("org.nelk.Users.GetUserFromName")
                                     << QVariantList{huge};
        QTest::newRow("just over the bound")
            << kUsers << QStringLiteral("org.nelk.Users.GetUserFromName") << QVariantList{over};
        QTest::newRow("a title in a property write") << kRoot << QStringLiteral("org.freedesktop.DBus.Properties.Set")
                                                     << QVariantList{kRodi, QStringLiteral("AppTitle"), v(huge)};
        QTest::newRow("a list of many paths")
            << kRoot << QStringLiteral("org.nelk.RodiZudedi.SendFiles") << QVariantList{v(many), true};
    }
    void aCallOverTheBoundIsRefused()
    {
        QFETCH(QString, path);
        QFETCH(QString, member);
        QFETCH(QVariantList, args);
        Listener listener;
        QVERIFY(m_office.connection.connect(m_office.service, kRoot, kRodi, QStringLiteral("StatusChanged"), &listener,
                                            SLOT(onStatus(qint16, qint16, QString, QString))));
        const QString title = m_office.get(kRoot, kRodi, QStringLiteral("AppTitle")).toString();
        const QDBusMessage refused = m_office.call(path, member, args, 60000);
        QCOMPARE(refused.errorName(), QStringLiteral("org.nelk.Error.E14"));
        QCOMPARE(m_office.call(kRoot, QStringLiteral("org.freedesktop.DBus.Peer.Ping"), {}, 10000).type(),
                 QDBusMessage::ReplyMessage);
        QCOMPARE(m_office.get(kRoot, kRodi, QStringLiteral("AppTitle")).toString(), title);
        QCOMPARE(
            pathOf(m_office.value(kUsers, QStringLiteral("org.nelk.Users.GetUserFromName"), {QStringLiteral("branch")}))
                .startsWith(kUsers),
            true);
        m_office.call(kRoot, kRodi + QStringLiteral(".RaiseEventChangeStatus"),
                      {n(12), n(77), QStringLiteral("still here"), QStringLiteral("на месте")});
        QTRY_VERIFY(std::any_of(listener.events.begin(), listener.events.end(),
                                [](const Received& e) { return e.number == 77; }));
    }

    // Every property write and void member that fails answers with org.nelk.Error.E<n>; the
    // value stays as it was; a wrong type is E13 and an integer out of range E6, never coerced.
    void failingWritesAnswerWithTheError_data()
    {
        QTest::addColumn<QString>("object");  // "user", "task", "root", "data", "users", "ini"
        QTest::addColumn<QString>("member");  // a property, or Interface.Method
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QString>("error");
        const auto prop = [](const QString& object, const QString& name, const QVariant& value, const QString& error) {
            QTest::newRow(qPrintable(object + QLatin1Char('.') + name + QLatin1Char(' ') + value.toString()
                                     + QLatin1Char(' ') + QString::fromLatin1(value.typeName())))
                << object << name << QVariantList{value} << error;
        };
        prop(QStringLiteral("user"), QStringLiteral("ID"), n(0), QStringLiteral("org.nelk.Error.E5"));
        prop(QStringLiteral("user"), QStringLiteral("ID"), 70000, QStringLiteral("org.nelk.Error.E6"));
        prop(QStringLiteral("user"), QStringLiteral("ID"), QStringLiteral("7"), QStringLiteral("org.nelk.Error.E13"));
        prop(QStringLiteral("user"), QStringLiteral("UserName"), QStringLiteral("branch"),
             QStringLiteral("org.nelk.Error.E457"));
        prop(QStringLiteral("user"), QStringLiteral("SendFlag"), QStringLiteral("maybe"),
             QStringLiteral("org.nelk.Error.E13"));
        prop(QStringLiteral("user"), QStringLiteral("SendFlag"), 1, QStringLiteral("org.nelk.Error.E13"));
        prop(QStringLiteral("user"), QStringLiteral("UserFolderFullPath"), QStringLiteral("/x"),
             QStringLiteral("org.nelk.Error.E383"));
        prop(QStringLiteral("user"), QStringLiteral("NoSuchThing"), 1, QStringLiteral("org.nelk.Error.E438"));
        prop(QStringLiteral("task"), QStringLiteral("TaskType"), 300, QStringLiteral("org.nelk.Error.E6"));
        prop(QStringLiteral("task"), QStringLiteral("CountTry"), 256, QStringLiteral("org.nelk.Error.E6"));
        prop(QStringLiteral("task"), QStringLiteral("Instant"), std::nan(""), QStringLiteral("org.nelk.Error.E5"));
        prop(QStringLiteral("task"), QStringLiteral("Instant"), 1e12, QStringLiteral("org.nelk.Error.E5"));
        prop(QStringLiteral("root"), QStringLiteral("EnabledEvents"), QStringLiteral("maybe"),
             QStringLiteral("org.nelk.Error.E13"));
        prop(QStringLiteral("root"), QStringLiteral("AppTitle"), QString(2000, QLatin1Char('t')),
             QStringLiteral("org.nelk.Error.E5"));
        prop(QStringLiteral("data"), QStringLiteral("CurrentUser"),
             QVariant::fromValue(QDBusObjectPath("/RodiZudedi/nobody")), QStringLiteral("org.nelk.Error.E424"));
        QTest::newRow("Users.Remove(0)") << QStringLiteral("users") << QStringLiteral("org.nelk.Users.Remove")
                                         << QVariantList{v(0)} << QStringLiteral("org.nelk.Error.E9");
        QTest::newRow("Users.Remove(99)") << QStringLiteral("users") << QStringLiteral("org.nelk.Users.Remove")
                                          << QVariantList{v(99)} << QStringLiteral("org.nelk.Error.E9");
        QTest::newRow("clsINI.SetValue with ;")
            << QStringLiteral("ini") << QStringLiteral("org.nelk.clsINI.SetValue")
            << QVariantList{QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("a;b")}
            << QStringLiteral("org.nelk.Error.E5");
        QTest::newRow("a method given a text for a number")
            << QStringLiteral("users") << QStringLiteral("org.nelk.Users.GetUserFromID")
            << QVariantList{QStringLiteral("1")} << QStringLiteral("org.nelk.Error.E13");
        QTest::newRow("a method given a number too large")
            << QStringLiteral("users") << QStringLiteral("org.nelk.Users.GetUserFromID") << QVariantList{70000}
            << QStringLiteral("org.nelk.Error.E6");
        QTest::newRow("a method given too few arguments")
            << QStringLiteral("users") << QStringLiteral("org.nelk.Users.GetUserFromID") << QVariantList{}
            << QStringLiteral("org.nelk.Error.E450");
    }
    void failingWritesAnswerWithTheError()
    {
        QFETCH(QString, object);
        QFETCH(QString, member);
        QFETCH(QVariantList, args);
        QFETCH(QString, error);
        const QString userData = QStringLiteral("/RodiZudedi/UserData");
        if (!pathOf(
                 m_office.value(kUsers, QStringLiteral("org.nelk.Users.GetUserFromName"), {QStringLiteral("writes")}))
                 .startsWith(kUsers))
            QCOMPARE(
                m_office.value(userData, QStringLiteral("org.nelk.UserData.Add"),
                               {n(0), QStringLiteral("writes"), QStringLiteral("pw"), QString(), QStringLiteral("1")}),
                QVariant(true));
        const QString user = pathOf(
            m_office.value(kUsers, QStringLiteral("org.nelk.Users.GetUserFromName"), {QStringLiteral("writes")}));
        const double when = nelk::toOleDate(QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9)));
        QString task =
            pathOf(m_office.value(kTasks, QStringLiteral("org.nelk.Tasks.Item"), {v(QStringLiteral("writes"))}));
        if (!task.startsWith(kTasks))
            task = pathOf(m_office.value(kTasks, QStringLiteral("org.nelk.Tasks.Add"),
                                         {when, 5, v(QStringLiteral("w")), QString(), QStringLiteral("writes")}));
        const QString ini = pathOf(m_office.value(kRoot, kRodi + QStringLiteral(".CreateINI")));
        const QMap<QString, QPair<QString, QString>> objects{
            {QStringLiteral("user"), {user, QStringLiteral("org.nelk.User")}},
            {QStringLiteral("task"), {task, QStringLiteral("org.nelk.Task")}},
            {QStringLiteral("root"), {kRoot, kRodi}},
            {QStringLiteral("data"), {userData, QStringLiteral("org.nelk.UserData")}},
            {QStringLiteral("users"), {kUsers, QStringLiteral("org.nelk.Users")}},
            {QStringLiteral("ini"), {ini, QStringLiteral("org.nelk.clsINI")}}};
        const auto [path, interface] = objects.value(object);
        QVERIFY(path.startsWith(QLatin1Char('/')) && path != QLatin1String("/"));
        QDBusMessage reply;
        QVariant before;
        if (member.contains(QLatin1Char('.'))) {
            reply = m_office.call(path, member, args);
        } else {
            before = m_office.get(path, interface, member);
            reply = m_office.call(path, kProps + QStringLiteral(".Set"), {interface, member, v(args.first())});
        }
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(reply.errorName(), error);
        QVERIFY(!reply.errorMessage().isEmpty());
        if (!member.contains(QLatin1Char('.')))
            QCOMPARE(m_office.get(path, interface, member), before);
        m_office.call(ini, QStringLiteral("org.nelk.clsINI.Release"));
    }

    // A user's path stays his across LoadUsers (by ID), a task's across Save and Load (by
    // instant); a second task at the same instant is refused.
    void pathsFollowTheirThingsAcrossReloads()
    {
        const QString userData = QStringLiteral("/RodiZudedi/UserData");
        const QString branch = pathOf(
            m_office.value(kUsers, QStringLiteral("org.nelk.Users.GetUserFromName"), {QStringLiteral("branch")}));
        QVERIFY(
            m_office.set(branch, QStringLiteral("org.nelk.User"), QStringLiteral("Phone"), QStringLiteral("first")));
        QCOMPARE(m_office.value(userData, QStringLiteral("org.nelk.UserData.SaveUsers")), QVariant(true));
        QVERIFY(
            m_office.set(branch, QStringLiteral("org.nelk.User"), QStringLiteral("Phone"), QStringLiteral("unsaved")));
        QCOMPARE(m_office.value(userData, QStringLiteral("org.nelk.UserData.LoadUsers")), QVariant(true));
        QCOMPARE(pathOf(m_office.value(kUsers, QStringLiteral("org.nelk.Users.GetUserFromName"),
                                       {QStringLiteral("branch")})),
                 branch);
        // The old path reads the user as loaded, not the copy that was dropped.
        QCOMPARE(m_office.get(branch, QStringLiteral("org.nelk.User"), QStringLiteral("Phone")).toString(),
                 QStringLiteral("first"));
        QVERIFY(
            m_office.set(branch, QStringLiteral("org.nelk.User"), QStringLiteral("Phone"), QStringLiteral("branch")));

        const double when = nelk::toOleDate(QDateTime(QDate(2032, 1, 2), QTime(3, 4, 5)));
        const QString task =
            pathOf(m_office.value(kTasks, QStringLiteral("org.nelk.Tasks.Add"),
                                  {when, 5, v(QStringLiteral("kept")), QStringLiteral("mine"), QString()}));
        QVERIFY(task.startsWith(kTasks + QStringLiteral("/T")));
        const QDBusMessage twin = m_office.call(kTasks, QStringLiteral("org.nelk.Tasks.Add"),
                                                {when, 5, v(QStringLiteral("twin")), QString(), QString()});
        QCOMPARE(twin.errorName(), QStringLiteral("org.nelk.Error.E457"));
        for (const double bad : {std::nan(""), 1e12, -1e12})
            QCOMPARE(
                m_office
                    .call(kTasks, QStringLiteral("org.nelk.Tasks.Add"), {bad, 5, v(QString()), QString(), QString()})
                    .errorName(),
                QStringLiteral("org.nelk.Error.E5"));
        QCOMPARE(m_office.value(kTasks, QStringLiteral("org.nelk.Tasks.Save")), QVariant(true));
        QCOMPARE(m_office.value(kTasks, QStringLiteral("org.nelk.Tasks.Load")), QVariant(true));
        const QDBusMessage list = m_office.call(kTasks, QStringLiteral("org.nelk.Tasks.List"));
        QVERIFY(qdbus_cast<QList<QDBusObjectPath>>(list.arguments().value(0)).contains(QDBusObjectPath(task)));
        QCOMPARE(m_office.get(task, QStringLiteral("org.nelk.Task"), QStringLiteral("Description")).toString(),
                 QStringLiteral("mine"));
        const qint32 count = m_office.get(kTasks, QStringLiteral("org.nelk.Tasks"), QStringLiteral("Count")).toInt();
        QCOMPARE(pathOf(m_office.value(kTasks, QStringLiteral("org.nelk.Tasks.Item"), {v(count)})), task);
        m_office.call(kTasks, QStringLiteral("org.nelk.Tasks.Remove"), {v(count)});
        QCOMPARE(m_office.value(kTasks, QStringLiteral("org.nelk.Tasks.Save")), QVariant(true));
    }

    // What a client sees of an object before calling anything: named arguments, no Qt
    // internals, the children of a collection, and no password in GetAll.
    void introspectionShowsWhatIsThere()
    {
        const QString users =
            m_office.value(kUsers, QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect")).toString();
        const QString branch = pathOf(
            m_office.value(kUsers, QStringLiteral("org.nelk.Users.GetUserFromName"), {QStringLiteral("branch")}));
        QVERIFY2(users.contains(QStringLiteral("<node name=\"%1\"/>").arg(branch.section(QLatin1Char('/'), -1))),
                 qPrintable(users));
        QVERIFY2(users.contains(QStringLiteral("<arg name=\"GetUserFromName\" type=\"o\" direction=\"out\"/>")),
                 qPrintable(users));
        const QString root =
            m_office.value(kRoot, QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect")).toString();
        QVERIFY2(root.contains(QStringLiteral("<arg name=\"Title\" type=\"s\" direction=\"out\"/>")), qPrintable(root));
        QVERIFY2(root.contains(QStringLiteral("<signal name=\"StatusChanged\">")), qPrintable(root));
        for (const QString& xml : {users, root}) {
            QVERIFY(!xml.contains(QStringLiteral("arg_")));
            QVERIFY(!xml.contains(QStringLiteral("org.qtproject")));
        }
        const QDBusMessage all =
            m_office.call(branch, kProps + QStringLiteral(".GetAll"), {QStringLiteral("org.nelk.User")});
        QCOMPARE(all.type(), QDBusMessage::ReplyMessage);
        const QVariantMap values = qdbus_cast<QVariantMap>(all.arguments().value(0));
        QVERIFY(values.contains(QStringLiteral("UserName")));
        QVERIFY(!values.contains(QStringLiteral("UserPassword")));
        QVERIFY(!all.arguments().value(0).toString().contains(QString::fromLatin1(kPassword)));
        // Sessions.GetConnection past the last session answers with the error (and shows nothing).
        const QString sessions = branch + QStringLiteral("/Sessions");
        m_office.call(sessions, QStringLiteral("org.nelk.Sessions.SelectConnections"));
        for (int i = 0; i < 100 && m_office.value(sessions, QStringLiteral("org.nelk.Sessions.GetConnection")).toBool();
             ++i) {
        }
        const QDBusMessage past = m_office.call(sessions, QStringLiteral("org.nelk.Sessions.GetConnection"));
        QCOMPARE(past.errorName(), QStringLiteral("org.nelk.Error.E91"));
    }

    // Deleting the current user leaves no current user behind.
    void deletingTheCurrentUserClearsIt()
    {
        const QString userData = QStringLiteral("/RodiZudedi/UserData");
        QCOMPARE(
            m_office.value(userData, QStringLiteral("org.nelk.UserData.Add"),
                           {n(0), QStringLiteral("leaving"), QStringLiteral("pw"), QString(), QStringLiteral("9")}),
            QVariant(true));
        const QString leaving =
            pathOf(m_office.get(userData, QStringLiteral("org.nelk.UserData"), QStringLiteral("CurrentUser")));
        const qint16 id = qint16(m_office.get(leaving, QStringLiteral("org.nelk.User"), QStringLiteral("ID")).toInt());
        QCOMPARE(m_office.value(userData, QStringLiteral("org.nelk.UserData.Delete"), {n(id)}), QVariant(true));
        QCOMPARE(pathOf(m_office.get(userData, QStringLiteral("org.nelk.UserData"), QStringLiteral("CurrentUser"))),
                 QStringLiteral("/"));
        QCOMPARE(m_office.value(userData, QStringLiteral("org.nelk.UserData.LoadUsers")).isValid(), true);
        QCOMPARE(pathOf(m_office.get(userData, QStringLiteral("org.nelk.UserData"), QStringLiteral("CurrentUser"))),
                 QStringLiteral("/"));
    }

    // A path that is not a file fails SendFiles before anything is dialled, with an event.
    void sendFilesRefusesAPathThatIsNoFile()
    {
        Listener listener;
        QVERIFY(m_branch.connection.connect(m_branch.service, kRoot, kRodi, QStringLiteral("StatusChanged"), &listener,
                                            SLOT(onStatus(qint16, qint16, QString, QString))));
        QCOMPARE(m_branch.value(QStringLiteral("/RodiZudedi/UserData"),
                                QStringLiteral("org.nelk.UserData.AssignCurrentUser"),
                                {n(0), QStringLiteral("branch"), true}),
                 QVariant(true));
        const QString missing = m_st.branch.path(QStringLiteral("no-such-file.txt"));
        QCOMPARE(m_branch.value(kRoot, kRodi + QStringLiteral(".SendFiles"), {v(QStringList{missing}), true}),
                 QVariant(false));
        QTRY_VERIFY(std::any_of(listener.events.begin(), listener.events.end(),
                                [&](const Received& e) { return e.type == 11 && e.en.contains(missing); }));
        QCOMPARE(m_branch.get(QStringLiteral("/RodiZudedi/Station"), QStringLiteral("org.nelk.Station"),
                              QStringLiteral("Carrier")),
                 QVariant(false));
    }

    // A long member answers later; meanwhile other calls are served, and StopPort ends its wait.
    void stopPortEndsAWaitingCheckConnection()
    {
        QTcpServer silentLine;  // accepts the call and never answers
        QVERIFY(silentLine.listen(QHostAddress::LocalHost, 0));
        const QString user =
            pathOf(m_branch.value(QStringLiteral("/RodiZudedi/UserData/Users"),
                                  QStringLiteral("org.nelk.Users.GetUserFromName"), {QStringLiteral("branch")}));
        QVERIFY(m_branch.set(user, QStringLiteral("org.nelk.User"), QStringLiteral("Phone"),
                             QStringLiteral("127.0.0.1:%1").arg(silentLine.serverPort())));
        QDBusPendingCall waiting =
            m_branch.callLater(kRoot, kRodi + QStringLiteral(".CheckConnection"), {false, false, false, false});
        QTRY_VERIFY(silentLine.hasPendingConnections() || silentLine.waitForNewConnection(0));
        QVERIFY(!waiting.isFinished());
        QCOMPARE(m_branch.get(kRoot, kRodi, QStringLiteral("CommInProgress")), QVariant(false));
        // The line is CheckConnection's until it returns: every other member that needs it,
        // from this client or another, is refused at once with the one busy error.
        const Bus other{m_branch.service,
                        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("client-busy"))};
        const QList<QPair<QString, QVariantList>> needsTheLine{
            {kRodi + QStringLiteral(".CallPhone"), {QStringLiteral("123")}},
            {kRodi + QStringLiteral(".CheckServersOutbox"), {}},
            {kRodi + QStringLiteral(".ReceiveFiles"), {true}},
            {kRodi + QStringLiteral(".SendFiles"), {v(QString()), true}},
            {kRodi + QStringLiteral(".CheckConnection"), {false, false, false, false}}};
        for (const auto& [member, args] : needsTheLine) {
            const QDBusMessage busy = other.call(kRoot, member, args);
            QCOMPARE(busy.errorName(), QStringLiteral("org.nelk.Error.E10"));
            QVERIFY2(busy.errorMessage().contains(QStringLiteral("CheckConnection")), qPrintable(busy.errorMessage()));
        }
        QCOMPARE(other.call(user, QStringLiteral("org.nelk.User.Ring"), {false, false, false, false}).errorName(),
                 QStringLiteral("org.nelk.Error.E10"));
        QVERIFY(!waiting.isFinished());
        m_branch.call(kRoot, kRodi + QStringLiteral(".StopPort"));
        QDBusPendingCallWatcher watcher(waiting);
        QTRY_VERIFY(watcher.isFinished());
        QVERIFY(!watcher.isError());
        QCOMPARE(watcher.reply().arguments().value(0), QVariant(false));
        m_branch.set(user, QStringLiteral("org.nelk.User"), QStringLiteral("Phone"), QStringLiteral("office"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client-busy"));
    }

    // Users added, changed and removed through the bus, and saved. The path of a user stays
    // when his ID changes; no member but User.UserPassword reads a password.
    void usersThroughTheBus()
    {
        const QString userData = QStringLiteral("/RodiZudedi/UserData");
        QCOMPARE(m_office.value(
                     userData, QStringLiteral("org.nelk.UserData.Add"),
                     {n(0), QStringLiteral("ivan"), QStringLiteral("secret-ivan"), QString(), QStringLiteral("555")}),
                 QVariant(true));
        const QString ivan =
            pathOf(m_office.get(userData, QStringLiteral("org.nelk.UserData"), QStringLiteral("CurrentUser")));
        QVERIFY(ivan.startsWith(kUsers + QStringLiteral("/U")));
        QVERIFY(QFileInfo(m_st.office.path(QStringLiteral("Users/ivan/OutBox"))).isDir());
        QVERIFY(m_office.set(ivan, QStringLiteral("org.nelk.User"), QStringLiteral("ID"), n(42)));
        QVERIFY(m_office.set(ivan, QStringLiteral("org.nelk.User"), QStringLiteral("Phone"), QStringLiteral("777")));
        QCOMPARE(pathOf(m_office.value(kUsers, QStringLiteral("org.nelk.Users.GetUserFromID"), {n(42)})), ivan);
        QCOMPARE(m_office.get(ivan, QStringLiteral("org.nelk.User"), QStringLiteral("ID")).toInt(), 42);
        QCOMPARE(m_office.value(kUsers, QStringLiteral("org.nelk.Users.Properties"), {n(42), QStringLiteral("Phone")})
                     .value<QDBusVariant>()
                     .variant()
                     .toString(),
                 QStringLiteral("777"));
        const QDBusMessage byName =
            m_office.call(kUsers, QStringLiteral("org.nelk.Users.Properties"), {n(42), QStringLiteral("UserPassword")});
        QCOMPARE(byName.errorName(), QStringLiteral("org.nelk.Error.E70"));
        const QDBusMessage settings = m_office.call(userData, QStringLiteral("org.nelk.UserData.CurrentUserSettings"));
        QCOMPARE(settings.arguments().value(0), QVariant(true));
        QCOMPARE(settings.arguments().value(1).toInt(), 42);
        for (const QVariant& out : settings.arguments())
            QVERIFY(!out.toString().contains(QStringLiteral("secret-ivan")));
        QCOMPARE(m_office.get(ivan, QStringLiteral("org.nelk.User"), QStringLiteral("UserPassword")).toString(),
                 QStringLiteral("secret-ivan"));

        QCOMPARE(m_office.value(userData, QStringLiteral("org.nelk.UserData.SaveUsers")), QVariant(true));
        QByteArray stored = readFile(m_st.office.path(QStringLiteral("Users/USERS.ini")));
        QVERIFY2(stored.contains("[42]\r\nUserName=ivan\r\nPassword=secret-ivan\r\nFolder=./ivan\r\nPhone=777\r\n"),
                 stored.constData());

        const qint32 count = m_office.get(kUsers, QStringLiteral("org.nelk.Users"), QStringLiteral("Count")).toInt();
        const QVariant position = m_office.value(kUsers, QStringLiteral("org.nelk.Users.Index"),
                                                 {QVariant::fromValue(QDBusObjectPath(ivan))});
        QVERIFY(position.toInt() > 0);
        m_office.call(kUsers, QStringLiteral("org.nelk.Users.Remove"), {v(position.toInt())});
        QCOMPARE(m_office.get(kUsers, QStringLiteral("org.nelk.Users"), QStringLiteral("Count")).toInt(), count - 1);
        QCOMPARE(pathOf(m_office.value(kUsers, QStringLiteral("org.nelk.Users.GetUserFromID"), {n(42)})),
                 QStringLiteral("/"));
        QCOMPARE(m_office.value(userData, QStringLiteral("org.nelk.UserData.SaveUsers")), QVariant(true));
        stored = readFile(m_st.office.path(QStringLiteral("Users/USERS.ini")));
        QVERIFY(!stored.contains("[42]"));
        QVERIFY(stored.contains("UserName=branch"));
    }

    // A task added through Tasks.Add runs when due, and its events reach listeners.
    void aTaskAddedThroughTheBusRuns()
    {
        Listener listener;
        QVERIFY(m_office.connection.connect(m_office.service, kRoot, kRodi, QStringLiteral("StatusChanged"), &listener,
                                            SLOT(onStatus(qint16, qint16, QString, QString))));
        const qint32 before = m_office.get(kTasks, QStringLiteral("org.nelk.Tasks"), QStringLiteral("Count")).toInt();
        // A property write that fails changes nothing and answers with the error.
        const QString later = pathOf(m_office.value(kTasks, QStringLiteral("org.nelk.Tasks.Add"),
                                                    {nelk::toOleDate(QDateTime::currentDateTime().addDays(1)), 5,
                                                     v(QStringLiteral("later")), QString(), QString()}));
        const QDBusMessage refused =
            m_office.call(later, kProps + QStringLiteral(".Set"),
                          {QStringLiteral("org.nelk.Task"), QStringLiteral("TaskType"), v(300)});
        QCOMPARE(refused.errorName(), QStringLiteral("org.nelk.Error.E6"));
        QCOMPARE(m_office.get(later, QStringLiteral("org.nelk.Task"), QStringLiteral("TaskType")).toInt(), 5);
        m_office.call(kTasks, QStringLiteral("org.nelk.Tasks.Remove"), {v(before + 1)});
        const QString task =
            pathOf(m_office.value(kTasks, QStringLiteral("org.nelk.Tasks.Add"),
                                  {nelk::toOleDate(QDateTime::currentDateTime().addSecs(-1)), 5,
                                   v(QStringLiteral("hello from the bus")), QStringLiteral("greeting"), QString()}));
        QVERIFY(task.startsWith(kTasks + QStringLiteral("/T")));
        QCOMPARE(m_office.get(task, QStringLiteral("org.nelk.Task"), QStringLiteral("Description")).toString(),
                 QStringLiteral("greeting"));
        QCOMPARE(pathOf(m_office.value(kTasks, QStringLiteral("org.nelk.Tasks.Item"), {v(before + 1)})), task);
        QTRY_VERIFY_WITH_TIMEOUT(
            std::any_of(listener.events.begin(), listener.events.end(),
                        [](const Received& e) { return e.type == 12 && e.ru == QLatin1String("hello from the bus"); }),
            30000);
        const auto ran = std::find_if(listener.events.begin(), listener.events.end(),
                                      [](const Received& e) { return e.type == 16; });
        QVERIFY(ran != listener.events.end());
        QCOMPARE(ran->number, qint16(5));
        QVERIFY(ran->en.startsWith(QStringLiteral("TASK: ")));
        // Done, saved and reloaded: the task has left the list, and its object still tells
        // how it went.
        QTRY_COMPARE(m_office.get(kTasks, QStringLiteral("org.nelk.Tasks"), QStringLiteral("Count")).toInt(), before);
        QCOMPARE(m_office.get(task, QStringLiteral("org.nelk.Task"), QStringLiteral("Description")).toString(),
                 QStringLiteral("greeting"));
        QCOMPARE(m_office.get(task, QStringLiteral("org.nelk.Task"), QStringLiteral("FulFilled")), QVariant(true));
    }

    // A client's own instance acts on the one program-wide object, and is freed by Release or
    // when its client leaves the bus.
    void instancesForwardToTheProgramWideObject()
    {
        const QString instance = pathOf(m_office.value(kRoot, kRodi + QStringLiteral(".CreateInstance")));
        QVERIFY(instance.startsWith(QStringLiteral("/RodiZudedi/Instances/")));
        QVERIFY(m_office.set(instance, kRodi, QStringLiteral("AppTitle"), QStringLiteral("Через экземпляр")));
        QCOMPARE(m_office.get(kRoot, kRodi, QStringLiteral("AppTitle")).toString(), QStringLiteral("Через экземпляр"));
        QVERIFY(m_office.set(instance, kRodi, QStringLiteral("AppTitle"), QString()));
        QCOMPARE(m_office.get(kRoot, kRodi, QStringLiteral("AppTitle")).toString(), QStringLiteral("NELK"));
        m_office.call(instance, kRodi + QStringLiteral(".OptionalMsgBox"),
                      {QStringLiteral("из экземпляра"), QString(), n(11), n(0), QString()});
        QCOMPARE(m_office.get(kRoot, kRodi, QStringLiteral("LastErrMsg")).toString(), QStringLiteral("из экземпляра"));
        m_office.call(instance, kRodi + QStringLiteral(".Release"));
        QTRY_COMPARE(
            m_office.call(instance, kProps + QStringLiteral(".Get"), {kRodi, QStringLiteral("AppTitle")}).type(),
            QDBusMessage::ErrorMessage);
        QVERIFY(m_office.get(kRoot, kRodi, QStringLiteral("AppTitle")).isValid());

        QString left;
        QString ini;
        {
            const Bus other{m_office.service,
                            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("client-2"))};
            left = pathOf(other.value(kRoot, kRodi + QStringLiteral(".CreateInstance")));
            ini = pathOf(other.value(kRoot, kRodi + QStringLiteral(".CreateINI")));
        }
        QVERIFY(m_office.get(left, kRodi, QStringLiteral("AppTitle")).isValid());
        QVERIFY(m_office.get(ini, QStringLiteral("org.nelk.clsINI"), QStringLiteral("FileName")).isValid());
        QDBusConnection::disconnectFromBus(QStringLiteral("client-2"));
        QTRY_VERIFY(!m_office.get(left, kRodi, QStringLiteral("AppTitle")).isValid());
        QTRY_VERIFY(!m_office.get(ini, QStringLiteral("org.nelk.clsINI"), QStringLiteral("FileName")).isValid());
    }

    // Drives an INI store from creation to release, with Cyrillic names and values to check case
    // folding and encoding on the way to the file.
    void iniStoreMadeByAClient()
    {
        const QString ini = pathOf(m_office.value(kRoot, kRodi + QStringLiteral(".CreateINI")));
        const QString file = m_st.office.path(QStringLiteral("client.ini"));
        const QString iface = QStringLiteral("org.nelk.clsINI");
        QVERIFY(m_office.set(ini, iface, QStringLiteral("FileName"), file));
        m_office.call(ini, iface + QStringLiteral(".SetValue"),
                      {QStringLiteral("Главный"), QStringLiteral("Key"), QStringLiteral("Значение")});
        // Section and key differ from the stored ones in case alone. AddValue must see them as
        // already present, return false and leave the old value.
        QCOMPARE(m_office.value(ini, iface + QStringLiteral(".AddValue"),
                                {QStringLiteral("главный"), QStringLiteral("KEY"), QStringLiteral("other")}),
                 QVariant(false));
        QCOMPARE(m_office.value(ini, iface + QStringLiteral(".UpdateFile")), QVariant(true));
        // The file keeps the spelling and value of the first write, in UTF-8 with CRLF and a blank
        // line after the section.
        QCOMPARE(QString::fromUtf8(readFile(file)), QStringLiteral("[Главный]\r\nKey=Значение\r\n\r\n"));
        // One section, not two: the lower-case name given to AddValue did not open a second one.
        QCOMPARE(m_office.value(ini, iface + QStringLiteral(".SectionsCount")).toInt(), 1);
        m_office.call(ini, iface + QStringLiteral(".Release"));
        QTRY_VERIFY(!m_office.get(ini, iface, QStringLiteral("FileName")).isValid());
    }

    // Calling the service name of a program that is not running starts it, with -Embedding,
    // from the activation file the build made.
    void activationStartsAStoppedProgram()
    {
        const QString service = QStringLiteral("org.nelk.NELK");
        QVERIFY(!onBus(service));
        // The build's activation file names the build's program.
        const QString activation =
            QString::fromUtf8(readFile(buildDir() + QStringLiteral("/src/org.nelk.NELK.service")));
        QCOMPARE(activation,
                 QStringLiteral("[D-BUS Service]\nName=org.nelk.NELK\nExec=%1/src/nelk -Embedding\n").arg(buildDir()));
        QFile f(busServiceFolder() + QStringLiteral("/org.nelk.NELK.service"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(activation.toUtf8());
        f.close();
        QTemporaryDir home;
        // Its line on a free port: other suites run beside this one.
        QFile settings(home.path() + QStringLiteral("/NELK.ini"));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[VirtualModem]\r\nListen=127.0.0.1:0\r\n");
        settings.close();
        QMap<QString, QString> environment{{QStringLiteral("NELK_HOME"), home.path()},
                                           {QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data")},
                                           {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}};
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QDBusMessage update = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("UpdateActivationEnvironment"));
        update << QVariant::fromValue(environment);
        const QDBusMessage updated = QDBusConnection::sessionBus().call(update);
        QVERIFY2(updated.type() == QDBusMessage::ReplyMessage, qPrintable(updated.errorMessage()));

        Bus activated{service};
        QCOMPARE(activated.get(kRoot, kRodi, QStringLiteral("AppTitle")).toString(), QStringLiteral("NELK"));
        QVERIFY(onBus(service));
        QCOMPARE(activated
                     .get(QStringLiteral("/RodiZudedi/Station"), QStringLiteral("org.nelk.Station"),
                          QStringLiteral("ProgramFolder"))
                     .toString(),
                 home.path());
        activated.call(kRoot, kRodi + QStringLiteral(".Terminate"));
        QTRY_VERIFY_WITH_TIMEOUT(!onBus(service), 30000);
        QVERIFY(QFileInfo(home.path() + QStringLiteral("/NELK.ini")).exists());
    }

    // Starts a program with settings of its own but the office's bus name, while the office is
    // running.
    void aSecondProgramUnderTheSameNameDoesNotRun()
    {
        Nelk twin(QStringLiteral("twin"));
        twin.service = m_st.office.service;
        twin.configure(QStringLiteral("127.0.0.1:1"));
        QVERIFY(!twin.start());
        QCOMPARE(twin.process.state(), QProcess::NotRunning);
        // The program has to end by itself with code 1; a hang or a crash would not pass here.
        QCOMPARE(twin.process.exitCode(), 1);
        QVERIFY2(twin.output.contains("is owned by another program"), twin.output.constData());
        // No comm.log means that the second program gave up before it began any work in its
        // folder.
        QVERIFY(!QFile::exists(twin.path(QStringLiteral("comm.log"))));
    }
};

// Runs twice in one test run: the first pass replaces itself with dbus-run-session, which starts
// the program again inside the private bus.
int main(int argc, char** argv)
{
    // Has to come before QCoreApplication and any use of sessionBus(), so that no connection to
    // the user's own bus is opened.
    enterPrivateBus(argc, argv);
    QCoreApplication app(argc, argv);
    int code = 0;
    {
        // The inner block destroys the test object, with its programs and bus clients, before the
        // bus folder is removed.
        TestAutomation test;
        code = QTest::qExec(&test, argc, argv);
    }
    // Reached after failed tests as well, so the folder goes away either way while the test result
    // is kept in code.
    leavePrivateBus();
    return code;
}

#include "test_automation.moc"
