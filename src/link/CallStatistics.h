#pragma once

#include <QObject>
#include <QString>

namespace nelk {

class Station;

// How a call ended, as its summary names it.
enum class CallEnd : quint8 { CarrierLost, End, Refused, TimeLimit, HangUp };

// What a call moved and how fast: one statistics event per file that crossed or failed, one
// summary when the call ends, and the progress of the file crossing now, which the bus and
// the operator's windows show. A file's clock runs from its offer (written or read) to the
// moment it is whole under its name at the receiver, or to its sender's last acknowledgement;
// its bytes are those this call carried (a resumed file's part from an earlier call is not
// counted again).
//
// The events (type 19, Statistics; texts are "|"-separated fields after a colon, the file's
// name first, as the offer line carries it):
//   19.1  "FILE SENT: " or "FILE RECEIVED: " name "|USER=" user "|BYTES=" n "|SECONDS=" s.sss
//         "|BPS=" bytes per second, then with the extension "|CRC=OK" and "|RESUMED=" offset
//   19.2  "FILE NOT SENT: " or "FILE NOT RECEIVED: " name, the same fields (the bytes that
//         crossed before it failed), "|CRC=MISMATCH" when that was why, "|CAUSE=" cause
//   19.3  "CALL SUMMARY: USER=" user "|CALL=" IN or OUT "|SENT=" files "|SENT BYTES=" n
//         "|RECEIVED=" files "|RECEIVED BYTES=" n "|FAILED=" files "|SECONDS=" s.sss
//         "|ENDED=" END, CARRIER LOST, REFUSED, TIME LIMIT or HANG-UP
class CallStatistics : public QObject {
    Q_OBJECT
public:
    static constexpr qint16 FileCrossed = 1;
    static constexpr qint16 FileFailed = 2;
    static constexpr qint16 CallSummary = 3;
    // Progress is told at most this often.
    static constexpr qint64 ProgressIntervalMs = 1000;

    explicit CallStatistics(Station& station) : m_st(station) {}

    // The name of the call in progress (its session folders' name as the call began), from its
    // connection until its summary has been raised; "" between calls. Every event of a call
    // carries it.
    QString sessionName() const;

    // The connection is there (LinkSession exists).
    void callStarted();
    // Why the call is about to end; the first reason given wins, none is a carrier loss.
    void callEnding(CallEnd how);
    // The carrier-loss steps, before the connection is dropped: the user and the reason the
    // call ends for are taken.
    void callClosing();
    // That reason as the texts give it (CARRIER LOST when none was given).
    QString endingText() const;
    // The last of them: a file still crossing fails, then the summary.
    void callEnded();

    void fileOffered(bool sending, const QString& name, qint64 size);
    // The file offered last went without its CRC in a call that agreed on it.
    void offeredWithoutCrc();
    // The receiver kept offset bytes from a cut call; the file goes on from there.
    void fileResumed(qint64 offset);
    // position: where the file's bytes on the line have got to (written, or read to send).
    void fileProgress(qint64 position);
    void fileCrossed();
    // Does nothing when no file is crossing (it crossed or failed already).
    void fileFailed(const QString& cause);

    // The file crossing now.
    struct Progress {
        bool active = false;
        bool sending = false;
        QString name;
        qint64 position = 0;  // of size
        qint64 size = 0;
        qint64 bytesPerSecond = 0;
        qint64 secondsLeft = -1;  // -1: not known yet
        double seconds = 0;       // since the offer
    };
    Progress progress() const;

    // "941 байт/с, осталось 0:12" for the Terminal's caption and the tray's tool tip; "" until
    // the rate is known.
    static QString rateText(const Progress& p);

Q_SIGNALS:
    // While a file crosses, at most once a second.
    void progressed();
    // A file began or ended crossing.
    void transferChanged();

private:
    struct File {
        bool active = false;
        bool sending = false;
        QString name;
        qint64 size = 0;
        qint64 offset = 0;
        qint64 position = 0;
        qint64 startMs = 0;
        qint64 lastProgressMs = 0;
        bool crc = false;
        bool resume = false;
    };
    struct Call {
        bool open = false;
        QString session;
        bool answered = false;
        qint64 startMs = 0;
        QString user;
        bool endSet = false;
        CallEnd end = CallEnd::CarrierLost;
        int sent = 0;
        qint64 sentBytes = 0;
        int received = 0;
        qint64 receivedBytes = 0;
        int failed = 0;
    };

    void ensureCall();
    // Where the file's bytes have got to at the receiver, as far as this side knows.
    qint64 reached() const;
    void noteUser();
    void finishFile(bool crossed, const QString& cause);
    qint64 now() const;

    Station& m_st;
    Call m_call;
    File m_file;
};

}  // namespace nelk
