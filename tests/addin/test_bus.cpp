// The add-in on the session bus (each test program has a private one): an instance attached to
// a stand-in for NELK's automation object receives status events the way NELK sends them, and
// so does courel-host, the stand-in host program.

#include "RecordingHost.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace courel::test;

namespace {

const QString kService = QStringLiteral("org.nelk.TestNELK");

struct Messenger {
    QString busName;
    QString path;
    bool withSession = false;
};

// /RodiZudedi as far as a messenger meets it: SetExtCourel records the messenger, or refuses.
// It lives on a thread of its own, because Attach waits for the answer on the test's thread.
class FakeRodiZudedi : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.RodiZudedi")
public:
    std::vector<Messenger> messengers() const
    {
        QMutexLocker lock(&m_mutex);
        return m_messengers;
    }
    void refuseWith(const QString& errorName)
    {
        QMutexLocker lock(&m_mutex);
        m_refusal = errorName;
    }
    // A NELK that hands each event's session name to its messenger.
    void knowSessions()
    {
        QMutexLocker lock(&m_mutex);
        m_sessions = true;
    }

public Q_SLOTS:
    void SetExtCourel(const QString& busName, const QDBusObjectPath& path)
    {
        QMutexLocker lock(&m_mutex);
        if (!m_refusal.isEmpty())
            sendErrorReply(m_refusal, QStringLiteral("refused by the test"));
        else
            m_messengers.push_back({busName, path.path()});
    }
    // An older NELK has no such member.
    void SetExtCourelWithSession(const QString& busName, const QDBusObjectPath& path)
    {
        QMutexLocker lock(&m_mutex);
        if (!m_sessions)
            sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("no such member"));
        else
            m_messengers.push_back({busName, path.path(), true});
    }

private:
    mutable QMutex m_mutex;
    std::vector<Messenger> m_messengers;
    QString m_refusal;
    bool m_sessions = false;
};

struct FakeNelk {
    FakeNelk()
    {
        fake.moveToThread(&thread);
        thread.start();
        ok = bus.isConnected() && bus.registerService(kService)
             && bus.registerObject(QStringLiteral("/RodiZudedi"), &fake, QDBusConnection::ExportAllSlots);
        qputenv("NELK_DBUS_SERVICE", kService.toUtf8());
    }
    ~FakeNelk()
    {
        qunsetenv("NELK_DBUS_SERVICE");
        bus.unregisterObject(QStringLiteral("/RodiZudedi"));
        bus.unregisterService(kService);
        QDBusConnection::disconnectFromBus(bus.name());
        // Handed back by its own thread, so that it dies on the thread that owns it.
        QThread* here = QThread::currentThread();
        QMetaObject::invokeMethod(
            &fake, [&] { fake.moveToThread(here); }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    // As NELK calls its messenger: by member name alone, without waiting for the answer.
    QDBusPendingCall raise(const Messenger& to, short type, short number, const QString& en, const QString& ru)
    {
        QDBusMessage call =
            QDBusMessage::createMethodCall(to.busName, to.path, QString(), QStringLiteral("RaisePassEvent"));
        call << QVariant::fromValue(type) << QVariant::fromValue(number) << en << ru;
        if (to.withSession)
            call << session;
        return bus.asyncCall(call);
    }
    QString session;

    FakeRodiZudedi fake;
    QThread thread;
    // A connection under a name of its own, apart from the shared sessionBus() one, so that it can
    // be closed at the end of each test.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-nelk"));
    bool ok = false;
};

// Looks without blocking, so that the QTRY_ macros can run the event loop between two looks. An
// error reply counts as finished too, which is why callers check isError() afterwards.
bool allFinished(const std::vector<QDBusPendingCall>& calls)
{
    for (const QDBusPendingCall& call : calls) {
        if (!call.isFinished())
            return false;
    }
    return true;
}

// Depends on NELK_BUILD_DIR being set by whoever runs the test; unset, the path comes out as
// /tools/courel-host.
QString courelHost()
{
    return qEnvironmentVariable("NELK_BUILD_DIR") + QStringLiteral("/tools/courel-host");
}

const int kWait = 20000;  // ms for another program to start and answer; only a hang reaches it

}  // namespace

class TestBus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void attachedInstanceGetsEveryEventInOrder()
    {
        FakeNelk nelk;
        QVERIFY(nelk.ok);
        Hosted fx;
        RecordingHost& host = fx.host;
        QCOMPARE(fx.init(), COUREL_OK);
        QCOMPARE(Courel_Attach(fx.instance), COUREL_OK);
        const std::vector<Messenger> set = nelk.fake.messengers();
        QCOMPARE(set.size(), size_t(1));
        QVERIFY2(set[0].busName.startsWith(QLatin1Char(':')), qPrintable(set[0].busName));
        QVERIFY2(set[0].path.startsWith(QLatin1String("/org/nelk/Courel/")), qPrintable(set[0].path));

        const std::vector<QDBusPendingCall> calls{
            nelk.raise(set[0], 0, 0, QStringLiteral("STOP PORT"), QStringLiteral("Остановка связи")),
            nelk.raise(set[0], 11, -1, QStringLiteral("ERROR"), QStringLiteral("Ошибка")),
            nelk.raise(set[0], 16, 2, QStringLiteral("RUN TASK"), QStringLiteral("Задача")),
        };
        QTRY_VERIFY_WITH_TIMEOUT(allFinished(calls), kWait);
        for (const QDBusPendingCall& call : calls)
            QVERIFY2(!call.isError(), qPrintable(call.error().message()));
        QCOMPARE(host.events(),
                 (QStringList{"0.0|STOP PORT|Остановка связи", "11.-1|ERROR|Ошибка", "16.2|RUN TASK|Задача"}));

        // Anyone holding the object may post an event of his own.
        QDBusMessage post = QDBusMessage::createMethodCall(
            set[0].busName, set[0].path, QStringLiteral("org.nelk.Courel"), QStringLiteral("SendMessageTo1C"));
        post << QStringLiteral("кто") << QStringLiteral("what") << QString();
        QDBusPendingCall posted = nelk.bus.asyncCall(post);
        QTRY_VERIFY_WITH_TIMEOUT(posted.isFinished(), kWait);
        QVERIFY(!posted.isError());
        QCOMPARE(host.events().last(), QStringLiteral("кто|what|"));

        // A second instance is a messenger of its own; a released one leaves the bus.
        CourelInstance* second = Courel_Create();
        const CourelConnection c = host.connection();
        QCOMPARE(Courel_Init(second, &c), COUREL_OK);
        QCOMPARE(Courel_Attach(second), COUREL_OK);
        const std::vector<Messenger> both = nelk.fake.messengers();
        QCOMPARE(both.size(), size_t(2));
        QVERIFY(both[1].path != both[0].path);
        Courel_Release(second);
        QDBusPendingCall gone = nelk.raise(both[1], 0, 0, QStringLiteral("a"), QStringLiteral("b"));
        QTRY_VERIFY_WITH_TIMEOUT(gone.isFinished(), kWait);
        QVERIFY(gone.isError());
        QCOMPARE(host.events().size(), 4);
        QVERIFY(!both[0].withSession && !both[1].withSession);
    }

    // A NELK that knows sessions is attached to with them: the host reads each event's session
    // name beside its texts, through the PassEvent handler and while the external event is
    // with it; the texts stay as they are.
    void sessionOfEachEvent()
    {
        FakeNelk nelk;
        QVERIFY(nelk.ok);
        nelk.fake.knowSessions();
        Hosted fx;
        RecordingHost& host = fx.host;
        host.sessionOf = fx.instance;
        QCOMPARE(fx.init(), COUREL_OK);
        QStringList passed;
        QCOMPARE(Courel_SetPassEventEx(
                     fx.instance,
                     [](void* context, short type, short number, const char*, const char*, const char* session) {
                         static_cast<QStringList*>(context)->append(
                             QStringLiteral("%1.%2 %3").arg(type).arg(number).arg(QString::fromUtf8(session)));
                     },
                     &passed),
                 COUREL_OK);
        QCOMPARE(Courel_Attach(fx.instance), COUREL_OK);
        const std::vector<Messenger> set = nelk.fake.messengers();
        QCOMPARE(set.size(), size_t(1));
        QVERIFY(set[0].withSession);
        nelk.session = QStringLiteral("2026.12.31 174501");
        QDBusPendingCall inCall =
            nelk.raise(set[0], 19, 1, QStringLiteral("FILE SENT: a|BYTES=1"), QStringLiteral("Файл"));
        QTRY_VERIFY_WITH_TIMEOUT(inCall.isFinished(), kWait);
        QVERIFY2(!inCall.isError(), qPrintable(inCall.error().message()));
        nelk.session.clear();
        QDBusPendingCall outside =
            nelk.raise(set[0], 0, 0, QStringLiteral("STOP PORT"), QStringLiteral("Остановка связи"));
        QTRY_VERIFY_WITH_TIMEOUT(outside.isFinished(), kWait);
        QCOMPARE(host.events(),
                 (QStringList{"19.1|FILE SENT: a|BYTES=1|Файл|2026.12.31 174501", "0.0|STOP PORT|Остановка связи|"}));
        QCOMPARE(passed, (QStringList{"19.1 2026.12.31 174501", "0.0 "}));
        // Outside an event there is none.
        QCOMPARE(QString::fromUtf8(Courel_EventSession(fx.instance)), QString());
    }

    // Only the NELK attached to, by its unique name, may hand the instance events: another
    // program on the bus is refused and the host hears nothing of it. When NELK's name goes,
    // the host is told; when it comes back, the instance attaches again by itself.
    void eventsOnlyFromTheNelkAttachedToAndAgainAfterARestart()
    {
        FakeNelk nelk;
        QVERIFY(nelk.ok);
        Hosted fx;
        RecordingHost& host = fx.host;
        QCOMPARE(fx.init(), COUREL_OK);
        QCOMPARE(Courel_Attach(fx.instance), COUREL_OK);
        const Messenger to = nelk.fake.messengers().at(0);
        QDBusConnection forger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("forger"));
        for (const QString& member : {QStringLiteral("RaisePassEvent"), QStringLiteral("SendMessageTo1C")}) {
            QDBusMessage call = QDBusMessage::createMethodCall(to.busName, to.path, QString(), member);
            if (member == QLatin1String("RaisePassEvent"))
                call << QVariant::fromValue(short(4)) << QVariant::fromValue(short(3))
                     << QStringLiteral("LOGON COMPLETE") << QStringLiteral("подделка");
            else
                call << QStringLiteral("4.3") << QStringLiteral("LOGON COMPLETE") << QStringLiteral("подделка");
            QDBusPendingCall forged = forger.asyncCall(call);
            QTRY_VERIFY_WITH_TIMEOUT(forged.isFinished(), kWait);
            QCOMPARE(forged.error().name(), QStringLiteral("org.nelk.Courel.Error.E70"));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("forger"));
        QVERIFY(host.events().isEmpty());
        QDBusPendingCall real = nelk.raise(to, 0, 0, QStringLiteral("STOP PORT"), QStringLiteral("Остановка связи"));
        QTRY_VERIFY_WITH_TIMEOUT(real.isFinished(), kWait);
        QVERIFY2(!real.isError(), qPrintable(real.error().message()));

        QVERIFY(nelk.bus.unregisterService(kService));
        QTRY_COMPARE_WITH_TIMEOUT(host.events().last(), QStringLiteral("Courel|DETACHED|") + kService, kWait);
        QVERIFY(nelk.bus.registerService(kService));
        QTRY_COMPARE_WITH_TIMEOUT(host.events().last(), QStringLiteral("Courel|ATTACHED|") + kService, kWait);
        QCOMPARE(nelk.fake.messengers().size(), size_t(2));
        QCOMPARE(host.events().size(), 3);
    }

    // A thread without a Qt loop waits on the descriptor and dispatches when it is readable:
    // the events of NELK and its going reach the host there, and the descriptor falls quiet
    // once all is dispatched. A thread run by a Qt loop of the host's has none.
    void descriptorOfAThreadWithoutALoop()
    {
        int none = 7;
        QCOMPARE(Courel_GetEventDescriptor(&none), COUREL_E_ARGUMENT);
        QCOMPARE(none, -1);
        QCOMPARE(Courel_GetEventDescriptor(nullptr), COUREL_E_ARGUMENT);

        FakeNelk nelk;
        QVERIFY(nelk.ok);
        std::atomic<int> phase{0};  // 1 attached, 2 three events dispatched, 3 detached; -1 failed
        QStringList events;
        int busyDispatches = 0;
        int threadDescriptor = -1;
        std::thread host([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
            int fd = -1;
            if (Courel_GetEventDescriptor(&fd) != COUREL_OK || fd < 0) {
                phase = -1;
                return;
            }
            threadDescriptor = fd;
            Hosted fx;
            if (fx.init() != COUREL_OK || Courel_Attach(fx.instance) != COUREL_OK) {
                phase = -1;
                return;
            }
            phase = 1;
            const auto waitFor = [&](int count) {
                while (int(fx.host.events().size()) < count && std::chrono::steady_clock::now() < deadline) {
                    pollfd in{fd, POLLIN, 0};
                    if (::poll(&in, 1, 100) == 1 && Courel_Dispatch() != COUREL_OK)
                        return false;
                }
                return int(fx.host.events().size()) >= count;
            };
            if (!waitFor(3)) {
                phase = -1;
                return;
            }
            // Readable only while something waits: a few passes drain it, a busy one never does.
            pollfd in{fd, POLLIN, 0};
            while (::poll(&in, 1, 0) == 1 && busyDispatches < 100) {
                Courel_Dispatch();
                ++busyDispatches;
            }
            phase = 2;
            const bool detached = waitFor(4);
            events = fx.host.events();
            phase = detached ? 3 : -1;
        });
        auto joined = qScopeGuard([&] { host.join(); });
        QVERIFY(QTest::qWaitFor([&] { return phase != 0; }, kWait));
        QCOMPARE(phase.load(), 1);
        const Messenger to = nelk.fake.messengers().at(0);
        const std::vector<QDBusPendingCall> calls{
            nelk.raise(to, 0, 0, QStringLiteral("STOP PORT"), QStringLiteral("Остановка связи")),
            nelk.raise(to, 11, -1, QStringLiteral("ERROR"), QStringLiteral("Ошибка")),
            nelk.raise(to, 16, 2, QStringLiteral("RUN TASK"), QStringLiteral("Задача")),
        };
        QTRY_VERIFY_WITH_TIMEOUT(allFinished(calls), kWait);
        for (const QDBusPendingCall& call : calls)
            QVERIFY2(!call.isError(), qPrintable(call.error().message()));
        QVERIFY(QTest::qWaitFor([&] { return phase != 1; }, kWait));
        QCOMPARE(phase.load(), 2);
        QVERIFY(nelk.bus.unregisterService(kService));
        QVERIFY(QTest::qWaitFor([&] { return phase != 2; }, kWait));
        QCOMPARE(phase.load(), 3);
        QVERIFY2(busyDispatches < 100, "the descriptor stays readable with nothing to dispatch");
        QCOMPARE(events, (QStringList{"0.0|STOP PORT|Остановка связи", "11.-1|ERROR|Ошибка", "16.2|RUN TASK|Задача",
                                      "Courel|DETACHED|" + kService}));
        // The thread's loop ends with it: nothing of it stays open.
        host.join();
        joined.dismiss();
        QVERIFY(threadDescriptor >= 0);
        char target[64] = {};
        const QByteArray link = QByteArray("/proc/self/fd/") + QByteArray::number(threadDescriptor);
        const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
        QVERIFY2(length < 0 || QByteArray(target, int(length)) != "anon_inode:[eventpoll]", target);
    }

    void hostFailureIsTheCallersError()
    {
        FakeNelk nelk;
        QVERIFY(nelk.ok);
        Hosted fx;
        RecordingHost& host = fx.host;
        QCOMPARE(fx.init(), COUREL_OK);
        QCOMPARE(Courel_Attach(fx.instance), COUREL_OK);
        // Set after Init and for ExternalEvent alone, so attaching succeeds and only the posting
        // of the event fails.
        host.failing.insert(QStringLiteral("ExternalEvent"), 1234);
        QDBusPendingCall call = nelk.raise(nelk.fake.messengers().at(0), 0, 0, QStringLiteral("STOP PORT"),
                                           QStringLiteral("Остановка связи"));
        QTRY_VERIFY_WITH_TIMEOUT(call.isFinished(), kWait);
        QVERIFY(call.isError());
        // The host's code becomes the last part of the error name: 1234 gives E1234.
        QCOMPARE(call.error().name(), QStringLiteral("org.nelk.Courel.Error.E1234"));
    }

    // Goes through the failures in the order Attach can meet them: no Init yet, a service that
    // refuses, a service that is not there. None of them ends the instance, so the same one is
    // used throughout.
    void attachFailures()
    {
        FakeNelk nelk;
        QVERIFY(nelk.ok);
        Hosted fx;
        CourelInstance* instance = fx.instance;
        QCOMPARE(Courel_Attach(instance), COUREL_E_NOTINITIALISED);
        QCOMPARE(fx.init(), COUREL_OK);

        nelk.fake.refuseWith(QStringLiteral("org.nelk.NELK.Error.E13"));
        QCOMPARE(Courel_Attach(instance), COUREL_E_BUS);
        QVERIFY2(QString::fromUtf8(Courel_LastError()).contains(QLatin1String("org.nelk.NELK.Error.E13")),
                 Courel_LastError());

        // Changed between two calls on one instance: the name is looked up at each Attach, not
        // remembered. FakeNelk's destructor unsets it.
        qputenv("NELK_DBUS_SERVICE", "org.nelk.NobodyHere");
        QCOMPARE(Courel_Attach(instance), COUREL_E_BUS);
        QVERIFY(QString::fromUtf8(Courel_LastError()).contains(QLatin1String("org.nelk.NobodyHere")));
        QVERIFY(nelk.fake.messengers().empty());
    }

    void courelHostPrintsEveryEvent()
    {
        FakeNelk nelk;
        QVERIFY(nelk.ok);
        QProcess host;
        host.start(courelHost(), {});
        QTRY_COMPARE_WITH_TIMEOUT(nelk.fake.messengers().size(), size_t(1), kWait);
        const Messenger to = nelk.fake.messengers().at(0);
        std::vector<QDBusPendingCall> calls;
        calls.push_back(nelk.raise(to, 0, 0, QStringLiteral("STOP PORT"), QStringLiteral("Остановка связи")));
        // A tab and a backslash in the texts put the escaping to the test: they come out as \t and
        // a doubled backslash, so a printed line still splits at its tabs.
        calls.push_back(nelk.raise(to, 11, -1, QStringLiteral("A\tB"), QStringLiteral("Ошибка\\")));
        QTRY_VERIFY_WITH_TIMEOUT(allFinished(calls), kWait);
        for (const QDBusPendingCall& call : calls)
            QVERIFY2(!call.isError(), qPrintable(call.error().message()));
        const QByteArray expected = QStringLiteral("RegisterProfileAs\tCourel1C AddIn\n"
                                                   "0.0\tSTOP PORT\tОстановка связи\n"
                                                   "11.-1\tA\\tB\tОшибка\\\\\n")
                                        .toUtf8();
        // Each look adds what has arrived since the last one, so the condition can be evaluated
        // repeatedly without losing or repeating output.
        QByteArray out;
        // Flushed line by line: all of it is there while the host still runs.
        QTRY_VERIFY_WITH_TIMEOUT((out += host.readAllStandardOutput()) == expected, kWait);
        // Sends SIGTERM, which would count as a crash if it killed the program. The checks below
        // therefore ask that the host catches it and leaves with 0.
        host.terminate();
        QVERIFY(host.waitForFinished(kWait));
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 0);
    }

    void courelHostCommandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("busAddress");  // "" : the test's bus
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");  // a part of stderr
        QTest::newRow("send") << QStringList{"--send", "7.1", "что", "данные"} << "" << 0
                              << "RegisterProfileAs\tCourel1C AddIn\n7.1\tчто\tданные\n"
                              << "";
        QTest::newRow("no such library") << QStringList{"--library", "/nonexistent/libcourel.so"} << "" << 1 << ""
                                         << "cannot load /nonexistent/libcourel.so";
        QTest::newRow("no NELK to attach to") << QStringList{} << "" << 1 << "RegisterProfileAs\tCourel1C AddIn\n"
                                              << "Attach failed (462)";
        QTest::newRow("no session bus") << QStringList{} << "unix:path=/nonexistent/bus" << 1
                                        << "RegisterProfileAs\tCourel1C AddIn\n"
                                        << "Attach failed (462)";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "" << 2 << ""
                                        << "usage: courel-host";
        QTest::newRow("send short of arguments") << QStringList{"--send", "a", "b"} << "" << 2 << ""
                                                 << "usage: courel-host";
    }

    void courelHostCommandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, busAddress);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        // A copy for the child alone; this process keeps its own environment.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NELK_DBUS_SERVICE"), QStringLiteral("org.nelk.NobodyHere"));
        if (!busAddress.isEmpty())
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        QProcess host;
        host.setProcessEnvironment(env);
        host.start(courelHost(), arguments);
        QVERIFY(host.waitForFinished(kWait));
        const QString stderrText = QString::fromUtf8(host.readAllStandardError());
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        // QVERIFY2 instead of QCOMPARE, so that a wrong exit code is reported with what the
        // program wrote to stderr.
        QVERIFY2(host.exitCode() == exitCode, qPrintable(stderrText));
        QCOMPARE(QString::fromUtf8(host.readAllStandardOutput()), out);
        // Every string contains the empty one, so a row with no err text accepts whatever is on
        // stderr.
        QVERIFY2(stderrText.contains(err), qPrintable(stderrText));
    }
};

QTEST_GUILESS_MAIN(TestBus)
#include "test_bus.moc"
