#pragma once

#include "store/Reporter.h"
#include "store/Status.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>

namespace nelk {

class Station;
class Messenger;
class clsLog;
class Sheduler;
class UserData;
class Connection;
class RunTimeError;

// The automation object. One global instance per Station carries the state; any other
// instance of the same Station forwards every member to it.
class RodiZudedi : public QObject, public Reporter {
    Q_OBJECT
    Q_PROPERTY(QString LastErrMsg READ LastErrMsg)
    Q_PROPERTY(bool EnabledMessages READ EnabledMessages WRITE setEnabledMessages)
    Q_PROPERTY(bool EnabledEvents READ EnabledEvents WRITE setEnabledEvents)
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
    Q_PROPERTY(QString AppTitle READ AppTitle WRITE setAppTitle)
    Q_PROPERTY(bool CommInProgress READ CommInProgress)
    Q_PROPERTY(qint32 ClMsgTargetHWND READ ClMsgTargetHWND WRITE setClMsgTargetHWND)

public:
    // The global instance: RodiZudedi(station). A client's instance: RodiZudedi(station, false).
    explicit RodiZudedi(Station& station, bool global = true, QObject* parent = nullptr);
    ~RodiZudedi() override;

    bool isGlobal() const { return m_global; }

    Q_INVOKABLE void RaiseEventChangeStatus(qint16 StatusType, qint16 StatusNumber, const QString& StatusDescrEN,
                                            const QString& StatusDescrRU) override;
    Q_INVOKABLE void OptionalMsgBox(const QString& Message, const QString& Title = QString(),
                                    qint16 CSType = StatusTypes::Error, qint16 CSNumber = 0,
                                    const QString& CSDescrEn = QString()) override;

    QString LastErrMsg() const;
    Status LastStatus() const;
    bool EnabledMessages() const override;
    void setEnabledMessages(bool on);
    bool EnabledEvents() const;
    void setEnabledEvents(bool on);
    // Whether the serial port is open; setting it opens or closes the port.
    bool Enabled() const;
    void setEnabled(bool on);
    QString AppTitle() const override;
    void setAppTitle(const QString& title);

    clsLog& LogFile();
    void setLogFile(std::unique_ptr<clsLog> log);

    // The messenger; empty until a client sets it. Not owned.
    Messenger* ExtCourel() const;
    void setExtCourel(Messenger* messenger);

    // Link control (RodiZudediLinkControl.cpp). The long members pump events until they
    // return; every wait ends when StopPort sets StopRequested.
    nelk::Sheduler& Sheduler();
    void setSheduler(std::unique_ptr<nelk::Sheduler> sheduler);
    bool CommInProgress() const { return false; }
    qint32 ClMsgTargetHWND() const;
    void setClMsgTargetHWND(qint32 handle);
    nelk::UserData& UserData();
    Q_INVOKABLE void CallPhone(const QString& Phone);
    Q_INVOKABLE void StopPort();
    Q_INVOKABLE bool ReceiveFiles(bool ReturnAfterSend = true);
    Q_INVOKABLE bool CheckConnection(bool SndFlag = true, bool RcvFlag = true, bool ClBkFlag = true,
                                     bool ExitFlag = false);
    Q_INVOKABLE qint32 CheckServersOutbox();
    // strFilesPathsArray: invalid (missing), one path, or a list of paths.
    Q_INVOKABLE bool SendFiles(const QVariant& strFilesPathsArray = QVariant(), bool ReturnAfterSend = true);
    Q_INVOKABLE void Terminate();
    bool StopRequested() const;
    // Inside OptionalMsgBox: the status event it raises is a report already signalled.
    bool reporting() const { return global().m_reporting; }
    bool SendInProgress() const;
    bool ReceiveInProgress() const;
    // The long member that owns the line while it runs ("" when none): automation clients are
    // refused any other member that needs the line meanwhile (E10, lineBusy).
    QString lineOwner() const;
    // A fetch or a delivery of the exchange is still going on over the call in progress.
    bool requestUnderWay() const;
    static RunTimeError lineBusy(const QString& owner);

Q_SIGNALS:
    // Every status event, once the messenger and the log have had it (on the global instance).
    void statusEvent(qint16 type, qint16 number, const QString& en, const QString& ru);
    // Every report of OptionalMsgBox, whatever EnabledEvents and EnabledMessages say; ru is
    // the message. statusEvent does not repeat it (reporting() is true meanwhile).
    void reported(qint16 type, qint16 number, const QString& en, const QString& ru);

private:
    bool logThisEvent(const QVariantList& line);
    void logUnloggedCount();
    RodiZudedi& global();
    const RodiZudedi& global() const;

    Station& m_st;
    bool m_global;

    bool m_enabledMessages = false;
    bool m_enabledEvents = false;
    QString m_appTitle;
    std::unique_ptr<clsLog> m_log;
    Messenger* m_messenger = nullptr;
    QString m_lastErrMsg;
    bool m_reporting = false;
    Status m_lastStatus;

    // Link control.
    bool sendFilesOn(const QVariant& paths, bool returnAfterSend);
    bool receiveFilesOn(bool returnAfterSend);
    bool linkUp() const;
    bool runRequest(bool& inProgress, const QString& failureText, bool returnAfterSend,
                    const std::function<bool()>& request);
    void finishRequest(bool stillRunning);
    void requestComplete();
    qint32 m_clMsgTargetHWND = 0;
    bool m_stopRequested = false;
    bool m_sendInProgress = false;
    bool m_receiveInProgress = false;
    QString m_lineOwner;
    class LineClaim;
    // Waits until a round of the exchange under way is over; false when the link went first.
    bool waitForQuietLine();
    bool fetchStored(const Connection& session);
    void requestFailed(const QString& en, const QString& ru);
};

}  // namespace nelk
