#pragma once

#include <QString>

namespace nelk {

struct LinkState {
    qint32 LinkMode = 0;  // StatusTypes Wait, Server, Client
    qint16 RingCount = 0;
    bool InOnComm = false;
    bool BreakReceived = false;
    bool ApplyingSettings = false;
    QString BannerText;
    QString TooltipText;
};

}  // namespace nelk
