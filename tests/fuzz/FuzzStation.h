#pragma once

#include "FuzzSupport.h"
#include "link/Station.h"
#include "platform/Dialogs.h"
#include "platform/Views.h"
#include "support/ManualClock.h"

#include <QTemporaryDir>

#include <memory>

namespace nelk::fuzz {

// One Station for the whole run, in a program folder of its own, on the manual clock and with
// dialogs that answer by themselves; harnesses write their input into its files.
struct FuzzStation {
    FuzzStation()
    {
        StationServices services;
        services.timers = std::make_unique<ManualClock>();
        auto scripted = std::make_unique<ScriptedDialogs>();
        dialogs = scripted.get();
        services.dialogs = std::move(scripted);
        station = std::make_unique<Station>(dir.path(), std::move(services));
    }
    QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }

    QTemporaryDir dir;
    ScriptedDialogs* dialogs = nullptr;  // cleared by the harnesses, or it grows with every run
    std::unique_ptr<Station> station;
};

inline FuzzStation& fuzzStation()
{
    ensureApp();
    static FuzzStation s;
    return s;
}

}  // namespace nelk::fuzz
