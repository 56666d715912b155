#pragma once

#include "link/CommProps.h"

#include <QString>

namespace nelk {

class Station;

// Port and modem settings: [Properties] of NELK.ini, the serial control, and the two modem
// commands sent at every apply. Every routine reports its own failure and returns false.
class PortSettings {
public:
    explicit PortSettings(Station& station) : m_st(station) {}

    // Throws RunTimeError when the text is too short or its data bits are not a digit; the
    // fields split before that keep their new values.
    static void SplitSettings(const QString& text, CommProps& props);
    bool ReadCommProps(CommProps& props, bool fromFile);
    bool ApplyCommProps(const CommProps& props);
    bool SaveCommProps(const CommProps& props);
    // Errors are noted in errNumber / errDescription, not reported.
    bool ChangePort(const CommProps& props, int& errNumber, QString& errDescription);

private:
    void report(const QString& form, int number, const QString& description);
    void reportApplyFailure(int number, const QString& description);

    Station& m_st;
};

}  // namespace nelk
