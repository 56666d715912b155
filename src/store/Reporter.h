#pragma once

#include "store/Status.h"

#include <QString>

namespace nelk {

// Where the store's status events and error reports go: the automation object, which logs
// them, shows them when messages are on and hands them to the messenger.
class Reporter {
public:
    virtual ~Reporter() = default;

    virtual void RaiseEventChangeStatus(qint16 StatusType, qint16 StatusNumber, const QString& StatusDescrEN,
                                        const QString& StatusDescrRU) = 0;
    virtual void OptionalMsgBox(const QString& Message, const QString& Title = QString(),
                                qint16 CSType = StatusTypes::Error, qint16 CSNumber = 0,
                                const QString& CSDescrEn = QString()) = 0;
    // Whether questions and message boxes may be shown to the operator.
    virtual bool EnabledMessages() const = 0;
    virtual QString AppTitle() const = 0;
};

}  // namespace nelk
