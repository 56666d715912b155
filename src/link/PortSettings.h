#pragma once

#include "link/CommProps.h"

#include <QByteArray>
#include <QString>

namespace nelk {

class Station;
struct Frame;

// Port and modem settings: [Properties] of NELK.ini, the port, the two modem commands.
class PortSettings {
public:
    explicit PortSettings(Station& station) : m_st(station) {}

    static void SplitSettings(const QString& text, CommProps& props);
    bool ReadCommProps(CommProps& props, bool fromFile);
    bool ApplyCommProps(const CommProps& props);
    bool SaveCommProps(const CommProps& props);
    bool ChangePort(const CommProps& props, int& errNumber, QString& errDescription);

private:
    Station& m_st;
};

}  // namespace nelk
