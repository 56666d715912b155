#pragma once

#include <QString>

namespace nelk {

// The transfer in progress (and its copy kept for a "REPEAT" answer).
struct TransferState {
    qint32 Direction = 0;  // 0 none, 1 sending, 2 receiving
    QString FileName;      // as announced on the link
    QString FilePath;      // full local path
    qint16 FileNumber = 0; // 0 = no file open
    qint32 FileSize = 0;
    QString Reserved;
    quint8 Phase = 0;
    quint8 Percent = 0;
    bool ClientSending = false;
};

}  // namespace nelk
