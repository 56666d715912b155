#pragma once

#include "platform/RunTimeError.h"

#include <QString>

#include <exception>

namespace nelk {

// Runs the body of an entry point (a timer routine, a port event, a widget's slot, a bus
// member): a failure is handed to report once, as a run-time error's number and description
// (7, out of memory, for the standard library's exceptions; 0 for anything else), and nothing
// leaves it, not the failure and not a failure of the report. True when the body ran through.
template <typename Body, typename Report>
bool guardEntry(Body&& body, Report&& report) noexcept
{
    int number = 0;
    QString description;
    try {
        body();
        return true;
    } catch (const RunTimeError& e) {
        number = e.number();
        description = e.description();
    } catch (const std::exception& e) {
        number = Err::OutOfMemory;
        description = QString::fromLocal8Bit(e.what());
    } catch (...) {
        description = QStringLiteral("unknown failure");
    }
    try {
        report(number, description);
    } catch (...) {
        // The report itself failed (a dialog, the log): nothing is left to tell it with.
    }
    return false;
}

}  // namespace nelk
