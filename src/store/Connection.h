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

private:
    Station& m_st;
};

}  // namespace nelk
