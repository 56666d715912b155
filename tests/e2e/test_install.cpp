// nelk /INSTALL run from the build tree, on a fresh program folder: it copies the add-in the
// build made into the program folder and the activation file of this build's nelk into the
// user's bus service folder.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString built(const QString& relative)
{
    return qEnvironmentVariable("NELK_BUILD_DIR") + QLatin1Char('/') + relative;
}

QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestInstall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void installFromTheBuildTree()
    {
        QTemporaryDir home;
        QTemporaryDir data;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NELK_HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess nelk;
        nelk.setProcessEnvironment(env);
        nelk.setProcessChannelMode(QProcess::MergedChannels);
        nelk.start(built(QStringLiteral("src/nelk")), {QStringLiteral("/INSTALL")});
        QVERIFY(nelk.waitForFinished(60000));
        const QByteArray output = nelk.readAll();
        QVERIFY2(nelk.exitStatus() == QProcess::NormalExit && nelk.exitCode() == 0, output.constData());

        const QByteArray library = read(built(QStringLiteral("addin/libcourel.so")));
        QVERIFY(!library.isEmpty());
        QVERIFY(read(home.path() + QStringLiteral("/libcourel.so")) == library);
        const QByteArray service = read(data.path() + QStringLiteral("/dbus-1/services/org.nelk.NELK.service"));
        QCOMPARE(service, read(built(QStringLiteral("src/org.nelk.NELK.service"))));
        const QString exec = QStringLiteral("Exec=%1 -Embedding\n").arg(QFileInfo(built(QStringLiteral("src/nelk"))).absoluteFilePath());
        QVERIFY2(service.startsWith("[D-BUS Service]\nName=org.nelk.NELK\n") && service.contains(exec.toUtf8()),
                 service.constData());
    }
};

QTEST_GUILESS_MAIN(TestInstall)
#include "test_install.moc"
