#pragma once

#include <courel/courel.h>

#include <QDBusConnection>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class QCoreApplication;

namespace courel {

class CourelBusObject;
class EventDispatcher;

// A failure of an entry point: the code it returns and what Courel_LastError then says.
struct Failure {
    int code;
    QString description;
};

// What the add-in keeps module-wide, one copy per host thread (thread_local): the connection
// object held since Init, the Enabled switch, the live instances, the last error, and this
// thread's own session-bus connection with the numbering of the objects exported on it.
class ModuleState {
public:
    static ModuleState& current();
    ~ModuleState();

    short enabled = COUREL_FALSE;
    std::optional<CourelConnection> connection;
    int instances = 0;
    std::string lastError;

    // This thread's session bus, connected on first use; a failed connection is not retried
    // until an instance asks again.
    QDBusConnection bus();
    int nextObjectNumber() { return ++m_objectNumbers; }

    // A host without Qt gets a QCoreApplication of the library's, made on this thread, and a
    // thread without a Qt loop gets the library's own event loop, one it can wait on.
    void ensureApplication();
    // That loop's descriptor; -1 when this thread's events are run by a Qt loop of the host's.
    int eventDescriptor() const;

    // Lets go of the held connection object and gives it back to the host.
    void releaseConnection();

private:
    ModuleState() = default;

    QString m_busName;
    int m_objectNumbers = 0;
    int m_argc = 1;
    char m_arg0[8] = "courel";
    char* m_argv[2] = {m_arg0, nullptr};
    std::unique_ptr<QCoreApplication> m_application;
    // Owned by the thread once installed.
    QPointer<EventDispatcher> m_dispatcher;
};

// One instance of the component, what CourelInstance stands for.
class Courel {
public:
    Courel();
    ~Courel();
    Courel(const Courel&) = delete;
    Courel& operator=(const Courel&) = delete;

    short Enabled() const;
    void setEnabled(short enabled);
    // These throw Failure; the C entry points turn it into the result code.
    void Init(const CourelConnection& connection);
    void Done();
    void GetInfo(const char** items, size_t count);
    void SendMessageTo1C(const QString& who, const QString& what, const QString& data);
    void RaisePassEvent(short eventType, short eventNumber, const QString& descrEn, const QString& descrRu,
                        bool messageTo1C, const QString& session = QString());
    void setPassEvent(CourelPassEvent handler, void* context);
    void setPassEventEx(CourelPassEventEx handler, void* context);
    // The session name of the event being handed to the host; "" otherwise.
    const char* eventSession() const { return m_eventSession.constData(); }
    void Attach();

    // The object path on the bus ("" until exported).
    QString busPath() const { return m_busPath; }
    // The unique bus name of the NELK attached to ("" while none is).
    const QString& nelkOwner() const { return m_nelkOwner; }

private:
    void exportOnBus();
    void attachOnce();
    // NELK's name came or went: attach again, or tell the host that it is detached.
    void nelkCame();
    void nelkWent();

    bool m_enabledSet = false;
    bool m_initialised = false;  // Init got as far as the export
    CourelPassEvent m_passEvent = nullptr;
    void* m_passEventContext = nullptr;
    CourelPassEventEx m_passEventEx = nullptr;
    void* m_passEventExContext = nullptr;
    QByteArray m_eventSession;
    std::unique_ptr<CourelBusObject> m_busObject;
    QString m_busPath;
    QString m_busError;
    QString m_nelkOwner;
    bool m_watching = false;
};

QString nelkServiceName();
// The profile name Init registers: string resource 100 and " AddIn".
QString profileName();

}  // namespace courel

struct CourelInstance {
    courel::Courel courel;
};
