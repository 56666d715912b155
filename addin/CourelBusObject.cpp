#include "CourelBusObject.h"

#include "Courel.h"

#include <QDBusMessage>

namespace courel {

CourelBusObject::CourelBusObject(Courel& owner) : m_owner(owner) {}

// The sign becomes a letter, since a D-Bus error name cannot hold '-': 438 gives E438, -5 gives
// EN5. Widening to 64 bits keeps the negation of the lowest int from overflowing.
QString busErrorName(int code)
{
    return code < 0 ? QStringLiteral("org.nelk.Courel.Error.EN%1").arg(-static_cast<qint64>(code))
                    : QStringLiteral("org.nelk.Courel.Error.E%1").arg(code);
}

template <typename Call>
void CourelBusObject::answer(Call&& call)
{
    // Events come from the NELK this instance attached to, by its unique name, and from no
    // other program on the bus.
    if (calledFromDBus() && (m_owner.nelkOwner().isEmpty() || message().service() != m_owner.nelkOwner())) {
        sendErrorReply(
            busErrorName(COUREL_E_DENIED),
            QStringLiteral("Permission denied: this instance takes events only from the NELK it attached to"));
        return;
    }
    try {
        call();
        return;
    } catch (const Failure& failure) {
        if (calledFromDBus())
            sendErrorReply(busErrorName(failure.code), failure.description);
    } catch (const std::exception& e) {
        if (calledFromDBus())
            sendErrorReply(busErrorName(COUREL_E_ARGUMENT), QString::fromLocal8Bit(e.what()));
    } catch (...) {
        if (calledFromDBus())
            sendErrorReply(busErrorName(COUREL_E_ARGUMENT), QStringLiteral("unknown failure"));
    }
}

void CourelBusObject::RaisePassEvent(short eventType, short eventNumber, const QString& eventDescrEn,
                                     const QString& eventDescrRu)
{
    // The bus never passes MessageTo1C, so it takes its default.
    answer([&] { m_owner.RaisePassEvent(eventType, eventNumber, eventDescrEn, eventDescrRu, true); });
}

void CourelBusObject::RaisePassEvent(short eventType, short eventNumber, const QString& eventDescrEn,
                                     const QString& eventDescrRu, const QString& session)
{
    answer([&] { m_owner.RaisePassEvent(eventType, eventNumber, eventDescrEn, eventDescrRu, true, session); });
}

void CourelBusObject::SendMessageTo1C(const QString& who, const QString& what, const QString& data)
{
    answer([&] { m_owner.SendMessageTo1C(who, what, data); });
}

}  // namespace courel
