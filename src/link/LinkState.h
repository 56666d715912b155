#pragma once

#include <QString>

namespace nelk {

// The state of the line between calls and during one.
struct LinkState {
    qint32 LinkMode = 0;   // StatusTypes Wait, Server, Client
    qint16 RingCount = 0;  // rings since the last answer
    qint64 LastRingAtMs = 0;
    qint64 RingIntervalMs = 0;  // between the call's last two rings
    // Set while the port event runs: a message box inside it keeps the timers going, and the
    // tick must not answer a ring or re-apply settings under it.
    bool InOnComm = false;
    bool BreakReceived = false;     // the tick re-applies the port settings
    bool ApplyingSettings = false;  // an apply is under way; a nested one returns at once
    // This station hung up and ran the carrier-loss steps itself: the modem's report of the
    // carrier drop that follows belongs to that call. Cleared when a carrier comes up.
    bool HungUp = false;
    // A carrier came up since the last call ended: a second one while that call's session
    // is still up belongs to a new call.
    bool CarrierSeen = false;
    // The port has reported a ring event: its modem's "RING" text is not counted again.
    bool RingEventSeen = false;
    QString BannerText;   // "Lindorel v " and the version, built once
    QString TooltipText;  // the tray tip, also the server's greeting
};

}  // namespace nelk
