#pragma once

namespace nelk {

// What the link asks of the parts above it, which it does not know: the server session and
// the scheduler at the end of a call and on each tick, the end of the program. The Station's
// construction (src/station), which knows every part, supplies the one implementation.
class StationHooks {
public:
    virtual ~StationHooks() = default;

    // The carrier-loss steps of the parts above the link.
    virtual void removeEmptySessionFolders() = 0;
    virtual void taskCallFailed() = 0;
    virtual void saveAndReloadTasks() = 0;
    // The tick: the scheduler's turn, and whether it has tasks waiting (the tray icon).
    virtual void shedulerTick() = 0;
    virtual bool tasksScheduled() = 0;
    // The program's end, as the tray menu's exit does it.
    virtual void shutdown() = 0;
};

}  // namespace nelk
