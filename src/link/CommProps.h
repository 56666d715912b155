#pragma once

#include <QString>

namespace nelk {

struct CommProps {
    qint16 Port = 1;
    QString Speed = QStringLiteral("9600");
    QString Parity = QStringLiteral("n");
    QString StopBits = QStringLiteral("1");
    qint16 DataBits = 8;
    qint16 Handshaking = 0;
    QString Dialling;
    qint16 CountTryOut = 0;
    qint16 CountInDial = 0;
    qint16 CarrierDetectTimeout = 0;
    qint16 SpeakerVolLevel = 0;
};

}  // namespace nelk
