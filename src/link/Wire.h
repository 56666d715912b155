#pragma once

#include <QString>

// The wire vocabulary of the link, declared once: the control bytes of the data link and the
// words both ends of a call write or look for. How they are used is documented where they are
// used: the frame's bytes in Frame.cpp, the data-link dialogue in FrameEngine.cpp, the command
// dialogue (every command, reply and its terminator) in LineLayer.cpp.

namespace nelk {

// Control bytes.
//
//   SOH 0x01  begins a frame                 ETX 0x03  ends a frame
//   ACK 0x06  receiver: the frame was accepted and written; the sender sends the next one
//   SI  0x0F  receiver: repeat the last frame (either side also sends it when it gives up)
//   DLE 0x10  receiver: nothing arrived during this tick (sent on every idle tick; the first
//             ones tell the announcing side that the file is awaited)
//   STX 0x02  sender: still waiting for an acknowledgement
//   ESC 0x1B  receiver: the operator interrupts the transfer; in command mode the line "STOP";
//             alone, the refusal of an upload's header
//   BS  0x08  in a typed line, erases itself and the character before it
namespace Ctl {
inline constexpr char SOH = 0x01;
inline constexpr char STX = 0x02;
inline constexpr char ETX = 0x03;
inline constexpr char ACK = 0x06;
inline constexpr char BS = 0x08;
inline constexpr char SI = 0x0F;
inline constexpr char DLE = 0x10;
inline constexpr char ESC = 0x1B;
}  // namespace Ctl

// Words of the command dialogue.
namespace Line {
inline const QString CrLf = QStringLiteral("\r\n");
inline const QString Cr = QStringLiteral("\r");
// The server's prompts; they end with the colon and no line break.
inline const QString UserPrompt = QStringLiteral("USER:");
inline const QString PasswordPrompt = QStringLiteral("PASSWORD:");
inline const QString CommandPrompt = QStringLiteral("COMMAND:");
// The same prompts as the client reads them: its lines are cut at the colon.
inline const QString UserReply = QStringLiteral("USER");
inline const QString PasswordReply = QStringLiteral("PASSWORD");
inline const QString CommandReply = QStringLiteral("COMMAND");
inline const QString Ok = QStringLiteral("OK");
inline const QString NoFiles = QStringLiteral("NO_FILES");
inline const QString Refused = QStringLiteral("\x1b");
// How the server reads an ESC in command mode.
inline const QString Stop = QStringLiteral("STOP");
// A file offer or upload header: "FILE=" name "|SIZE=" size.
inline const QString FileKey = QStringLiteral("FILE=");
inline const QString SizeKey = QStringLiteral("|SIZE=");
// Commands the calling side writes.
inline const QString GetAllFiles = QStringLiteral("GETALLFILES");
inline const QString CallBack = QStringLiteral("CALLBACK");
inline const QString End = QStringLiteral("END");
// The modem's answer that opens a call: "CONNECT <speed>".
inline const QString Connect = QStringLiteral("CONNECT ");
}  // namespace Line

}  // namespace nelk
