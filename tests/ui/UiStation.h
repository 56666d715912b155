#pragma once

#include "link/Station.h"
#include "platform/Dialogs.h"
#include "support/FakeSerialControl.h"
#include "support/ManualClock.h"
#include "ui/Desktop.h"

#include <QTemporaryDir>

#include <memory>

namespace nelk::test {

// A Station shown on a Desktop (with its tray entry, on the offscreen platform), on the manual
// clock, with scripted dialogs and a fake serial control.
struct UiStation {
    // `trayHost`: whether the desktop has a tray to show the icon in.
    explicit UiStation(bool trayHost = true) : desktop(std::make_unique<ScriptedDialogs>(), trayHost)
    {
        StationServices services = desktop.services();
        dialogs = static_cast<ScriptedDialogs*>(services.dialogs.get());
        auto clockPtr = std::make_unique<ManualClock>();
        clock = clockPtr.get();
        services.timers = std::move(clockPtr);
        auto serialPtr = std::make_unique<FakeSerialControl>();
        serial = serialPtr.get();
        services.serial = std::move(serialPtr);
        station = std::make_unique<Station>(dir.path(), std::move(services));
        desktop.attach(*station);
    }
    ~UiStation() { station.reset(); }

    Station& st() { return *station; }

    QTemporaryDir dir;
    ManualClock* clock = nullptr;
    ScriptedDialogs* dialogs = nullptr;
    FakeSerialControl* serial = nullptr;
    Desktop desktop;
    std::unique_ptr<Station> station;
};

}  // namespace nelk::test
