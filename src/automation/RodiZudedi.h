#pragma once

#include "automation/Status.h"

#include <QObject>
#include <QString>

#include <memory>

namespace nelk {

class Station;
class Messenger;
class clsLog;

// The automation object. One global instance per Station carries the state; any other
// instance of the same Station forwards every member to it.
class RodiZudedi : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString LastErrMsg READ LastErrMsg)
    Q_PROPERTY(bool EnabledMessages READ EnabledMessages WRITE setEnabledMessages)
    Q_PROPERTY(bool EnabledEvents READ EnabledEvents WRITE setEnabledEvents)
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
    Q_PROPERTY(QString AppTitle READ AppTitle WRITE setAppTitle)

public:
    // The global instance: RodiZudedi(station). A client's instance: RodiZudedi(station, false).
    explicit RodiZudedi(Station& station, bool global = true, QObject* parent = nullptr);
    ~RodiZudedi() override;

    bool isGlobal() const { return m_global; }

    Q_INVOKABLE void RaiseEventChangeStatus(qint16 StatusType, qint16 StatusNumber,
                                            const QString& StatusDescrEN, const QString& StatusDescrRU);
    Q_INVOKABLE void OptionalMsgBox(const QString& Message, const QString& Title = QString(),
                                    qint16 CSType = StatusTypes::Error, qint16 CSNumber = 0,
                                    const QString& CSDescrEn = QString());

    QString LastErrMsg() const;
    Status LastStatus() const;
    bool EnabledMessages() const;
    void setEnabledMessages(bool on);
    bool EnabledEvents() const;
    void setEnabledEvents(bool on);
    // Whether the serial port is open; setting it opens or closes the port.
    bool Enabled() const;
    void setEnabled(bool on);
    QString AppTitle() const;
    void setAppTitle(const QString& title);

    // Ends the link and resets the link state.
    Q_INVOKABLE void StopPort();

    clsLog& LogFile();
    void setLogFile(std::unique_ptr<clsLog> log);

    // The messenger; empty until a client sets it. Not owned.
    Messenger* ExtCourel() const;
    void setExtCourel(Messenger* messenger);

private:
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
    Status m_lastStatus;
};

}  // namespace nelk
