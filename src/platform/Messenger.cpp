#include "platform/Messenger.h"

#include "platform/RunTimeError.h"

namespace nelk {

void RecordingMessenger::raisePassEvent(qint16& type, qint16& number, QString& descrEn, QString& descrRu)
{
    if (fail)
        throw RunTimeError(438, QStringLiteral("Object doesn't support this property or method"));
    events.push_back({type, number, descrEn, descrRu});
}

void RecordingMessenger::raisePassEventInSession(qint16& type, qint16& number, QString& descrEn, QString& descrRu,
                                                 const QString& session)
{
    raisePassEvent(type, number, descrEn, descrRu);
    events.back().session = session;
}

}  // namespace nelk
