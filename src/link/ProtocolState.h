#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

namespace nelk {

struct ProtocolState {
    QString InputBuffer;
    bool LoggedOn = false;
    bool PasswordSent = false;
    quint8 LogonAttempts = 0;
    QString EnteredUserName;
    QString EnteredPassword;
    QString CurrentFolder;  // "" = the user's OutBox
    QStringList GiveList;
    QStringList SentList;
    // Every path added to SentList since its series began (a superset of it): a series of
    // thousands of files asks whether a file is listed once per file.
    QSet<QString> SentSeen;
    bool AutoExchange = true;
    bool FilePending = false;
    qint32 RemoteFileCount = 0;
    quint8 BadFrames = 0;
    // Receiving: the last frame of this transfer was written and acknowledged. Only then may
    // the sender's STX (still waiting for an acknowledgement) be taken as a lost ACK.
    bool LastFrameAcked = false;
    qint32 InactivityCounter = 0;
    // How long the call has held its carrier without a completed logon, in watchdog steps.
    qint32 NotLoggedOnMs = 0;
    quint8 MoreFiles = 0;
    // Client: the server hung up on this side's CALLBACK, so it calls back; a request that
    // waits for the logon ends there.
    bool CallBackTaken = false;

    // The modem's "CONNECT <speed>" line may end in a later chunk than its "CONNECT ": what is
    // left of it is the modem's, not the caller's first line. 0 nothing pending, 1 the rest of
    // the line up to its end, 2 only an LF directly after a CR that ended it.
    quint8 ConnectLineTail = 0;
    // Server, in a series: the part of the receiver's end-of-file "OK" that had not arrived
    // with its ACK when the next file was offered; it is dropped as it arrives, so that it is
    // never read as the answer to that offer.
    QString FileEndRemnant;
    // Receiver: the digits and end byte of an empty file's frame that had not arrived when its
    // type byte completed it; dropped as they arrive in command mode.
    QString FrameTail;

    // Server: a password's answer is being held back; the caller's lines wait meanwhile.
    bool LogonHeld = false;
    // Server: wrong passwords answered in this call.
    quint8 LogonRefusals = 0;
    // Status events of this call before its logon: how many went to the log, how many not.
    quint32 LogonEventsLogged = 0;
    quint32 LogonEventsUnlogged = 0;
    // What the call added to the log, and the events past its bound.
    qint64 CallLogBytes = 0;
    quint32 CallEventsUnlogged = 0;
};

// A list of names in the protocol's sense: a single empty element means "empty".
inline bool HoldsEntry(const QStringList& list)
{
    for (const QString& s : list)
        if (!s.isEmpty())
            return true;
    return false;
}

}  // namespace nelk
