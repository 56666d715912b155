#pragma once


#include <QByteArray>
#include <QString>

namespace nelk {

class Station;
struct Frame;

// The server's logon and session control.
class ServerSession {
public:
    explicit ServerSession(Station& station) : m_st(station) {}

    bool OnCD();
    void Logon(const QString& line);
    bool FindLogonUser();
    void CallBack(const QString& line);
    void RemoveEmptySessionFolders();

private:
    Station& m_st;
};

}  // namespace nelk
