// The add-in through its C interface, with a recording host: the calls a host makes and what
// reaches the host's connection object.

#include "RecordingHost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace courel::test;

namespace {

// Calls the add-in's C functions directly and checks three things: the code returned, what the
// recording host saw, and the error text, which lastError() reads as UTF-8 and which a successful
// call empties. A Hosted pairs an instance with a host, and init() connects the two; until then
// nothing can be posted. The connection and the Enabled switch belong to the thread and not to the
// instance, so an Init through one instance takes the connection from another. That is why tests
// with several instances count releases as well as events.
QString lastError()
{
    return QString::fromUtf8(Courel_LastError());
}

}  // namespace

class TestCourel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initRegistersTheProfile()
    {
        Hosted fx;
        QCOMPARE(fx.init(), COUREL_OK);
        // Compares the whole call list, so a second call during Init would fail the test as well.
        QCOMPARE(fx.host.calls, (std::vector<QStringList>{{"RegisterProfileAs", "Courel1C AddIn"}}));
        QCOMPARE(QByteArray(Courel_LoadString(COUREL_IDS_NAME)), QByteArray("Courel1C"));
        // An id without a string gives null, not an empty string.
        QVERIFY(!Courel_LoadString(101));
    }

    void getInfoTouchesElementZeroOnly()
    {
        Hosted fx;
        const char* items[3] = {"old", "kept", nullptr};
        // The count is the caller's array size. Three leave room for element zero, and the other
        // two must come back as they were, the null included.
        QCOMPARE(Courel_GetInfo(fx.instance, items, 3), COUREL_OK);
        QCOMPARE(QByteArray(items[0]), QByteArray("1000"));
        QCOMPARE(QByteArray(items[1]), QByteArray("kept"));
        QVERIFY(!items[2]);
        // With a count of 0 there is no element zero to write, so the call fails though the array
        // itself is there.
        QCOMPARE(Courel_GetInfo(fx.instance, items, 0), COUREL_E_SUBSCRIPT);
        QVERIFY(!lastError().isEmpty());
    }

    void raisePassEvent_data()
    {
        // Type and number are int columns narrowed to short at the call, so rows have to stay
        // within -32768 to 32767; "widest values" uses both ends.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("number");
        QTest::addColumn<short>("messageTo1C");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("source");  // "" : nothing posted
        QTest::addColumn<bool>("passEvent");
        QTest::newRow("stop port") << 0 << 0 << COUREL_TRUE << true << "0.0" << true;
        QTest::newRow("negative number keeps its sign") << 11 << -1 << COUREL_TRUE << true << "11.-1" << true;
        QTest::newRow("ShellPRG task") << 16 << 2 << COUREL_TRUE << true << "16.2" << true;
        QTest::newRow("widest values") << -32768 << 32767 << COUREL_TRUE << true << "-32768.32767" << true;
        // Passes 1 beside the rows with COUREL_TRUE: the flag is tested for non-zero, not compared
        // with one value.
        QTest::newRow("any non-zero flag is true") << 5 << 1 << short(1) << true << "5.1" << true;
        // The two switches differ in reach: a false flag stops only the post to the host, while
        // Enabled false stops the callback as well.
        QTest::newRow("MessageTo1C false: PassEvent only") << 12 << 3 << COUREL_FALSE << true << "" << true;
        QTest::newRow("Enabled false: nothing") << 0 << 0 << COUREL_TRUE << false << "" << false;
    }

    void raisePassEvent()
    {
        QFETCH(int, type);
        QFETCH(int, number);
        QFETCH(short, messageTo1C);
        QFETCH(bool, enabled);
        QFETCH(QString, source);
        QFETCH(bool, passEvent);
        Hosted fx;
        QCOMPARE(fx.init(), COUREL_OK);
        QStringList raised;
        Courel_SetPassEvent(
            fx.instance,
            [](void* context, short t, short n, const char* en, const char* ru) {
                *static_cast<QStringList*>(context)
                    << QStringLiteral("%1 %2 %3 %4").arg(t).arg(n).arg(QString::fromUtf8(en), QString::fromUtf8(ru));
            },
            &raised);
        QCOMPARE(Courel_SetEnabled(fx.instance, enabled ? COUREL_TRUE : COUREL_FALSE), COUREL_OK);

        QCOMPARE(
            Courel_RaisePassEvent(fx.instance, short(type), short(number), "STOP PORT", "Остановка связи", messageTo1C),
            COUREL_OK);
        QCOMPARE(raised, passEvent
                             ? QStringList{QStringLiteral("%1 %2 STOP PORT Остановка связи").arg(type).arg(number)}
                             : QStringList());
        QCOMPARE(fx.host.events(),
                 source.isEmpty() ? QStringList() : QStringList{source + QStringLiteral("|STOP PORT|Остановка связи")});
    }

    void postsOnlyWhileConnected()
    {
        RecordingHost first;
        Hosted fx;
        int passEvents = 0;
        Courel_SetPassEvent(
            fx.instance, [](void* c, short, short, const char*, const char*) { ++*static_cast<int*>(c); }, &passEvents);
        // Before Init: PassEvent, but nothing posted.
        QCOMPARE(Courel_SendMessageTo1C(fx.instance, "who", "what", "data"), COUREL_OK);
        QCOMPARE(Courel_RaisePassEvent(fx.instance, 1, 1, "a", "b", COUREL_TRUE), COUREL_OK);
        QCOMPARE(passEvents, 1);

        // A second Init gives the first connection back and posts to the second.
        const CourelConnection c = first.connection();
        QCOMPARE(Courel_Init(fx.instance, &c), COUREL_OK);
        QCOMPARE(fx.init(), COUREL_OK);
        QCOMPARE(first.releases, 1);
        QCOMPARE(Courel_SendMessageTo1C(fx.instance, "who", "что", nullptr), COUREL_OK);
        QCOMPARE(fx.host.events(), QStringList{"who|что|"});
        QVERIFY(first.events().isEmpty());

        // Done gives the connection back once; afterwards nothing is posted.
        QCOMPARE(Courel_Done(fx.instance), COUREL_OK);
        QCOMPARE(fx.host.releases, 1);
        QCOMPARE(Courel_RaisePassEvent(fx.instance, 2, 2, "a", "b", COUREL_TRUE), COUREL_OK);
        QCOMPARE(Courel_SendMessageTo1C(fx.instance, "x", "y", "z"), COUREL_OK);
        QCOMPARE(passEvents, 2);
        QCOMPARE(fx.host.events().size(), 1);
        QCOMPARE(Courel_Done(fx.instance), COUREL_OK);
        QCOMPARE(fx.host.releases, 1);
    }

    void enabledIsModuleWide()
    {
        Hosted fx;
        // Lives beside fx without a host of its own, to show that what one instance sets the other
        // reads.
        Instance other;
        QCOMPARE(Courel_GetEnabled(fx.instance), COUREL_TRUE);
        QCOMPARE(Courel_SetEnabled(fx.instance, COUREL_FALSE), COUREL_OK);
        QCOMPARE(Courel_GetEnabled(other), COUREL_FALSE);

        // Init of the instance that set it leaves the switch off, and the component silent.
        QCOMPARE(fx.init(), COUREL_OK);
        QCOMPARE(Courel_GetEnabled(fx.instance), COUREL_FALSE);
        // Raised through the other instance, which never switched anything off, and still silent.
        QCOMPARE(Courel_RaisePassEvent(other, 0, 0, "STOP PORT", "Остановка связи", COUREL_TRUE), COUREL_OK);
        QVERIFY(fx.host.events().isEmpty());

        // Init of one that never set it switches it on.
        RecordingHost second;
        const CourelConnection c = second.connection();
        // Does two things at once: it turns the switch on for both instances, and it takes over
        // the connection, so fx's host gets its release.
        QCOMPARE(Courel_Init(other, &c), COUREL_OK);
        QCOMPARE(Courel_GetEnabled(fx.instance), COUREL_TRUE);
        QCOMPARE(fx.host.releases, 1);

        // And so does a new instance.
        QCOMPARE(Courel_SetEnabled(other, COUREL_FALSE), COUREL_OK);
        {
            // Creating it is enough, no Init is needed. When it goes at the end of the block it
            // takes neither the switch nor the connection along, as the next event shows.
            Instance third;
            QCOMPARE(Courel_GetEnabled(other), COUREL_TRUE);
        }
        QCOMPARE(Courel_RaisePassEvent(other, 0, 0, "STOP PORT", "Остановка связи", COUREL_TRUE), COUREL_OK);
        QCOMPARE(second.events(), QStringList{"0.0|STOP PORT|Остановка связи"});
        // The host named second is declared last and destroyed first, so its connection must be
        // given back before the test ends.
        QCOMPARE(Courel_Done(other), COUREL_OK);
        QCOMPARE(second.releases, 1);
    }

    void failuresGoBackToTheCaller()
    {
        Hosted fx;
        // The map goes from member name to the code the host fails with; Init returns that code
        // unchanged.
        fx.host.failing.insert(QStringLiteral("RegisterProfileAs"), 77);
        QCOMPARE(fx.init(), 77);
        QVERIFY(lastError().contains(QLatin1String("RegisterProfileAs")));
        // The connection is held all the same, as it was kept before the failing call.
        fx.host.failing.clear();
        QCOMPARE(Courel_SendMessageTo1C(fx.instance, "a", "b", "c"), COUREL_OK);
        QCOMPARE(fx.host.events().size(), 1);

        fx.host.failing.insert(QStringLiteral("ExternalEvent"), 1234);
        QCOMPARE(Courel_RaisePassEvent(fx.instance, 0, 0, "STOP PORT", "Остановка связи", COUREL_TRUE), 1234);
        QVERIFY(lastError().contains(QLatin1String("1234")));
        QCOMPARE(Courel_SendMessageTo1C(fx.instance, "a", "b", "c"), 1234);

        fx.host.failing.clear();
        // A member the host does not have differs from one that fails: the add-in then reports its
        // own code, with the member's name in the text.
        fx.host.missing.insert(QStringLiteral("ExternalEvent"));
        QCOMPARE(Courel_SendMessageTo1C(fx.instance, "a", "b", "c"), COUREL_E_NOMEMBER);
        QVERIFY(lastError().contains(QLatin1String("ExternalEvent")));
        fx.host.missing.clear();
        QCOMPARE(Courel_SendMessageTo1C(fx.instance, "a", "b", "c"), COUREL_OK);
        // The text of the earlier failure is gone after a call that succeeds, so it may be read
        // right after a failing call only.
        QVERIFY(lastError().isEmpty());

        CourelConnection shortOne = fx.host.connection();
        // The size says how much of the struct the caller filled. Room for one unsigned int leaves
        // out the members Init needs, so it refuses before using them.
        shortOne.size = sizeof(unsigned int);
        QCOMPARE(Courel_Init(fx.instance, &shortOne), COUREL_E_ARGUMENT);
        QCOMPARE(Courel_Init(fx.instance, nullptr), COUREL_E_ARGUMENT);
        QCOMPARE(Courel_Init(nullptr, &shortOne), COUREL_E_ARGUMENT);
        QCOMPARE(Courel_RaisePassEvent(nullptr, 0, 0, "", "", COUREL_TRUE), COUREL_E_ARGUMENT);
        // The getter has no error code to return, so a null instance reads as switched off.
        QCOMPARE(Courel_GetEnabled(nullptr), COUREL_FALSE);
        Courel_Release(nullptr);
    }

    void stateIsPerHostThread()
    {
        Hosted fx;
        QCOMPARE(fx.init(), COUREL_OK);
        // Starts at the value the check below rejects, as does callsSeenThere with 0, so an
        // assignment that never happened cannot pass.
        short enabledThere = COUREL_TRUE;
        int unloadThere = -1;
        size_t callsSeenThere = 0;
        // Results leave the thread in locals and are checked after join(), because a failing
        // QCOMPARE in the lambda would return from the lambda only. Joining at once also means
        // that the two threads never touch fx.host together.
        std::thread([&] {
            unloadThere = DllCanUnloadNow();  // the main thread's instance is not this thread's
            CourelInstance* there = Courel_Create();
            Courel_SetEnabled(there, COUREL_FALSE);
            enabledThere = Courel_GetEnabled(there);
            // This thread holds no connection: the main thread's is not posted to.
            Courel_SetEnabled(there, COUREL_TRUE);
            Courel_SendMessageTo1C(there, "there", "b", "c");
            callsSeenThere = fx.host.calls.size();
            Courel_Release(there);
        }).join();
        QCOMPARE(enabledThere, COUREL_FALSE);
        QCOMPARE(unloadThere, COUREL_OK);
        // The one call is RegisterProfileAs from fx.init(); the other thread's message added none.
        QCOMPARE(callsSeenThere, size_t(1));
        QCOMPARE(Courel_GetEnabled(fx.instance), COUREL_TRUE);
        QCOMPARE(Courel_SendMessageTo1C(fx.instance, "here", "b", "c"), COUREL_OK);
        QCOMPARE(fx.host.events(), QStringList{"here|b|c"});
    }

    void classFactory()
    {
        // Holds only if no instance is left on this thread by the tests before.
        QCOMPARE(DllCanUnloadNow(), COUREL_OK);
        const CourelFactory* factory = nullptr;
        QCOMPARE(DllGetClassObject("Something.Else", &factory), COUREL_E_NOCLASS);
        // A failed lookup leaves the caller's pointer as it was, here null.
        QVERIFY(!factory);
        QCOMPARE(DllGetClassObject("AddIn.Courel", &factory), COUREL_OK);
        QVERIFY(factory);
        // Compared before the function pointers are used, since the struct's layout goes with this
        // version.
        QCOMPARE(factory->abiVersion, unsigned(COUREL_ABI_VERSION));

        RecordingHost host;
        CourelInstance* instance = factory->Create();
        QCOMPARE(DllCanUnloadNow(), COUREL_S_FALSE);
        const CourelConnection c = host.connection();
        QCOMPARE(factory->Init(instance, &c), COUREL_OK);
        QCOMPARE(factory->RaisePassEvent(instance, 16, 2, "en", "ru", COUREL_TRUE), COUREL_OK);
        QCOMPARE(host.events(), QStringList{"16.2|en|ru"});
        // Done gives the connection back while host is still alive; Release then ends the
        // instance, and the module may be unloaded again.
        QCOMPARE(factory->Done(instance), COUREL_OK);
        factory->Release(instance);
        QCOMPARE(DllCanUnloadNow(), COUREL_OK);
    }

    void selfRegistration()
    {
        QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        const QString file = config.path() + QStringLiteral("/addins/AddIn.Courel.ini");
        QCOMPARE(DllRegisterServer(), COUREL_OK);
        QFile registration(file);
        QVERIFY(registration.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(registration.readAll());
        QVERIFY2(text.startsWith(QLatin1String("[AddIn.Courel]\n")), qPrintable(text));
        const QString library =
            QFileInfo(qEnvironmentVariable("NELK_BUILD_DIR") + QStringLiteral("/addin/libcourel.so"))
                .canonicalFilePath();
        QVERIFY(!library.isEmpty());
        bool found = false;
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("Library=")))
                found = QFileInfo(line.mid(8)).canonicalFilePath() == library;
        }
        QVERIFY2(found, qPrintable(text));

        QCOMPARE(DllUnregisterServer(), COUREL_OK);
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(DllUnregisterServer(), COUREL_OK);

        // A config folder that cannot be made is a failure, not a silent success.
        QFile blocker(config.path() + QStringLiteral("/file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("XDG_CONFIG_HOME", blocker.fileName().toUtf8());
        QCOMPARE(DllRegisterServer(), COUREL_E_FILE);
        QVERIFY(!lastError().isEmpty());
        qunsetenv("XDG_CONFIG_HOME");
    }
};

QTEST_GUILESS_MAIN(TestCourel)
#include "test_courel.moc"
