#pragma once

#include <QString>

#include <optional>

namespace nelk {

// The settings string of a serial port: speed, parity letter, data bits and stop bits, as in
// "9600,n,8,1" or "115200,e,7,1.5". Parity is one of n e o m s; data bits 4 to 8; stop bits
// "1", "1.5" or "2". Whether a particular device accepts a combination is the device's affair.
struct LineSettings {
    qint32 speed = 9600;
    char parity = 'n';
    int dataBits = 8;
    QString stopBits = QStringLiteral("1");

    // Empty when the text is not of that form.
    static std::optional<LineSettings> parse(const QString& text);
    QString toString() const;

    bool operator==(const LineSettings&) const = default;
};

}  // namespace nelk
