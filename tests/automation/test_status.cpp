#include "automation/RodiZudedi.h"
#include "platform/RunTimeError.h"
#include "store/clsLog.h"
#include "support/TestStation.h"

#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

// A station whose log is on and whose messenger is the recorder, as after start-up.
struct StatusFixture {
    // The fixed time makes the log stamps predictable. The log is switched on here, but events and
    // messages stay off, so tests that need them turn them on.
    StatusFixture()
    {
        ts.clock->setDateTime(QDateTime(QDate(2026, 3, 7), QTime(9, 5, 3)));
        rodi().LogFile().setEnabled(true);
        rodi().setExtCourel(&ts.messenger);
    }
    RodiZudedi& rodi() { return ts.station->rodi(); }
    QByteArray log() const { return ts.readFile("comm.log"); }
    TestStation ts;
};

}  // namespace

class TestStatus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void statusEventReachesMessengerThenLog()
    {
        StatusFixture fx;
        fx.rodi().RaiseEventChangeStatus(StatusTypes::Ring, 1, QStringLiteral("RING Ivan(5551234)"),
                                         QStringLiteral("Звонок Ivan(5551234)"));
        QCOMPARE(fx.ts.messenger.events.size(), size_t(1));
        const auto& e = fx.ts.messenger.events.front();
        QCOMPARE(e.type, qint16(17));
        QCOMPARE(e.number, qint16(1));
        QCOMPARE(e.descrEn, QStringLiteral("RING Ivan(5551234)"));
        QCOMPARE(e.descrRu, QStringLiteral("Звонок Ivan(5551234)"));
        QCOMPARE(fx.log(),
                 QStringLiteral("2026.03.07 09:05:03\t17\t1\tRING Ivan(5551234)\tЗвонок Ivan(5551234)\r\n").toUtf8());

        // Without a messenger the line is still written, whatever EnabledEvents says.
        fx.rodi().setExtCourel(nullptr);
        fx.ts.clock->advance(61000);
        fx.rodi().RaiseEventChangeStatus(StatusTypes::Disconnect, 5, QStringLiteral("Disconnect"),
                                         QStringLiteral("Связь потеряна"));
        QVERIFY(
            fx.log().endsWith(QStringLiteral("2026.03.07 09:06:04\t10\t5\tDisconnect\tСвязь потеряна\r\n").toUtf8()));
        QCOMPARE(fx.ts.messenger.events.size(), size_t(1));
    }

    void reports_data()
    {
        QTest::addColumn<bool>("events");
        QTest::addColumn<bool>("messages");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shownTitle");
        QTest::newRow("events and messages off") << false << false << ""
                                                 << "";
        QTest::newRow("events only") << true << false << ""
                                     << "";
        QTest::newRow("messages only, default title") << false << true << ""
                                                      << "NELK";
        QTest::newRow("both, own title") << true << true << "Связь"
                                         << "Связь";
    }

    void reports()
    {
        QFETCH(bool, events);
        QFETCH(bool, messages);
        QFETCH(QString, title);
        QFETCH(QString, shownTitle);
        StatusFixture fx;
        fx.rodi().setEnabledEvents(events);
        fx.rodi().setEnabledMessages(messages);
        const QString message = QStringLiteral("Ошибка чтения свойств связи: (13) Type mismatch");
        fx.rodi().OptionalMsgBox(message, title, StatusTypes::Error, 13, QStringLiteral("Type mismatch"));

        QCOMPARE(fx.rodi().LastErrMsg(), message);
        QCOMPARE(fx.rodi().LastStatus().Number, qint16(13));
        QCOMPARE(fx.rodi().LastStatus().DescrRu, message);
        QCOMPARE(fx.ts.messenger.events.size(), size_t(events ? 1 : 0));
        if (events) {
            const auto& e = fx.ts.messenger.events.front();
            QCOMPARE(e.type, qint16(11));
            QCOMPARE(e.number, qint16(13));
            QCOMPARE(e.descrEn, QStringLiteral("Type mismatch"));
            QCOMPARE(e.descrRu, message);
            QCOMPARE(fx.log(),
                     (QStringLiteral("2026.03.07 09:05:03\t11\t13\tType mismatch\t") + message + "\r\n").toUtf8());
        } else {
            QVERIFY(fx.log().isEmpty());
        }
        QCOMPARE(fx.ts.dialogs->shown.size(), size_t(messages ? 1 : 0));
        if (messages) {
            const auto& box = fx.ts.dialogs->shown.front();
            QCOMPARE(box.text, message);
            QCOMPARE(box.title, shownTitle);
            QCOMPARE(box.style, 4112);
        }
    }

    // An exception from the messenger passes through to the caller and skips the log, because
    // logging comes after delivery. A logged line therefore means that an attached messenger
    // accepted the event.
    void failingMessengerStopsTheEventAndReachesTheCaller()
    {
        StatusFixture fx;
        fx.ts.messenger.fail = true;
        bool thrown = false;
        try {
            fx.rodi().RaiseEventChangeStatus(StatusTypes::Connect, 4, QStringLiteral("Connect"),
                                             QStringLiteral("Установлена связь"));
        } catch (const RunTimeError& e) {
            // Stays false both when nothing is thrown and when the error carries number 0, so a
            // usable error number is required.
            thrown = e.number() != 0;
        }
        QVERIFY(thrown);
        QVERIFY(fx.log().isEmpty());

        // So does the status event of a report.
        fx.rodi().setEnabledEvents(true);
        QVERIFY_THROWS_EXCEPTION(RunTimeError, fx.rodi().OptionalMsgBox(QStringLiteral("x")));
        QVERIFY(fx.log().isEmpty());
    }

    // An instance built with false keeps no state of its own: switches, title, messenger, log and
    // last error are those of the station's global object, whichever side sets them.
    void clientInstancesForwardToTheGlobalOne()
    {
        StatusFixture fx;
        RodiZudedi client(*fx.ts.station, false);
        QVERIFY(!client.isGlobal());
        client.setEnabledEvents(true);
        client.setAppTitle(QStringLiteral("Касса"));
        QVERIFY(fx.rodi().EnabledEvents());
        QCOMPARE(fx.rodi().AppTitle(), QStringLiteral("Касса"));
        // Setting an empty title restores the default instead of leaving the title blank.
        client.setAppTitle(QString());
        QCOMPARE(fx.rodi().AppTitle(), QStringLiteral("NELK"));

        RecordingMessenger other;
        client.setExtCourel(&other);
        QCOMPARE(fx.rodi().ExtCourel(), &other);
        QCOMPARE(&client.LogFile(), &fx.rodi().LogFile());

        // Events were switched on through the client above, so this report has to reach the new
        // messenger once, skip the replaced one and produce a single log line.
        client.OptionalMsgBox(QStringLiteral("Ошибка приема файлов: (53) File not found"), QString(), 11, 0, QString());
        QCOMPARE(fx.rodi().LastErrMsg(), QStringLiteral("Ошибка приема файлов: (53) File not found"));
        QCOMPARE(client.LastErrMsg(), fx.rodi().LastErrMsg());
        QCOMPARE(other.events.size(), size_t(1));
        QVERIFY(fx.ts.messenger.events.empty());
        QCOMPARE(fx.log().count('\n'), 1);
    }

    // Uses a station without the fixture's set-up to pin the defaults: both switches off. The
    // messenger is attached on purpose, so the silence comes from the switches, and the report is
    // still kept as the last error.
    void beforeStartUpReportsRaiseNothing()
    {
        TestStation ts;
        RodiZudedi& rodi = ts.station->rodi();
        QVERIFY(!rodi.EnabledEvents() && !rodi.EnabledMessages());
        rodi.setExtCourel(&ts.messenger);
        rodi.OptionalMsgBox(QStringLiteral("early"));
        QVERIFY(ts.messenger.events.empty());
        QVERIFY(ts.dialogs->shown.empty());
        QCOMPARE(rodi.LastErrMsg(), QStringLiteral("early"));
    }
};

QTEST_GUILESS_MAIN(TestStatus)
#include "test_status.moc"
