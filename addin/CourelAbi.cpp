// The C entry points: each one turns a failure into its result code and the thread's last
// error, so nothing is ever thrown at the host.

#include "Courel.h"
#include "Registration.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <new>

using courel::Failure;
using courel::ModuleState;

namespace {

const char kName[] = "Courel1C";

// Clears the last error before the call, so a success leaves no text from an earlier one. A
// Failure keeps its own code: when the host's ExternalEvent returns 7, callMember throws with 7
// and the host gets 7 back. Any other exception falls through to the COUREL_E_ARGUMENT at the end.
template <typename Call>
int guarded(Call&& call)
{
    ModuleState& state = ModuleState::current();
    state.lastError.clear();
    try {
        call();
        return COUREL_OK;
    } catch (const Failure& failure) {
        state.lastError = failure.description.toStdString();
        return failure.code;
    } catch (const std::bad_alloc&) {
        state.lastError = "out of memory";
    } catch (const std::exception& e) {
        state.lastError = e.what();
    } catch (...) {
        state.lastError = "unknown failure";
    }
    return COUREL_E_ARGUMENT;
}

// Throws on NULL, so it may only be called inside guarded; elsewhere the exception would cross the
// C boundary.
courel::Courel& of(CourelInstance* instance)
{
    if (!instance)
        throw Failure{COUREL_E_ARGUMENT, QStringLiteral("no instance")};
    return instance->courel;
}

// NULL becomes a null QString, whose toUtf8().constData() still points at an empty text, so a NULL
// who reaches ExternalEvent as "".
QString text(const char* utf8)
{
    return utf8 ? QString::fromUtf8(utf8) : QString();
}

const CourelFactory kFactory = {
    sizeof(CourelFactory),
    COUREL_ABI_VERSION,
    Courel_Create,
    Courel_Release,
    Courel_GetEnabled,
    Courel_SetEnabled,
    Courel_Init,
    Courel_Done,
    Courel_GetInfo,
    Courel_SendMessageTo1C,
    Courel_RaisePassEvent,
    Courel_SetPassEvent,
    Courel_Attach,
    Courel_ProcessEvents,
    Courel_LastError,
    Courel_LoadString,
    Courel_SetPassEventEx,
    Courel_EventSession,
    Courel_GetEventDescriptor,
    Courel_Dispatch,
};

}  // namespace

extern "C" {

CourelInstance* Courel_Create(void)
{
    // Stays NULL when either step throws; the reason is then in Courel_LastError.
    CourelInstance* made = nullptr;
    guarded([&] {
        ModuleState::current().ensureApplication();
        made = new CourelInstance;
    });
    return made;
}

// Must run on the creating thread, whose instance count the destructor lowers. The held connection
// belongs to the thread, not to the instance, so it survives this until Done or another Init.
void Courel_Release(CourelInstance* instance)
{
    guarded([&] { delete instance; });
}

// Not guarded, so asking leaves the last error as it was; a NULL instance reads as switched off.
short Courel_GetEnabled(const CourelInstance* instance)
{
    return instance ? instance->courel.Enabled() : COUREL_FALSE;
}

int Courel_SetEnabled(CourelInstance* instance, short enabled)
{
    return guarded([&] { of(instance).setEnabled(enabled); });
}

int Courel_Init(CourelInstance* instance, const CourelConnection* connection)
{
    return guarded([&] {
        if (!connection)
            throw Failure{COUREL_E_ARGUMENT, QStringLiteral("no connection object")};
        of(instance).Init(*connection);
    });
}

int Courel_Done(CourelInstance* instance)
{
    return guarded([&] { of(instance).Done(); });
}

int Courel_GetInfo(CourelInstance* instance, const char** items, size_t count)
{
    return guarded([&] { of(instance).GetInfo(items, count); });
}

int Courel_SendMessageTo1C(CourelInstance* instance, const char* who, const char* what, const char* data)
{
    return guarded([&] { of(instance).SendMessageTo1C(text(who), text(what), text(data)); });
}

int Courel_RaisePassEvent(CourelInstance* instance, short eventType, short eventNumber, const char* descrEn,
                          const char* descrRu, short messageTo1C)
{
    return guarded([&] {
        of(instance).RaisePassEvent(eventType, eventNumber, text(descrEn), text(descrRu), messageTo1C != COUREL_FALSE);
    });
}

int Courel_SetPassEvent(CourelInstance* instance, CourelPassEvent handler, void* context)
{
    return guarded([&] { of(instance).setPassEvent(handler, context); });
}

int Courel_SetPassEventEx(CourelInstance* instance, CourelPassEventEx handler, void* context)
{
    return guarded([&] { of(instance).setPassEventEx(handler, context); });
}

const char* Courel_EventSession(const CourelInstance* instance)
{
    return instance ? instance->courel.eventSession() : "";
}

int Courel_Attach(CourelInstance* instance)
{
    return guarded([&] { of(instance).Attach(); });
}

int Courel_ProcessEvents(int waitMs)
{
    return guarded([&] {
        ModuleState::current().ensureApplication();
        // A timer wakes the wait, so that it ends after waitMs even when nothing comes.
        QTimer wake;
        wake.setSingleShot(true);
        // A negative wait counts as 0: the timer is due at once and AllEvents does not block. With
        // 50, processEvents sleeps until the first event, at the latest this timer after about 50
        // ms.
        wake.start(waitMs > 0 ? waitMs : 0);
        QCoreApplication::processEvents(waitMs > 0 ? QEventLoop::WaitForMoreEvents : QEventLoop::AllEvents);
        // Outside any event loop Qt keeps what was deleted later for a loop that never comes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
}

int Courel_GetEventDescriptor(int* descriptor)
{
    return guarded([&] {
        if (!descriptor)
            throw Failure{COUREL_E_ARGUMENT, QStringLiteral("no place for the descriptor")};
        *descriptor = -1;
        ModuleState& state = ModuleState::current();
        state.ensureApplication();
        const int fd = state.eventDescriptor();
        if (fd < 0)
            throw Failure{COUREL_E_ARGUMENT,
                          QStringLiteral("this thread's events are run by a Qt event loop of the host's")};
        *descriptor = fd;
    });
}

int Courel_Dispatch(void)
{
    return guarded([] {
        ModuleState::current().ensureApplication();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
}

// Going through guarded would clear the very text being asked for, so this reads it directly.
const char* Courel_LastError(void)
{
    return ModuleState::current().lastError.c_str();
}

const char* Courel_LoadString(unsigned int id)
{
    return id == COUREL_IDS_NAME ? kName : nullptr;
}

int DllRegisterServer(void)
{
    return guarded([] { courel::registerComponent(); });
}

int DllUnregisterServer(void)
{
    return guarded([] { courel::unregisterComponent(); });
}

int DllGetClassObject(const char* classId, const CourelFactory** factory)
{
    return guarded([&] {
        if (!factory)
            throw Failure{COUREL_E_ARGUMENT, QStringLiteral("no place for the factory")};
        *factory = nullptr;
        // The comparison is case-sensitive: "addin.courel" finds no class. NULL becomes an empty
        // id and fails the same way.
        const QString id = text(classId);
        if (id != QLatin1String("AddIn.Courel") && id != QLatin1String("Courel"))
            throw Failure{COUREL_E_NOCLASS, QStringLiteral("no class %1 here").arg(id)};
        *factory = &kFactory;
    });
}

int DllCanUnloadNow(void)
{
    return ModuleState::current().instances == 0 ? COUREL_OK : COUREL_S_FALSE;
}

}  // extern "C"
