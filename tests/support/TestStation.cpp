#include "support/TestStation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nelk::test {

TestStation::TestStation(bool fakeSerial)
{
    StationServices services;
    auto clockPtr = std::make_unique<ManualClock>();
    clock = clockPtr.get();
    services.timers = std::move(clockPtr);
    auto dialogsPtr = std::make_unique<ScriptedDialogs>();
    dialogs = dialogsPtr.get();
    services.dialogs = std::move(dialogsPtr);
    auto terminalPtr = std::make_unique<RecordingTerminalView>();
    terminal = terminalPtr.get();
    services.terminal = std::move(terminalPtr);
    auto trayPtr = std::make_unique<RecordingTrayView>();
    tray = trayPtr.get();
    services.tray = std::move(trayPtr);
    // Without the fake, serial stays null and must not be used by the test.
    if (fakeSerial) {
        auto serialPtr = std::make_unique<FakeSerialControl>();
        serial = serialPtr.get();
        services.serial = std::move(serialPtr);
    }
    station = std::make_unique<Station>(dir.path(), std::move(services));
}

void TestStation::writeFile(const QString& name, const QByteArray& bytes) const
{
    const QString full = path(name);
    // QFile creates a file but no folders, so the path is made first.
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile f(full);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
}

QByteArray TestStation::readFile(const QString& name) const
{
    QFile f(path(name));
    // A file that cannot be opened reads as empty, just like an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

}  // namespace nelk::test
