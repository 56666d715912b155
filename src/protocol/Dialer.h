#pragma once

#include <QByteArray>
#include <QString>

namespace nelk {

class Station;

// Dialling and call progress: the modem's failure answers, the inactivity watchdog.
class Dialer {
public:
    explicit Dialer(Station& station) : m_st(station) {}

    // True when the chunk held a failure answer and the call was ended.
    bool CheckErrorBeforeCD(const QByteArray& received);
    void OnInactivityTimer();

    // The modem's answers that end a call attempt.
    static const QStringList& FailureAnswers();
    // Before the connection any chunk that contains a failure answer counts; during a session
    // only one standing on a line of its own, so that a command or file name that merely
    // contains the word does not hang up.
    static QString FindFailureAnswer(const QString& text, bool sessionUp);

private:
    // The task whose run placed the call goes back to Wait; a DELAYED attempt does not count
    // against its tries.
    void ReturnCallTaskToWait(bool delayed);

    Station& m_st;
};

}  // namespace nelk
