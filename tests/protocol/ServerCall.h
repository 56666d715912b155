#pragma once

#include "automation/RodiZudedi.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "protocol/LineLayer.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "support/TestStation.h"

#include <QDir>
#include <QFile>

namespace nelk::test {

// An answering station on the fake port with two users, ivan/secret and petr/pw2. The test
// plays the caller: say() hands a chunk to the line reader as one read.
struct ServerCall {
    // Passwords are answered at once: the logon's delay has tests of its own.
    ServerCall()
    {
        t.writeFile("NELK.ini", "[Security]\r\nLogonFailDelay=0\r\n");
        st().rodi().setExtCourel(&t.messenger);
        t.serial->setPortOpen(true);
        st().link.TooltipText = QStringLiteral("Lindorel v 1.0.0");
        UserData& users = st().userData();
        users.Add(1, QStringLiteral("ivan"), QStringLiteral("secret"));
        users.Add(2, QStringLiteral("petr"), QStringLiteral("pw2"));
        users.setCurrentUser({});
    }

    Station& st() { return *t.station; }
    QByteArray out() { return t.serial->takeWritten(); }

    void say(const QByteArray& chunk)
    {
        t.serial->feed(chunk, false);
        st().lineLayer().OnLineTimer();
    }
    // Rings are done: the modem reports the connection.
    void connect(const QByteArray& report = "\r\nCONNECT 9600\r\n")
    {
        st().link.LinkMode = StatusTypes::Server;
        t.serial->setCarrier(true, false);
        say(report);
    }
    void logon(const QByteArray& name = "ivan", const QByteArray& password = "secret")
    {
        connect();
        say(name + "\r");
        say(password + "\r");
        // Drops what the station wrote during the logon, so the next out() shows just what the
        // test itself provokes.
        out();
    }
    // Gives -1 when there is no session, so a test can compare without a null check.
    qint32 status() { return st().LinkSession ? st().LinkSession->Status : -1; }
    QString userFolder(const QString& name = QStringLiteral("ivan"))
    {
        return st().userData().Users()->GetUserFromName(name)->UserFolderFullPath();
    }
    QString sessionId() { return st().LinkSession ? st().LinkSession->IDConn() : QString(); }
    void put(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
    }
    // A null ru leaves the Russian text unchecked, while an empty string that is not null has to
    // match.
    bool sawEvent(qint16 type, qint16 number, const QString& en, const QString& ru = QString()) const
    {
        for (const auto& e : t.messenger.events)
            if (e.type == type && e.number == number && e.descrEn == en && (ru.isNull() || e.descrRu == ru))
                return true;
        return false;
    }

    TestStation t;
};

}  // namespace nelk::test
