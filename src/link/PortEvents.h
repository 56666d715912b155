#pragma once

#include <QString>

namespace nelk {

class Station;
class User;

// Port events and the link state: the serial event, the tick, the tray icon and the
// Terminal's caption, buttons and echo.
class PortEvents {
public:
    // Builds BannerText and starts the tool tip with it.
    explicit PortEvents(Station& station);

    void OnComm();
    void OnTickTimer();
    void SetTrayIcon(qint16 index);
    void RefreshTrayMenu();
    void RemoveTrayIcon();
    void RefreshTerminalCaption();
    void RefreshTerminalButtons();
    void TerminalEcho(const QString& text);
    // RodiZudedi.Enabled: whether the port is open; setting it opens or closes the port.
    bool Enabled() const;
    void setEnabled(bool on);
    // What the last setEnabled asked for, whether or not the port could follow: while it is
    // true and the port is closed, the start-up's watch tries to open it again.
    bool portWanted() const { return m_portWanted; }
    // A hang-up of this station (StopPort) ends the call it was in: the carrier-loss steps,
    // which the modem's later report of the drop will not run again.
    void EndCallAfterHangUp();
    // The modem's "RING" result read on a line without a ring signal of its own (a tty whose
    // carrier is always on, a cable without the ring indicator): counted as the ring event.
    void RingTextHeard();
    // "Lindorel v " and the program's version.
    static QString BuildBannerText();

    // Tray images.
    enum TrayImage : qint16 {
        IdleImage = 0,
        TransferImage = 1,
        CarrierImage = 2,
        DisabledImage = 4,
        ArmedImage = 5,
        RingImage = 6,
    };

private:
    void carrierLost();
    bool callStillHeld() const;
    void ringCounted();
    void errorEvent(int code);
    void reportCommFailure(int number, const QString& description);

    User* currentUser();
    bool shedulerArmed();
    void releaseRunningTask();
    void saveAndReloadTasks();

    Station& m_st;
    bool m_portWanted = false;
};

}  // namespace nelk
