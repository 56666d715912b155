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
};

class RecordingMessenger final : public Messenger {
public:
    struct Event {
        qint16 type;
        qint16 number;
        QString descrEn;
        QString descrRu;
    };

    void raisePassEvent(qint16& type, qint16& number, QString& descrEn, QString& descrRu) override;

    std::vector<Event> events;
    bool fail = false;  // throw on the next calls
};

}  // namespace nelk
