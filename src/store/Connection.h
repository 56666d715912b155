#pragma once

#include <QObject>

namespace nelk {

class Station;

// One session of a user: the call in progress or one found on disk.
class Connection : public QObject {
    Q_OBJECT
public:
    explicit Connection(Station& station) : m_st(station) {}

    qint16 Status = 0;
    qint32 SessionMode = 0;   // Server or Client: this side's role in the call
    qint32 WaitTime = 0;      // ms the line layer has waited for an answer
    quint8 ExchangeStep = 0;  // the client exchange's next step

private:
    Station& m_st;
};

}  // namespace nelk
