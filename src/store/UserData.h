#pragma once

#include <QObject>

namespace nelk {

class Station;

// The user database (USERS.ini, the users folder, the user cursor).
class UserData : public QObject {
    Q_OBJECT
public:
    explicit UserData(Station& station) : m_st(station) {}

private:
    Station& m_st;
};

}  // namespace nelk
