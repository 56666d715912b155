#include "automation/RodiZudedi.h"
#include "link/PortSettings.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "platform/RunTimeError.h"
#include "support/TestStation.h"

#include <QtTest>

using namespace nelk;
using namespace nelk::test;

namespace {

struct Fixture : TestStation {
    // The members below are initialised before this body runs, so st is already bound here
    // although it is declared further down.
    Fixture()
    {
        st.rodi().setExtCourel(&messenger);
        st.rodi().setEnabledEvents(true);
    }
    // These references point into the TestStation base, which is built first. Keep st above
    // settings, because settings is initialised through it.
    Station& st = *station;
    FakeSerialControl& port = *serial;
    PortSettings& settings = st.portSettings();

    QString read(const char* key)
    {
        return st.settings().ReadSetting(QStringLiteral("NELK"), QStringLiteral("Properties"), QLatin1String(key));
    }
    void write(const char* key, const QString& value)
    {
        st.settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Properties"), QLatin1String(key), value);
    }
};

// Fills just the five port fields; handshaking and the modem fields keep the defaults of CommProps
// unless a test sets them afterwards.
CommProps record(qint16 portNumber, const char* speed, const char* parity, qint16 dataBits, const char* stopBits)
{
    CommProps p;
    p.Port = portNumber;
    p.Speed = QLatin1String(speed);
    p.Parity = QLatin1String(parity);
    p.DataBits = dataBits;
    p.StopBits = QLatin1String(stopBits);
    return p;
}

}  // namespace

// Qt Test runs the private slots as tests and feeds each one from the slot of the same name ending
// in _data, if there is one. Renaming one of such a pair therefore means renaming both.
class TestPortSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void splitSettings_data();
    void splitSettings();
    void splitSettingsRefusesBadText_data();
    void splitSettingsRefusesBadText();
    void readLivePortTakesModemFieldsFromTheFile();
    void applySamePort();
    void applySwitchesPort();
    void applyRefused_data();
    void applyRefused();
    void nestedApplyReturnsAtOnce();
    void saveAndReadBack();
    void refusedSettingsNeverReachTheFile();
    void readRefusesNonNumbers();
    void emptySettingsKeyKeepsPortFields();
    void firstStartWithoutSettingsFile();
};

void TestPortSettings::splitSettings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("parity");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<QString>("stopBits");

    QTest::newRow("9600,n,8,1") << "9600,n,8,1"
                                << "9600"
                                << "n" << 8 << "1";
    QTest::newRow("115200,e,7,1.5") << "115200,e,7,1.5"
                                    << "115200"
                                    << "e" << 7 << "1.5";
    QTest::newRow("110,m,5,2") << "110,m,5,2"
                               << "110"
                               << "m" << 5 << "2";
    QTest::newRow("256000,s,4,1") << "256000,s,4,1"
                                  << "256000"
                                  << "s" << 4 << "1";
    QTest::newRow("empty keeps the record") << ""
                                            << "300"
                                            << "o" << 6 << "2";
}

void TestPortSettings::splitSettings()
{
    QFETCH(QString, text);
    QFETCH(QString, speed);
    QFETCH(QString, parity);
    QFETCH(int, dataBits);
    QFETCH(QString, stopBits);
    // Speed 300, parity o and 6 data bits occur in no row with text, so a field left unfilled
    // would show. Stop bits 2 also occur in the 110 row, so that field is proved by the other
    // rows.
    CommProps p = record(1, "300", "o", 6, "2");
    PortSettings::SplitSettings(text, p);
    QCOMPARE(p.Speed, speed);
    QCOMPARE(p.Parity, parity);
    QCOMPARE(int(p.DataBits), dataBits);
    QCOMPARE(p.StopBits, stopBits);
}

void TestPortSettings::splitSettingsRefusesBadText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("speed");  // what was split before the failure
    QTest::newRow("data bits not a digit") << "9600,n,x,1"
                                           << "9600";
    QTest::newRow("no speed") << ",n,8,1"
                              << "300";
    QTest::newRow("too short") << "8,1"
                               << "300";
}

// The record is filled in place, so a throw can leave it half changed. With "9600,n,x,1" the speed
// is already 9600 when the x fails, while the data bits are still 6; with ",n,8,1" the speed stays
// 300.
void TestPortSettings::splitSettingsRefusesBadText()
{
    QFETCH(QString, text);
    QFETCH(QString, speed);
    CommProps p = record(1, "300", "o", 6, "2");
    QVERIFY_THROWS_EXCEPTION(RunTimeError, PortSettings::SplitSettings(text, p));
    QCOMPARE(p.Speed, speed);
    QCOMPARE(int(p.DataBits), 6);
}

void TestPortSettings::readLivePortTakesModemFieldsFromTheFile()
{
    Fixture f;
    f.port.setCommPort(4);
    f.port.setSettings(QStringLiteral("19200,o,7,2"));
    f.port.setHandshaking(2);
    CommProps p;
    // Planted values that are neither in the port nor in the file, so the checks at the end show
    // that the read overwrites them instead of leaving them alone.
    p.CountInDial = 9;
    p.Dialling = QStringLiteral("P");
    // With false the port fields come from the live port; the tests that pass true get them from
    // the file.
    QVERIFY(f.settings.ReadCommProps(p, false));
    QCOMPARE(p.Port, qint16(4));
    QCOMPARE(p.Speed, QStringLiteral("19200"));
    QCOMPARE(p.Parity, QStringLiteral("o"));
    QCOMPARE(p.DataBits, qint16(7));
    QCOMPARE(p.StopBits, QStringLiteral("2"));
    QCOMPARE(p.Handshaking, qint16(2));
    // Nothing in the file: the modem fields read as empty and 0.
    QCOMPARE(p.CountInDial, qint16(0));
    QVERIFY(p.Dialling.isEmpty());
}

void TestPortSettings::applySamePort()
{
    Fixture f;
    f.port.setPortOpen(true);
    // Taken after the port was opened, so that this opening is not part of the difference checked
    // below.
    const int opens = f.port.openCount;
    // The parity goes in as a capital E and is expected in the port's settings as a lower-case e.
    CommProps p = record(1, "19200", "E", 7, "1.5");
    p.Handshaking = 2;
    p.SpeakerVolLevel = 2;
    p.CountInDial = 3;
    QVERIFY(f.settings.ApplyCommProps(p));
    QCOMPARE(f.port.settings(), QStringLiteral("19200,e,7,1.5"));
    QCOMPARE(f.port.handshaking(), 2);
    QCOMPARE(f.port.rThreshold(), 1);
    QCOMPARE(f.port.sThreshold(), 1);
    // L2 comes from SpeakerVolLevel and S0=3 from CountInDial. Each command ends in a carriage
    // return, and their order is part of the check.
    QCOMPARE(f.port.takeWritten(), QByteArray("ATL2\rATS0=3\rATS2=128\r"));
    // Closed for the settings, open for the commands, closed, reopened: no switch in between.
    QCOMPARE(f.port.openCount, opens + 4);
    QVERIFY(f.port.portOpen());
    QVERIFY(!f.st.link.ApplyingSettings);
    QVERIFY(f.st.rodi().LastErrMsg().isEmpty());
}

void TestPortSettings::applySwitchesPort()
{
    Fixture f;
    QVERIFY(f.settings.ApplyCommProps(record(3, "9600", "n", 8, "1")));
    QCOMPARE(f.port.commPort(), qint16(3));
    QCOMPARE(f.st.CurrentCommProps.Port, qint16(3));
    QVERIFY(!f.port.portOpen());  // it was closed before the apply
    // Modem fields left at 0 are still sent, as L0 and S0=0, rather than skipped.
    QCOMPARE(f.port.takeWritten(), QByteArray("ATL0\rATS0=0\rATS2=128\r"));
}

void TestPortSettings::applyRefused_data()
{
    QTest::addColumn<int>("newPort");
    QTest::addColumn<int>("refusedPort");
    QTest::addColumn<int>("failOpen");
    QTest::addColumn<int>("failSettings");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("message");

    QTest::newRow("no such port number") << 5 << 5 << 0 << 0 << 8002
                                         << "Ошибка изменения номера порта: неверный номер порта: Invalid Port Number";
    QTest::newRow("device missing on open")
        << 2 << 0 << 8002 << 0 << 8002 << "Ошибка изменения номера порта: неверный номер порта: Invalid Port Number";
    QTest::newRow("new port held by another program")
        << 2 << 0 << 8005 << 0 << 8005 << "Ошибка изменения номера порта: порт занят";
    QTest::newRow("settings refused") << 1 << 0 << 0 << 8015 << 8015
                                      << "Ошибка установки свойств порта: неверные утановки одного или более "
                                         "комуникационных параметров: Invalid setting";
    QTest::newRow("any other failure") << 1 << 0 << 0 << 380 << 380
                                       << "Ошибка установки свойств порта: (380) Invalid setting";
}

void TestPortSettings::applyRefused()
{
    QFETCH(int, newPort);
    QFETCH(int, refusedPort);
    QFETCH(int, failOpen);
    QFETCH(int, failSettings);
    QFETCH(int, number);
    QFETCH(QString, message);
    Fixture f;
    if (refusedPort)
        f.port.refusedPorts << qint16(refusedPort);
    f.port.failOpenWith = failOpen;
    f.port.failSettingsWith = failSettings;
    // Three speeds tell the sources apart: 2400 in the record in use, 19200 in the request and
    // 9600 in the port. Finding 9600 afterwards shows that the record was refilled from the port,
    // neither left alone nor taken from the request.
    f.st.CurrentCommProps.Speed = QStringLiteral("2400");

    QVERIFY(!f.settings.ApplyCommProps(record(qint16(newPort), "19200", "n", 8, "1")));
    QCOMPARE(f.st.rodi().LastErrMsg(), message);
    QCOMPARE(f.st.rodi().LastStatus().Type, qint16(11));
    QCOMPARE(f.st.rodi().LastStatus().Number, qint16(number));
    QVERIFY(!f.st.rodi().LastStatus().DescrEn.isEmpty());
    QCOMPARE(f.port.commPort(), qint16(1));  // the old port stays selected
    QCOMPARE(f.port.settings(), QStringLiteral("9600,n,8,1"));
    // No modem command may go out after a refusal, since the port is still the old one with its
    // old settings.
    QVERIFY(f.port.takeWritten().isEmpty());
    // The record in use is refilled from the live port.
    QCOMPARE(f.st.CurrentCommProps.Speed, QStringLiteral("9600"));
    QCOMPARE(f.st.CurrentCommProps.Port, qint16(1));
    QVERIFY(!f.st.link.ApplyingSettings);
}

void TestPortSettings::nestedApplyReturnsAtOnce()
{
    Fixture f;
    // Set by hand to stand for an apply already under way.
    f.st.link.ApplyingSettings = true;
    // True here means only that there was no error: nothing has been applied. The second call
    // would go through and switch to port 3 if the first had cleared the flag.
    QVERIFY(f.settings.ApplyCommProps(record(3, "19200", "n", 8, "1")));
    QVERIFY(f.settings.ApplyCommProps(record(3, "19200", "n", 8, "1")));
    QCOMPARE(f.port.commPort(), qint16(1));
    QVERIFY(f.port.settingsApplied.isEmpty());
    QCOMPARE(f.port.openCount, 0);
    // The guard belongs to the apply under way, which clears it itself.
    QVERIFY(f.st.link.ApplyingSettings);
}

void TestPortSettings::saveAndReadBack()
{
    Fixture f;
    CommProps p = record(2, "57600", "o", 7, "2");
    p.Handshaking = 3;
    p.Dialling = QStringLiteral("P");
    p.CountTryOut = 4;
    p.CountInDial = 6;
    p.CarrierDetectTimeout = 45;
    p.SpeakerVolLevel = 1;
    // Apply has to come before save, because the Settings text is saved from the settings in use
    // and not from the record passed in; refusedSettingsNeverReachTheFile() shows the difference.
    QVERIFY(f.settings.ApplyCommProps(p));
    QVERIFY(f.settings.SaveCommProps(p));
    QCOMPARE(f.read("Settings"), QStringLiteral("57600,o,7,2"));
    QCOMPARE(f.read("CommPort"), QStringLiteral("2"));
    QCOMPARE(f.read("CountTryOut"), QStringLiteral("4"));
    QCOMPARE(f.read("CountInDial"), QStringLiteral("6"));

    // All five port fields start out different from p, so a match afterwards can come only from
    // the file.
    CommProps back = record(9, "1", "x", 4, "1");
    QVERIFY(f.settings.ReadCommProps(back, true));
    QCOMPARE(back.Port, p.Port);
    QCOMPARE(back.Speed, p.Speed);
    QCOMPARE(back.Parity, p.Parity);
    QCOMPARE(back.DataBits, p.DataBits);
    QCOMPARE(back.StopBits, p.StopBits);
    QCOMPARE(back.Handshaking, p.Handshaking);
    QCOMPARE(back.Dialling, p.Dialling);
    QCOMPARE(back.CountTryOut, p.CountTryOut);
    QCOMPARE(back.CountInDial, p.CountInDial);
    QCOMPARE(back.CarrierDetectTimeout, p.CarrierDetectTimeout);
    QCOMPARE(back.SpeakerVolLevel, p.SpeakerVolLevel);
}

void TestPortSettings::refusedSettingsNeverReachTheFile()
{
    Fixture f;
    f.port.failSettingsWith = Err::InvalidSettings;
    const CommProps p = record(1, "999999", "q", 8, "1");
    QVERIFY(!f.settings.ApplyCommProps(p));
    // Saving succeeds even after the refusal. The record still says 999999,q,8,1, yet the file
    // receives the 9600,n,8,1 that the port kept.
    QVERIFY(f.settings.SaveCommProps(p));
    QCOMPARE(f.read("Settings"), QStringLiteral("9600,n,8,1"));
}

void TestPortSettings::readRefusesNonNumbers()
{
    Fixture f;
    // Valid text, so that the read gets past Settings and fails on CommPort. The caller is then
    // left with a partly filled record: speed 4800 and a false return.
    f.write("Settings", QStringLiteral("4800,e,7,1"));
    f.write("CommPort", QStringLiteral("two"));
    CommProps p;
    QVERIFY(!f.settings.ReadCommProps(p, true));
    QCOMPARE(f.st.rodi().LastErrMsg(), QStringLiteral("Ошибка чтения свойств связи: (13) Type mismatch"));
    QCOMPARE(f.st.rodi().LastStatus().Number, qint16(13));
    QCOMPARE(p.Speed, QStringLiteral("4800"));  // split before the failure
}

void TestPortSettings::emptySettingsKeyKeepsPortFields()
{
    Fixture f;
    // Settings is present but empty, so speed and parity stay at 300 and o, while CommPort=3 still
    // replaces port 1. Handshaking has no key here and reads as 0.
    f.writeFile(QStringLiteral("NELK.ini"), "[Properties]\r\nSettings=\r\nCommPort=3\r\nCountInDial=2\r\n");
    CommProps p = record(1, "300", "o", 6, "2");
    QVERIFY(f.settings.ReadCommProps(p, true));
    QCOMPARE(p.Speed, QStringLiteral("300"));
    QCOMPARE(p.Parity, QStringLiteral("o"));
    QCOMPARE(p.Port, qint16(3));
    QCOMPARE(p.CountInDial, qint16(2));
    QCOMPARE(p.Handshaking, qint16(0));
}

void TestPortSettings::firstStartWithoutSettingsFile()
{
    Fixture f;
    f.port.setPortOpen(true);
    // A reference to the station's own record, so the apply below receives the very object it also
    // maintains. ApplyCommProps must cope with its argument being CurrentCommProps.
    CommProps& inUse = f.st.CurrentCommProps;
    QVERIFY(f.settings.ReadCommProps(inUse, true));
    // Without a saved CommPort the port number comes out as 1 and not 0, which is what lets the
    // following apply succeed.
    QCOMPARE(inUse.Port, qint16(1));
    QVERIFY(f.settings.ApplyCommProps(inUse));
    QVERIFY(f.port.portOpen());
    QVERIFY(f.st.rodi().LastErrMsg().isEmpty());

    // A port number that was saved is taken as it is, also when it is no port at all.
    f.write("CommPort", QStringLiteral("0"));
    QVERIFY(f.settings.ReadCommProps(inUse, true));
    QCOMPARE(inUse.Port, qint16(0));
}

// Supplies a main() with a QCoreApplication, so the tests run without a display. The .moc include
// after it is needed because a Q_OBJECT class is declared in this source file rather than in a
// header.
QTEST_GUILESS_MAIN(TestPortSettings)
#include "test_portsettings.moc"
