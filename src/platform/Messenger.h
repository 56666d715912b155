#pragma once

#include <QString>

#include <vector>

namespace nelk {

// The object behind RodiZudedi.ExtCourel: anything that takes RaisePassEvent(type, number,
// English text, Russian text). The real one is called by name over D-Bus; a failure is thrown
// as a RunTimeError and reaches the caller of the status event.
class Messenger {
public:
    virtual ~Messenger() = default;
    virtual void raisePassEvent(qint16& type, qint16& number, QString& descrEn, QString& descrRu) = 0;
    // The same with the name of the call the event belongs to ("" outside a call), for a
    // messenger that takes it; the others get the four values alone.
    virtual void raisePassEventInSession(qint16& type, qint16& number, QString& descrEn, QString& descrRu,
                                         const QString& session)
    {
        (void)session;
        raisePassEvent(type, number, descrEn, descrRu);
    }
};

class RecordingMessenger final : public Messenger {
public:
    struct Event {
        qint16 type;
        qint16 number;
        QString descrEn;
        QString descrRu;
        QString session = {};
    };

    void raisePassEvent(qint16& type, qint16& number, QString& descrEn, QString& descrRu) override;
    void raisePassEventInSession(qint16& type, qint16& number, QString& descrEn, QString& descrRu,
                                 const QString& session) override;

    std::vector<Event> events;
    bool fail = false;  // throw on the next calls
};

}  // namespace nelk
