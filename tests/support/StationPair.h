#pragma once

#include "link/Station.h"
#include "platform/Dialogs.h"
#include "platform/Messenger.h"
#include "platform/Views.h"
#include "support/ManualClock.h"

#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace nelk::test {

// Timers of several Stations on one manual clock: a wait pumped by either of them moves the
// time of both, as it would for two programs on one machine.
class SharedClock final : public TimerService {
public:
    explicit SharedClock(ManualClock& clock) : m_clock(clock) {}
    TimerId startPeriodic(int periodMs, Callback fn) override { return m_clock.startPeriodic(periodMs, std::move(fn)); }
    TimerId startSingleShot(int ms, Callback fn) override { return m_clock.startSingleShot(ms, std::move(fn)); }
    void stop(TimerId id) override { m_clock.stop(id); }
    qint64 elapsedMs() const override { return m_clock.elapsedMs(); }
    QDateTime now() const override { return m_clock.now(); }
    void pump() override { m_clock.pump(); }

private:
    ManualClock& m_clock;
};

// One program of a pair: its own folder, NELK.ini with its virtual modem's line and its
// phonebook, and the real routed serial control.
struct PairStation {
    QTemporaryDir dir;
    ScriptedDialogs* dialogs = nullptr;
    RecordingMessenger messenger;
    std::unique_ptr<Station> station;
    quint16 listenPort = 0;  // the virtual modem's line, taken when the pair is made

    Station& st() { return *station; }
    QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
    // The English texts of the status events raised so far.
    QStringList events() const;
    // The folder of the session directory below the user's box that holds files ("" if none).
    QString onlySession(const QString& userFolder, const QString& box) const;
};

// Two stations that can call each other: "server" answers on number 100, "client" on 200.
// Each knows the other as user "alpha" (password "secret") with the other's number as Phone.
class StationPair {
public:
    // clientViews may put views of its own into the calling station's services.
    explicit StationPair(const std::function<void(StationServices&)>& clientViews = {});
    ~StationPair();

    // Brings a station up through the program's own start: port open and set up, timers
    // running, user alpha current.
    static void bringUp(Station& st);

    bool pumpUntil(const std::function<bool()>& done, qint64 ms = 60000) { return clock.pumpUntil(done, ms); }
    void pumpFor(qint64 ms);

    // Writes a file into the OutBox of user alpha on that station and returns its bytes.
    QByteArray putInOutbox(PairStation& side, const QString& name, int size);
    QString userFolder(PairStation& side);

    ManualClock clock;
    PairStation server;
    PairStation client;
};

}  // namespace nelk::test
