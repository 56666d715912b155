#pragma once

#include <QString>

namespace nelk {

class Dialogs;
class Reporter;
class SettingsReader;
class TimerService;
struct FileSelection;

// What the user store uses of the program around it. The Station hands itself in as this, so
// the store never reaches up into the link, the protocol or the automation object.
class StoreServices {
public:
    virtual ~StoreServices() = default;

    // The folder of NELK.ini, comm.log and the default users folder; ends without "/".
    virtual const QString& programFolder() const = 0;
    virtual TimerService& timers() = 0;
    virtual Dialogs& dialogs() = 0;
    virtual Reporter& reporter() = 0;
    virtual SettingsReader& settings() = 0;
    // The file list that the Select/GetFilesProperties members walk.
    virtual FileSelection& selection() = 0;
    // A user's Ring: dial the number the way RodiZudedi.CallPhone does.
    virtual void callPhone(const QString& phone) = 0;
    // A newly chosen current user exchanges files automatically again.
    virtual void enableAutoExchange() = 0;
};

}  // namespace nelk
