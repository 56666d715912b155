#pragma once

#include <QDBusContext>
#include <QObject>
#include <QString>

namespace courel {

class Courel;

// An instance as a messenger on the session bus. NELK calls RaisePassEvent by member name
// alone, so the interface name only matters to callers who name it. A failure of the host's
// member goes back to the caller as a D-Bus error; nothing escapes into the event loop.
class CourelBusObject final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.Courel")

public:
    explicit CourelBusObject(Courel& owner);

public Q_SLOTS:
    void RaisePassEvent(short eventType, short eventNumber, const QString& eventDescrEn, const QString& eventDescrRu);
    // The same with the session name of the event, as NELK calls it after SetExtCourelWithSession.
    void RaisePassEvent(short eventType, short eventNumber, const QString& eventDescrEn, const QString& eventDescrRu,
                        const QString& session);
    void SendMessageTo1C(const QString& who, const QString& what, const QString& data);

private:
    template <typename Call>
    void answer(Call&& call);

    Courel& m_owner;
};

// The error name that carries a failure code: org.nelk.Courel.Error.E<code>, EN<code> when negative.
QString busErrorName(int code);

}  // namespace courel
