#include "automation/dbus/FileObjects.h"

#include "automation/RodiZudedi.h"
#include "automation/dbus/DBusExport.h"
#include "link/Station.h"
#include "store/clsINI.h"
#include "store/clsLog.h"

namespace nelk {

clsLog& LogFileObject::log() const
{
    // Looked up each time and not stored, so a log that was replaced in RodiZudedi is used from
    // the next call on.
    return station().rodi().LogFile();
}

bool LogFileObject::Enabled()
{
    return guard<bool>([&] { return log().Enabled(); });
}

void LogFileObject::setEnabled(bool on)
{
    // Reached as a property write, where a failure is reported through the station and not sent
    // back to the client.
    guard([&] { log().setEnabled(on); });
}

QString LogFileObject::FileName()
{
    return guard<QString>([&] { return log().FileName(); });
}

void LogFileObject::setFileName(const QString& path)
{
    guard([&] { log().setFileName(path); });
}

qint16 LogFileObject::WhiteSpaceChr()
{
    return guard<qint16>([&] { return log().WhiteSpaceChr(); });
}

void LogFileObject::setWhiteSpaceChr(qint16 code)
{
    guard([&] { log().setWhiteSpaceChr(code); });
}

bool LogFileObject::WriteString(const QVariantList& OtherArgs)
{
    return guard<bool>([&] {
        QVariantList values;
        // Unwrapping happens inside guard() because it throws on unsuitable values. All values are
        // converted before the log is called, so one bad argument means nothing is written.
        for (const QVariant& v : OtherArgs)
            values.append(fromDBusVariant(QDBusVariant(v)));
        return log().WriteString(values);
    });
}

bool LogFileObject::Clear()
{
    return guard<bool>([&] { return log().Clear(); });
}

IniObject::IniObject(DBusExport& exporter)
    : ExportedObject(exporter), m_ini(std::make_unique<clsINI>(exporter.station()))
{}

// Defined here because deleting the unique_ptr's target needs the full clsINI type, which the
// header does not have.
IniObject::~IniObject() = default;

QString IniObject::FileName()
{
    return guard<QString>([&] { return m_ini->FileName(); });
}

void IniObject::setFileName(const QString& path)
{
    guard([&] { m_ini->setFileName(path); });
}

qint32 IniObject::SectionsCount()
{
    return guard<qint32>([&] { return m_ini->SectionsCount(); });
}

QString IniObject::SectionName(qint32 Index)
{
    return guard<QString>([&] { return m_ini->SectionName(Index); });
}

bool IniObject::SectionExists(const QString& Section)
{
    return guard<bool>([&] { return m_ini->SectionExists(Section); });
}

bool IniObject::AddSection(const QString& Section)
{
    return guard<bool>([&] { return m_ini->AddSection(Section); });
}

bool IniObject::RemoveSection(const QString& Section)
{
    return guard<bool>([&] { return m_ini->RemoveSection(Section); });
}

qint32 IniObject::ValuesCount(const QString& Section)
{
    // Unlike FileName, this is a slot: when it throws, the client receives the error and not a
    // count of 0.
    return guard<qint32>([&] { return m_ini->ValuesCount(Section); });
}

QString IniObject::ValueName(const QString& Section, qint32 Index)
{
    return guard<QString>([&] { return m_ini->ValueName(Section, Index); });
}

bool IniObject::ValueExists(const QString& Section, const QString& ValueName)
{
    return guard<bool>([&] { return m_ini->ValueExists(Section, ValueName); });
}

QString IniObject::Value(const QString& Section, const QString& ValueName)
{
    return guard<QString>([&] { return m_ini->Value(Section, ValueName); });
}

void IniObject::SetValue(const QString& Section, const QString& ValueName, const QString& Text)
{
    // Member names on the bus follow the slot, so clients call SetValue although the store's
    // method is setValue.
    guard([&] { m_ini->setValue(Section, ValueName, Text); });
}

bool IniObject::AddValue(const QString& Section, const QString& ValueName, const QString& lValue)
{
    return guard<bool>([&] { return m_ini->AddValue(Section, ValueName, lValue); });
}

bool IniObject::RemoveValue(const QString& Section, const QString& ValueName)
{
    return guard<bool>([&] { return m_ini->RemoveValue(Section, ValueName); });
}

bool IniObject::UpdateFile()
{
    return guard<bool>([&] { return m_ini->UpdateFile(); });
}

void IniObject::Release()
{
    // The exporter only schedules the deletion, so this object is still valid while the slot
    // returns.
    m_export.release(this);
}

}  // namespace nelk
