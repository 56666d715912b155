#pragma once


#include <QByteArray>
#include <QString>

namespace nelk {

class Station;
struct Frame;

// Port events and the link state: the serial event, the tick, the tray icon and the Terminal's caption.
class PortEvents {
public:
    explicit PortEvents(Station& station) : m_st(station) {}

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
    // "Lindorel v " and the program's version.
    static QString BuildBannerText();

private:
    Station& m_st;
};

}  // namespace nelk
