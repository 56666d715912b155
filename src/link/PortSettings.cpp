#include "link/PortSettings.h"

#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "platform/RunTimeError.h"
#include "store/Reporter.h"

#include <cmath>
#include <limits>

namespace nelk {

// [Properties] of NELK.ini:
//   Settings             the serial control's settings string: speed,parity,data bits,stop bits
//   CommPort             port number 1..16
//   Handshaking          0..3
//   Dialling             "T", "P" or empty
//   CountTryOut, CountInDial, CarrierDetectTimeout, SpeakerVolLevel   decimal numbers
// An absent or empty key reads as empty text, or 0 for a number; an absent Settings or
// CommPort leaves the record's port fields as they were.

namespace {

const QString kStem = QStringLiteral("NELK");
const QString kSection = QStringLiteral("Properties");

constexpr int kTypeMismatch = 13;
constexpr int kOverflow = 6;
constexpr int kInvalidCall = 5;

// A 16-bit setting as the settings file holds it: decimal, blanks around it allowed,
// a fraction rounded half to even.
qint16 toInt16(const QString& text)
{
    const QString t = text.trimmed();
    bool ok = false;
    double value = t.toLongLong(&ok);
    if (!ok) {
        value = t.toDouble(&ok);
        if (!ok || !std::isfinite(value))
            throw RunTimeError(kTypeMismatch, QStringLiteral("Type mismatch"));
        value = std::nearbyint(value);
    }
    if (value < std::numeric_limits<qint16>::min() || value > std::numeric_limits<qint16>::max())
        throw RunTimeError(kOverflow, QStringLiteral("Overflow"));
    return qint16(value);
}

qint16 toInt16OrZero(const QString& text)
{
    return text.isEmpty() ? 0 : toInt16(text);
}

}  // namespace

void PortSettings::SplitSettings(const QString& text, CommProps& props)
{
    if (text.isEmpty())
        return;
    // Fixed positions from the right: ",p,d,s" or ",p,d,s.s"; the speed takes the rest.
    const qsizetype len = text.size();
    const qsizetype d = text.contains(QLatin1Char('.')) ? 2 : 0;
    const qsizetype speedLen = len - d - 6;
    if (speedLen < 1)
        throw RunTimeError(kInvalidCall, QStringLiteral("Invalid procedure call or argument"));
    props.Speed = text.left(speedLen);
    props.Parity = text.mid(len - d - 5, 1);
    const QChar bits = text.at(len - d - 3);
    if (!bits.isDigit() || bits.digitValue() < 0)
        throw RunTimeError(kTypeMismatch, QStringLiteral("Type mismatch"));
    props.DataBits = qint16(bits.digitValue());
    props.StopBits = d == 2 ? text.right(3) : text.right(1);
}

bool PortSettings::ReadCommProps(CommProps& props, bool fromFile)
{
    SettingsFile& file = m_st.settings();
    auto read = [&](const char* key) { return file.ReadSetting(kStem, kSection, QLatin1String(key)); };
    try {
        if (fromFile) {
            SplitSettings(read("Settings"), props);
            // Like an empty Settings key, an empty CommPort means nothing was saved yet: the
            // record keeps its port, so a first start without NELK.ini opens the default one.
            const QString commPort = read("CommPort");
            if (!commPort.isEmpty())
                props.Port = toInt16(commPort);
            props.Handshaking = toInt16OrZero(read("Handshaking"));
        } else {
            SerialControl& port = m_st.serial();
            SplitSettings(port.settings(), props);
            props.Port = port.commPort();
            props.Handshaking = qint16(port.handshaking());
        }
        // The modem fields always come from the file: the port knows nothing of them.
        props.Dialling = read("Dialling");
        props.CountTryOut = toInt16OrZero(read("CountTryOut"));
        props.CountInDial = toInt16OrZero(read("CountInDial"));
        props.CarrierDetectTimeout = toInt16OrZero(read("CarrierDetectTimeout"));
        props.SpeakerVolLevel = toInt16OrZero(read("SpeakerVolLevel"));
        return true;
    } catch (const RunTimeError& e) {
        report(QStringLiteral("Ошибка чтения свойств связи: (%1) %2"), e.number(), e.description());
    } catch (const std::exception& e) {
        report(QStringLiteral("Ошибка чтения свойств связи: (%1) %2"), 0, QString::fromLocal8Bit(e.what()));
    }
    return false;
}

bool PortSettings::ChangePort(const CommProps& props, int& errNumber, QString& errDescription)
{
    SerialControl& port = m_st.serial();
    const qint16 oldPort = port.commPort();
    const bool wasOpen = port.portOpen();
    if (props.Port == oldPort)
        return true;
    try {
        if (port.portOpen())
            port.setPortOpen(false);
        port.setCommPort(props.Port);
        port.setPortOpen(true);
    } catch (const RunTimeError& e) {
        errNumber = e.number();
        errDescription = e.description();
        try {
            if (port.portOpen())
                port.setPortOpen(false);
            port.setCommPort(oldPort);
        } catch (...) {
            // Putting the old port back after a failure that was reported; what is left stays as it is.
        }
        return false;
    }
    try {
        if (!wasOpen)
            port.setPortOpen(false);
    } catch (const RunTimeError& e) {
        errNumber = e.number();
        errDescription = e.description();
        return false;
    }
    m_st.CurrentCommProps.Port = port.commPort();
    return true;
}

bool PortSettings::ApplyCommProps(const CommProps& props)
{
    LinkState& link = m_st.link;
    // Re-entered from a message box of the apply under way: that apply still owns the port.
    // The flag stays set for it; every path below clears it.
    if (link.ApplyingSettings)
        return true;
    link.ApplyingSettings = true;
    SerialControl& port = m_st.serial();
    try {
        const bool wasOpen = port.portOpen();
        if (wasOpen)
            port.setPortOpen(false);
        int number = 0;
        QString description;
        if (!ChangePort(props, number, description))
            throw RunTimeError(number, description);
        port.setSettings(QStringLiteral("%1,%2,%3,%4")
                             .arg(props.Speed, props.Parity.toLower())
                             .arg(props.DataBits)
                             .arg(props.StopBits));
        port.setHandshaking(props.Handshaking);
        // An event for every received byte, and one when the output buffer empties.
        port.setRThreshold(1);
        port.setSThreshold(1);
        port.setPortOpen(true);
        port.output("ATL" + QByteArray::number(props.SpeakerVolLevel) + '\r');
        port.output("ATS0=" + QByteArray::number(props.CountInDial) + '\r');
        // The answering side echoes what the caller types: a caller's "+++" between pauses would
        // come back from this side, take its own modem out of data mode, and the modem's echo
        // and replies would then feed the line reader as the caller's lines, round and round.
        // Nothing here escapes to the modem in a call (a hang-up drops DTR), so no escape.
        port.output(QByteArrayLiteral("ATS2=128\r"));
        port.setPortOpen(false);
        if (wasOpen)
            port.setPortOpen(true);
        m_st.portEvents().SetTrayIcon(0);
    } catch (const RunTimeError& e) {
        reportApplyFailure(e.number(), e.description());
        link.ApplyingSettings = false;
        return false;
    } catch (const std::exception& e) {
        reportApplyFailure(0, QString::fromLocal8Bit(e.what()));
        link.ApplyingSettings = false;
        return false;
    }
    link.ApplyingSettings = false;
    return true;
}

void PortSettings::report(const QString& form, int number, const QString& description)
{
    try {
        m_st.reporter().OptionalMsgBox(form.arg(number).arg(description), QString(), StatusTypes::Error, qint16(number),
                                       description);
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

void PortSettings::reportApplyFailure(int number, const QString& description)
{
    try {
        ReadCommProps(m_st.CurrentCommProps, false);
        QString message;
        switch (number) {
        case Err::InvalidPortNumber:
            message = QStringLiteral("Ошибка изменения номера порта: неверный номер порта: ") + description;
            break;
        case Err::PortAlreadyOpen:
            message = QStringLiteral("Ошибка изменения номера порта: порт занят");
            break;
        case Err::InvalidSettings:
            message =
                QStringLiteral(
                    "Ошибка установки свойств порта: неверные утановки одного или более комуникационных параметров: ")
                + description;
            break;
        default:
            message = QStringLiteral("Ошибка установки свойств порта: (%1) %2").arg(number).arg(description);
            break;
        }
        m_st.reporter().OptionalMsgBox(message, QString(), StatusTypes::Error, qint16(number), description);
        // The tray says what the failure left: a port closed by it shows as disabled.
        m_st.portEvents().SetTrayIcon(0);
    } catch (...) {
        // Only the icon; the failure was reported above.
    }
}

bool PortSettings::SaveCommProps(const CommProps& props)
{
    SettingsFile& file = m_st.settings();
    SerialControl& port = m_st.serial();
    auto write = [&](const char* key, const QString& value) {
        file.WriteSetting(kStem, kSection, QLatin1String(key), value);
    };
    try {
        // The port's own settings, so that what it refused never reaches the file.
        write("Settings", port.settings());
        write("CommPort", QString::number(port.commPort()));
        write("Handshaking", QString::number(port.handshaking()));
        write("Dialling", props.Dialling);
        write("CountTryOut", QString::number(props.CountTryOut));
        write("CountInDial", QString::number(props.CountInDial));
        write("CarrierDetectTimeout", QString::number(props.CarrierDetectTimeout));
        write("SpeakerVolLevel", QString::number(props.SpeakerVolLevel));
        return true;
    } catch (const RunTimeError& e) {
        report(QStringLiteral("Ошибка записи свойств связи: (%1) %2"), e.number(), e.description());
    } catch (const std::exception& e) {
        report(QStringLiteral("Ошибка записи свойств связи: (%1) %2"), 0, QString::fromLocal8Bit(e.what()));
    }
    return false;
}

}  // namespace nelk
