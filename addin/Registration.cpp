#include "Registration.h"

#include "Courel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <dlfcn.h>

namespace courel {

namespace {

// The path of this library as the loader found it.
QString libraryPath()
{
    // dladdr names the loaded object that contains an address, so a function defined in this
    // library yields the library's path.
    Dl_info info = {};
    if (::dladdr(reinterpret_cast<const void*>(&DllRegisterServer), &info) == 0 || !info.dli_fname)
        throw Failure{COUREL_E_FILE, QStringLiteral("the library's own path is not known")};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absoluteFilePath();
}

}  // namespace

QString registrationFile()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A variable set to an empty value counts as unset.
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(config + QStringLiteral("/addins/AddIn.Courel.ini"));
}

void registerComponent()
{
    const QString library = libraryPath();
    // One line per key: a path that would break the line cannot be registered.
    if (library.contains(QLatin1Char('\n')) || library.contains(QLatin1Char('\r')))
        throw Failure{COUREL_E_FILE, QStringLiteral("the library's path holds a line break")};
    const QString file = registrationFile();
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    if (out.open(QIODevice::WriteOnly)) {
        const QString text =
            QStringLiteral("[AddIn.Courel]\nClass=Courel\nTypeLibrary=AddIn\nLibrary=%1\n").arg(library);
        out.write(text.toUtf8());
        if (out.commit())
            return;
    }
    throw Failure{COUREL_E_FILE, QStringLiteral("%1: %2").arg(file, out.errorString())};
}

void unregisterComponent()
{
    const QString file = registrationFile();
    QFile registration(file);
    // A missing file is a success, so unregistering twice does not fail.
    if (!registration.exists() || registration.remove())
        return;
    throw Failure{COUREL_E_FILE, QStringLiteral("%1: %2").arg(file, registration.errorString())};
}

}  // namespace courel
