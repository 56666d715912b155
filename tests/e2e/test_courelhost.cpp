// NELK's status events in a host application: a courel-host attached to each of two nelk
// programs prints every status event of a call between them, exactly as and in the order that
// comm.log records them ("type.number", English, Russian).
#include "dbus/BusClient.h"
#include "e2e/TwoPrograms.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <csignal>

using namespace nelk::test;

namespace {

const int kWait = 60000;  // ms; only a hang reaches it

// One status event as text, "type.number<TAB>English<TAB>Russian", with the line breaks a
// modem's answer may hold taken out (the log keeps them, courel-host escapes them).
QString eventLine(const QString& type, const QString& number, QString en, QString ru)
{
    for (QString* text : {&en, &ru}) {
        text->remove(QLatin1Char('\r'));
        text->remove(QLatin1Char('\n'));
    }
    return type + QLatin1Char('.') + number + QLatin1Char('\t') + en + QLatin1Char('\t') + ru;
}

// comm.log's events, in order; a record continues on the lines that do not start with a stamp.
QStringList logged(const Nelk& program)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\t"));
    QStringList records;
    for (const QString& line : QString::fromUtf8(program.log()).split(QStringLiteral("\r\n"))) {
        if (stamp.match(line).hasMatch() || records.isEmpty())
            records << line;
        else
            records.last() += QLatin1Char('\n') + line;
    }
    QStringList events;
    for (const QString& record : records) {
        const QStringList f = record.split(QLatin1Char('\t'));
        if (f.size() == 5)
            events << eventLine(f[1], f[2], f[3], f[4]);
    }
    return events;
}

QString unescaped(const QString& field)
{
    QString out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] != QLatin1Char('\\') || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const QChar next = field[++i];
        if (next == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (next == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        else if (next != QLatin1Char('n') && next != QLatin1Char('r'))
            out += QLatin1Char('\\') + next;
    }
    return out;
}

// A courel-host attached to one nelk program.
struct Host {
    ~Host()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kWait);
        }
    }
    bool attach(const QString& service)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NELK_DBUS_SERVICE"), service);
        process.setProcessEnvironment(env);
        process.start(buildDir() + QStringLiteral("/tools/courel-host"), QStringList());
        return QTest::qWaitFor(
                   [&] {
                       err += process.readAllStandardError();
                       return err.contains("attached") || process.state() == QProcess::NotRunning;
                   },
                   kWait)
               && err.contains("attached");
    }
    QByteArray output()
    {
        out += process.readAllStandardOutput();
        return out;
    }
    // The external events printed so far, as eventLine() writes them.
    QStringList events()
    {
        QStringList lines = QString::fromUtf8(output()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QStringList events;
        for (const QString& line : lines) {
            const QStringList f = line.split(QLatin1Char('\t'));
            const qsizetype dot = f[0].indexOf(QLatin1Char('.'));
            if (f.size() == 3 && dot > 0)
                events << eventLine(f[0].left(dot), f[0].mid(dot + 1), unescaped(f[1]), unescaped(f[2]));
        }
        return events;
    }
    int stop()
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(kWait) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }

    QProcess process;
    QByteArray out;
    QByteArray err;
};

}  // namespace

class TestCourelHost : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(buildDir() + QStringLiteral("/tools/courel-host")).isExecutable(), "no courel-host built");
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void everyStatusEventOfACallReachesTheHost()
    {
        Stations s;
        s.prepare();
        // The call is placed through the bus once both hosts listen, not by a task at start-up.
        QVERIFY(QFile::remove(s.branch.path(QStringLiteral("TASKS.ini"))));
        QVERIFY2(s.start(), (s.office.output + s.branch.output).constData());
        Host atOffice;
        Host atBranch;
        QVERIFY2(atOffice.attach(s.office.service), atOffice.err.constData());
        QVERIFY2(atBranch.attach(s.branch.service), atBranch.err.constData());
        QVERIFY(atOffice.output().startsWith("RegisterProfileAs\tCourel1C AddIn\n"));
        const qsizetype officeFrom = logged(s.office).size();
        const qsizetype branchFrom = logged(s.branch).size();

        const Bus branch{s.branch.service};
        QCOMPARE(branch.value(QStringLiteral("/RodiZudedi/UserData"),
                              QStringLiteral("org.nelk.UserData.AssignCurrentUser"),
                              {n(0), QStringLiteral("branch"), true}),
                 QVariant(true));
        const QString rodi = QStringLiteral("org.nelk.RodiZudedi");
        QCOMPARE(branch.value(QStringLiteral("/RodiZudedi"), rodi + QStringLiteral(".CheckConnection"),
                              {false, false, false, false}),
                 QVariant(true));
        QCOMPARE(branch.value(QStringLiteral("/RodiZudedi"), rodi + QStringLiteral(".ReceiveFiles"), {true}),
                 QVariant(true));
        QCOMPARE(branch.value(QStringLiteral("/RodiZudedi"), rodi + QStringLiteral(".SendFiles"), {v(QString()), true}),
                 QVariant(true));
        branch.call(QStringLiteral("/RodiZudedi"), rodi + QStringLiteral(".StopPort"));
        QVERIFY2(QTest::qWaitFor([&] { return s.branch.callEnded() && s.office.callEnded(); }, kWait),
                 qPrintable(describe(s.branch.events()) + " // " + describe(s.office.events())));

        // Each host printed exactly what its program logged since the host attached, in order.
        QTRY_COMPARE_WITH_TIMEOUT(atBranch.events(), logged(s.branch).mid(branchFrom), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(atOffice.events(), logged(s.office).mid(officeFrom), kWait);
        const QStringList atBranchEvents = atBranch.events();
        QVERIFY(atBranchEvents.contains(QStringLiteral("0.0\tSTOP PORT\tОстановка связи")));
        QVERIFY(atBranchEvents.filter(QRegularExpression(QStringLiteral("^4\\.3\\tLOGON COMPLETE"))).size() == 1);
        QVERIFY(atOffice.events().filter(QRegularExpression(QStringLiteral("^9\\.2\\tFILE="))).size()
                == s.branchFiles.size());
        for (Host* host : {&atOffice, &atBranch})
            QVERIFY(!host->output().contains(kPassword));

        QCOMPARE(atBranch.stop(), 0);
        QCOMPARE(atOffice.stop(), 0);
        QCOMPARE(s.branch.stop(), 0);
        QCOMPARE(s.office.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCourelHost)
#include "test_courelhost.moc"
