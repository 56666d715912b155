// nelk /INSTALL on a fresh program folder, run from the build tree and from an installed tree:
// it copies the add-in library found there into the program folder and the activation file
// (which starts that same nelk) into the user's bus service folder.
#include <QDir>
#include <QDirIterator>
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

// Runs `nelk /INSTALL` with a fresh program folder and data folder; checks what it copied
// against the library and activation file given.
void checkInstall(const QString& nelk, const QString& library, const QString& service)
{
    QTemporaryDir home;
    QTemporaryDir data;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NELK_HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(nelk, {QStringLiteral("/INSTALL")});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray output = p.readAll();
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, output.constData());

    QVERIFY(!read(library).isEmpty());
    QVERIFY(read(home.path() + QStringLiteral("/libcourel.so")) == read(library));
    const QByteArray copied = read(data.path() + QStringLiteral("/dbus-1/services/org.nelk.NELK.service"));
    QCOMPARE(copied, read(service));
    const QString exec = QStringLiteral("Exec=%1 -Embedding\n").arg(QFileInfo(nelk).absoluteFilePath());
    QVERIFY2(copied.startsWith("[D-BUS Service]\nName=org.nelk.NELK\n") && copied.contains(exec.toUtf8()),
             copied.constData());
}

}  // namespace

class TestInstall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fromTheBuildTree()
    {
        checkInstall(built(QStringLiteral("src/nelk")), built(QStringLiteral("addin/libcourel.so")),
                     built(QStringLiteral("src/org.nelk.NELK.service")));
    }

    void fromAnInstalledTree()
    {
        QTemporaryDir tmp;
        const QString prefix = tmp.path() + QStringLiteral("/prefix");
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(
            qEnvironmentVariable("NELK_CMAKE"),
            {QStringLiteral("--install"), qEnvironmentVariable("NELK_BUILD_DIR"), QStringLiteral("--prefix"), prefix});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
                 install.readAll().constData());
        QString library;
        QDirIterator it(prefix, {QStringLiteral("libcourel.so")}, QDir::Files, QDirIterator::Subdirectories);
        if (it.hasNext())
            library = it.next();
        QVERIFY2(!library.isEmpty(), "the install put no libcourel.so");
        checkInstall(prefix + QStringLiteral("/bin/nelk"), library,
                     prefix + QStringLiteral("/share/dbus-1/services/org.nelk.NELK.service"));
    }
};

QTEST_GUILESS_MAIN(TestInstall)
#include "test_install.moc"
