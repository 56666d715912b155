#pragma once

#include <QString>

namespace nelk {

// The port and modem settings, as kept in [Properties] of NELK.ini. The four port fields travel
// to the serial control as one settings string "9600,n,8,1"; the modem fields go out as modem
// commands or stay for the dialling code.
struct CommProps {
    qint16 Port = 1;
    QString Speed = QStringLiteral("9600");
    QString Parity = QStringLiteral("n");    // e, o, n, m, s
    QString StopBits = QStringLiteral("1");  // "1", "1.5", "2"
    qint16 DataBits = 8;
    qint16 Handshaking = 0;  // 0 none, 1 XON/XOFF, 2 RTS, 3 XON/RTS
    QString Dialling;        // "T", "P" or empty, between "ATD" and the number
    qint16 CountTryOut = 0;
    qint16 CountInDial = 0;  // rings before the call is answered
    qint16 CarrierDetectTimeout = 0;
    qint16 SpeakerVolLevel = 0;  // the number after "ATL"
};

// The admissible values, under the names automation clients know them by.
namespace comm {
enum Port : qint16 {
    com_1 = 1,
    com_2,
    com_3,
    com_4,
    com_5,
    com_6,
    com_7,
    com_8,
    com_9,
    com10,
    com11,
    com12,
    com13,
    com14,
    com15,
    com16,
};
enum Speed : qint32 {
    s___110 = 110,
    s___300 = 300,
    s___600 = 600,
    s__1200 = 1200,
    s__2400 = 2400,
    s__4800 = 4800,
    s__9600 = 9600,
    s_14400 = 14400,
    s_19200 = 19200,
    s_28800 = 28800,
    s_38400 = 38400,
    s_56000 = 56000,
    s_57600 = 57600,
    s115200 = 115200,
    s128000 = 128000,
    s256000 = 256000,
};
enum DataBits : qint16 { db4 = 4, db5, db6, db7, db8 };
enum Handshaking : qint16 { None = 0, XonXoff = 1, RTS = 2, XonRTS = 3 };
}  // namespace comm

}  // namespace nelk
