#pragma once

// An answering station on its own virtual modem, on the manual clock, with a plain TCP caller
// on its line: the station is driven from outside, as a caller with nothing but TCP meets it.
#include "e2e/CallerLine.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "store/Connection.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "support/TestStation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace nelk::test {

// An answering station on its virtual modem, one user ivan/secret, and a caller on the line.
struct AnsweredCall {
    AnsweredCall() : caller(*t.clock)
    {
        t.writeFile("NELK.ini", "[VirtualModem]\r\nListen=127.0.0.1:0\r\nRingInterval=1500\r\n");
        st().userData().Add(1, QStringLiteral("ivan"), QStringLiteral("secret"));
        st().userData().setCurrentUser({});
        st().portEvents().setEnabled(true);
        caller.setStationHolds(
            [this] { return int(dynamic_cast<RoutedSerialControl&>(st().serial()).receivedCount()); });
        if (auto* routed = dynamic_cast<RoutedSerialControl*>(&st().serial()))
            if (VirtualModem* modem = routed->virtualModem())
                port = modem->listenPort();
    }
    Station& st() { return *t.station; }
    QString folder() { return st().userData().Users()->GetUserFromName("ivan")->UserFolderFullPath(); }
    QString file(const QString& rel) { return folder() + QLatin1Char('/') + rel; }
    void put(const QString& rel, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(file(rel)).absolutePath());
        QFile f(file(rel));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray read(const QString& rel)
    {
        QFile f(file(rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Rings and is answered, up to the "USER:" prompt.
    bool ring()
    {
        return caller.dial(port) && !caller.take("CONNECT").isEmpty() && caller.take("Lindorel v ").size()
               && !caller.take("\r\nUSER:").isEmpty();
    }
    // Rings, is answered, logs on; returns the session's name.
    QString logOn(const QByteArray& user = "ivan", const QByteArray& password = "secret")
    {
        if (!ring())
            return {};
        caller.type(user + "\r");
        if (caller.take(user + "\rPASSWORD:").isEmpty())
            return {};
        caller.type(password + "\r");
        if (caller.take(QByteArray(password.size(), '*') + "\rCOMMAND:").isEmpty())
            return {};
        return st().LinkSession ? st().LinkSession->IDConn() : QString();
    }

    TestStation t{false};
    CallerLine caller;
    quint16 port = 0;
};

}  // namespace nelk::test
