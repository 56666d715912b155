#include "automation/dbus/RodiZudediObject.h"

#include "automation/RodiZudedi.h"
#include "automation/dbus/DBusExport.h"
#include "link/Station.h"
#include "platform/RunTimeError.h"
#include "platform/SerialControl.h"

#include <QDBusConnection>
#include <QTimer>

namespace nelk {

void checkLineFree(Station& st, bool dials)
{
    const QString owner = st.rodi().lineOwner();
    if (!owner.isEmpty())
        throw RodiZudedi::lineBusy(owner);
    if (dials && st.serial().portOpen() && st.serial().cdHolding())
        throw RodiZudedi::lineBusy(QStringLiteral("a call"));
}

// Writes one D-Bus structure of a string and an object path, signature (so). The reading operator
// below must take the fields in this same order.
QDBusArgument& operator<<(QDBusArgument& arg, const MessengerRef& ref)
{
    arg.beginStructure();
    arg << ref.service << ref.path;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, MessengerRef& ref)
{
    arg.beginStructure();
    arg >> ref.service >> ref.path;
    arg.endStructure();
    return arg;
}

RodiZudediObject::RodiZudediObject(DBusExport& exporter, std::unique_ptr<RodiZudedi> instance)
    : ExportedObject(exporter), m_instance(std::move(instance))
{}

// Defined here, where RodiZudedi is a complete type: unique_ptr could not delete it from the
// header, which only declares the class.
RodiZudediObject::~RodiZudediObject() = default;

bool RodiZudediObject::reportsAreItsOwn(const QByteArray& member) const
{
    // A report is what these are for; StopPort and Terminate report what went wrong on the
    // way and still did their work.
    return member == "OptionalMsgBox" || member == "RaiseEventChangeStatus" || member == "StopPort"
           || member == "Terminate";
}

// Chosen anew on each call, so the object keeps no pointer of its own to the station's RodiZudedi.
RodiZudedi& RodiZudediObject::rodi() const
{
    return m_instance ? *m_instance : station().rodi();
}

QDBusObjectPath RodiZudediObject::Sheduler() const
{
    return QDBusObjectPath(QStringLiteral("/RodiZudedi/Sheduler"));
}

bool RodiZudediObject::CommInProgress()
{
    return guard<bool>([&] { return rodi().CommInProgress(); });
}

QString RodiZudediObject::LastErrMsg()
{
    return guard<QString>([&] { return rodi().LastErrMsg(); });
}

qint32 RodiZudediObject::ClMsgTargetHWND()
{
    return guard<qint32>([&] { return rodi().ClMsgTargetHWND(); });
}

void RodiZudediObject::setClMsgTargetHWND(qint32 handle)
{
    guard([&] { rodi().setClMsgTargetHWND(handle); });
}

bool RodiZudediObject::EnabledMessages()
{
    return guard<bool>([&] { return rodi().EnabledMessages(); });
}

void RodiZudediObject::setEnabledMessages(bool on)
{
    guard([&] { rodi().setEnabledMessages(on); });
}

bool RodiZudediObject::EnabledEvents()
{
    return guard<bool>([&] { return rodi().EnabledEvents(); });
}

void RodiZudediObject::setEnabledEvents(bool on)
{
    guard([&] { rodi().setEnabledEvents(on); });
}

bool RodiZudediObject::Enabled()
{
    return guard<bool>([&] { return rodi().Enabled(); });
}

void RodiZudediObject::setEnabled(bool on)
{
    guard([&] {
        checkLineFree(station(), false);
        rodi().setEnabled(on);
    });
}

QString RodiZudediObject::AppTitle()
{
    return guard<QString>([&] { return rodi().AppTitle(); });
}

void RodiZudediObject::setAppTitle(const QString& title)
{
    guard([&] {
        // A caption, read again at every start: a long text is refused, not cut.
        if (title.size() > kAppTitleBound)
            throw RunTimeError(
                5, QStringLiteral("Invalid procedure call or argument: AppTitle is longer than %1 characters")
                       .arg(kAppTitleBound));
        rodi().setAppTitle(title);
    });
}

QDBusObjectPath RodiZudediObject::LogFile() const
{
    return QDBusObjectPath(QStringLiteral("/RodiZudedi/LogFile"));
}

QDBusObjectPath RodiZudediObject::UserData() const
{
    return QDBusObjectPath(QStringLiteral("/RodiZudedi/UserData"));
}

MessengerRef RodiZudediObject::ExtCourel() const
{
    return MessengerRef{m_export.messengerService(), m_export.messengerPath()};
}

void RodiZudediObject::RaiseEventChangeStatus(qint16 StatusType, qint16 StatusNumber, const QString& StatusDescrEN,
                                              const QString& StatusDescrRU)
{
    guard([&] { rodi().RaiseEventChangeStatus(StatusType, StatusNumber, StatusDescrEN, StatusDescrRU); });
}

void RodiZudediObject::OptionalMsgBox(const QString& Message, const QString& Title, qint16 CSType, qint16 CSNumber,
                                      const QString& CSDescrEn, QString& TitleOut)
{
    // Set ahead of guard, so TitleOut already holds the caller's title if something inside throws.
    // With Title "", messages on and AppTitle "Mail" it becomes "Mail"; with messages off it stays
    // "".
    TitleOut = Title;
    guard([&] {
        RodiZudedi& r = rodi();
        if (Title.isEmpty() && r.EnabledMessages())
            TitleOut = r.AppTitle();
        // The member still gets the caller's own Title, even when empty; TitleOut only reports the
        // caption.
        r.OptionalMsgBox(Message, Title, CSType, CSNumber, CSDescrEn);
    });
}

void RodiZudediObject::SetExtCourel(const QString& busName, const QDBusObjectPath& path)
{
    guard([&] { m_export.setMessenger(busName, path); });
}

void RodiZudediObject::SetExtCourelWithSession(const QString& busName, const QDBusObjectPath& path)
{
    guard([&] { m_export.setMessenger(busName, path, true); });
}

void RodiZudediObject::AttachMessenger(const QDBusObjectPath& path, bool WithSession)
{
    guard([&] { m_export.attachHost(callMessage().service(), path, WithSession); });
}

void RodiZudediObject::DetachMessenger(const QDBusObjectPath& path)
{
    guard([&] { m_export.detachHost(callMessage().service(), path); });
}

// Qt D-Bus sends the return value first and the reference argument after it, so the client reads
// the bus name, then the path.
QString RodiZudediObject::GetExtCourel(QDBusObjectPath& path)
{
    path = m_export.messengerPath();
    return m_export.messengerService();
}

void RodiZudediObject::CallPhone(const QString& Phone)
{
    guard([&] {
        checkLineFree(station(), true);
        rodi().CallPhone(Phone);
    });
}

void RodiZudediObject::StopPort()
{
    guard([&] { rodi().StopPort(); });
}

void RodiZudediObject::answerLater(std::function<QVariant()> member)
{
    setDelayedReply(true);
    const QDBusMessage request = callMessage();
    QDBusConnection bus = busConnection();
    // The global instance does the work: every member forwards to it anyway, and a client's
    // own instance may be freed while the wait runs.
    QTimer::singleShot(0, &m_export, [request, bus, member = std::move(member)]() mutable {
        QDBusMessage reply;
        try {
            reply = request.createReply(member());
        } catch (const RunTimeError& e) {
            reply = request.createErrorReply(errorName(e.number()), e.description());
        } catch (...) {
            reply = request.createErrorReply(errorName(51), QStringLiteral("Internal error"));
        }
        bus.send(reply);
    });
}

bool RodiZudediObject::ReceiveFiles(bool ReturnAfterSend)
{
    Station& st = station();
    answerLater([&st, ReturnAfterSend] {
        checkLineFree(st, false);
        return QVariant(st.rodi().ReceiveFiles(ReturnAfterSend));
    });
    return false;
}

bool RodiZudediObject::CheckConnection(bool SndFlag, bool RcvFlag, bool ClBkFlag, bool ExitFlag)
{
    Station& st = station();
    answerLater([&st, SndFlag, RcvFlag, ClBkFlag, ExitFlag] {
        checkLineFree(st, false);
        return QVariant(st.rodi().CheckConnection(SndFlag, RcvFlag, ClBkFlag, ExitFlag));
    });
    return false;
}

qint32 RodiZudediObject::CheckServersOutbox()
{
    Station& st = station();
    answerLater([&st] {
        checkLineFree(st, false);
        if (st.rodi().requestUnderWay())
            throw RodiZudedi::lineBusy(QStringLiteral("a transfer"));
        return QVariant(st.rodi().CheckServersOutbox());
    });
    return 0;
}

bool RodiZudediObject::SendFiles(const QDBusVariant& strFilesPathsArray, bool ReturnAfterSend)
{
    QVariant paths;
    try {
        paths = fromDBusVariant(strFilesPathsArray);
    } catch (...) {
        failed();
        return false;
    }
    // D-Bus has no missing argument: an empty text or list stands for it.
    if ((paths.metaType().id() == QMetaType::QString && paths.toString().isEmpty())
        || (paths.canConvert<QStringList>() && paths.metaType().id() != QMetaType::QString
            && paths.toStringList().isEmpty()))
        paths = QVariant();
    Station& st = station();
    answerLater([&st, paths, ReturnAfterSend] {
        checkLineFree(st, false);
        return QVariant(st.rodi().SendFiles(paths, ReturnAfterSend));
    });
    return false;
}

void RodiZudediObject::Terminate()
{
    guard([&] { rodi().Terminate(); });
}

QDBusObjectPath RodiZudediObject::CreateInstance()
{
    return guard<QDBusObjectPath>([&] { return m_export.createInstance(callMessage().service()); }, noObject());
}

QDBusObjectPath RodiZudediObject::CreateINI()
{
    return guard<QDBusObjectPath>([&] { return m_export.createIni(callMessage().service()); }, noObject());
}

// On the global object m_instance is empty and the call does nothing. release(this) stays the last
// statement, so no member is used after it.
void RodiZudediObject::Release()
{
    if (m_instance)
        m_export.release(this);
}

}  // namespace nelk
