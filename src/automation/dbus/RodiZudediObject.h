#pragma once

#include "automation/dbus/ExportedObject.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QPointer>

#include <memory>

namespace nelk {

class RodiZudedi;

// Refuses a member that needs the line while a long member owns it (E10), and one that dials
// while a call is up.
void checkLineFree(Station& st, bool dials);

// The longest AppTitle a client may set.
constexpr qsizetype kAppTitleBound = 1024;

// ExtCourel as it reads back: the messenger's bus name and object path ("" and "/" for none).
struct MessengerRef {
    QString service;
    QDBusObjectPath path;
};
QDBusArgument& operator<<(QDBusArgument& arg, const MessengerRef& ref);
const QDBusArgument& operator>>(const QDBusArgument& arg, MessengerRef& ref);

// org.nelk.RodiZudedi: the members of the automation object in their order, plus the
// factories. The long members (CheckConnection, ReceiveFiles, SendFiles, CheckServersOutbox)
// answer with a delayed reply: the call returns to the event loop at once, the member runs
// from it, and the reply follows when it is done, so other calls (StopPort) are served
// meanwhile. A client's own instance (CreateInstance) forwards every member to the global one.
class RodiZudediObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.RodiZudedi")
    Q_PROPERTY(QDBusObjectPath Sheduler READ Sheduler)
    Q_PROPERTY(bool CommInProgress READ CommInProgress)
    Q_PROPERTY(QString LastErrMsg READ LastErrMsg)
    Q_PROPERTY(qint32 ClMsgTargetHWND READ ClMsgTargetHWND WRITE setClMsgTargetHWND)
    Q_PROPERTY(bool EnabledMessages READ EnabledMessages WRITE setEnabledMessages)
    Q_PROPERTY(bool EnabledEvents READ EnabledEvents WRITE setEnabledEvents)
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
    Q_PROPERTY(QString AppTitle READ AppTitle WRITE setAppTitle)
    Q_PROPERTY(QDBusObjectPath LogFile READ LogFile)
    Q_PROPERTY(QDBusObjectPath UserData READ UserData)
    Q_PROPERTY(nelk::MessengerRef ExtCourel READ ExtCourel)

public:
    // The global instance's object (instance empty), or a client's own instance.
    RodiZudediObject(DBusExport& exporter, std::unique_ptr<RodiZudedi> instance = {});
    ~RodiZudediObject() override;

    QDBusObjectPath Sheduler() const;
    bool CommInProgress();
    QString LastErrMsg();
    qint32 ClMsgTargetHWND();
    void setClMsgTargetHWND(qint32 handle);
    bool EnabledMessages();
    void setEnabledMessages(bool on);
    bool EnabledEvents();
    void setEnabledEvents(bool on);
    bool Enabled();
    void setEnabled(bool on);
    QString AppTitle();
    void setAppTitle(const QString& title);
    QDBusObjectPath LogFile() const;
    QDBusObjectPath UserData() const;
    MessengerRef ExtCourel() const;

public Q_SLOTS:
    void RaiseEventChangeStatus(qint16 StatusType, qint16 StatusNumber, const QString& StatusDescrEN,
                                const QString& StatusDescrRU);
    // Title comes back as the box's caption would read (AppTitle when "" and messages are on).
    void OptionalMsgBox(const QString& Message, const QString& Title, qint16 CSType, qint16 CSNumber,
                        const QString& CSDescrEn, QString& TitleOut);
    void SetExtCourel(const QString& busName, const QDBusObjectPath& path);
    // As SetExtCourel, for a messenger whose RaisePassEvent also takes (n, n, s, s, s): the
    // fifth argument is the name of the call the event belongs to ("" outside a call).
    void SetExtCourelWithSession(const QString& busName, const QDBusObjectPath& path);
    QString GetExtCourel(QDBusObjectPath& path);
    // A host (a Courel instance) of the caller's own at path gets every status event, beside
    // whatever ExtCourel is; WithSession: its RaisePassEvent takes the session name as well.
    void AttachMessenger(const QDBusObjectPath& path, bool WithSession);
    void DetachMessenger(const QDBusObjectPath& path);
    void CallPhone(const QString& Phone);
    void StopPort();
    bool ReceiveFiles(bool ReturnAfterSend);
    bool CheckConnection(bool SndFlag, bool RcvFlag, bool ClBkFlag, bool ExitFlag);
    qint32 CheckServersOutbox();
    // strFilesPathsArray: "" (or an empty list) for the OutBox, one path, or a list of paths.
    bool SendFiles(const QDBusVariant& strFilesPathsArray, bool ReturnAfterSend);
    void Terminate();

    QDBusObjectPath CreateInstance();
    QDBusObjectPath CreateINI();
    // Frees a client's own instance; the global one stays.
    void Release();

Q_SIGNALS:
    void StatusChanged(qint16 type, qint16 number, const QString& en, const QString& ru);
    // The same event with the name of the call it belongs to ("" outside a call).
    void StatusChangedInSession(qint16 type, qint16 number, const QString& en, const QString& ru,
                                const QString& session);

protected:
    bool reportsAreItsOwn(const QByteArray& member) const override;

private:
    RodiZudedi& rodi() const;
    // Serves a long member from the event loop and answers the call being served when done.
    void answerLater(std::function<QVariant()> member);

    std::unique_ptr<RodiZudedi> m_instance;
};

}  // namespace nelk

Q_DECLARE_METATYPE(nelk::MessengerRef)
