#pragma once

#include "link/Station.h"
#include "platform/Dialogs.h"
#include "platform/Messenger.h"
#include "platform/Views.h"
#include "support/FakeSerialControl.h"
#include "support/ManualClock.h"

#include <QTemporaryDir>

#include <memory>

namespace nelk::test {

// A Station in a temporary program folder, on the manual clock, with scripted dialogs,
// recording views and a fake serial control, all reachable by the test.
struct TestStation {
    explicit TestStation(bool fakeSerial = true);

    QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
    // Writes a file relative to the program folder (folders created), bytes as given.
    void writeFile(const QString& name, const QByteArray& bytes) const;
    QByteArray readFile(const QString& name) const;

    QTemporaryDir dir;
    ManualClock* clock = nullptr;
    ScriptedDialogs* dialogs = nullptr;
    RecordingTerminalView* terminal = nullptr;
    RecordingTrayView* tray = nullptr;
    FakeSerialControl* serial = nullptr;  // null when built with the real serial control
    RecordingMessenger messenger;
    std::unique_ptr<Station> station;
};

}  // namespace nelk::test
