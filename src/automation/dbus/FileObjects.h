/*
 * Declares the bus objects for the log file and for INI stores made by clients. What a client sees
 * is the Q_PROPERTY entries and the public slots; the getters and setters are outside the slots
 * section and so are reachable only as properties. Slot and property names are the member names on
 * the bus, so renaming one breaks its clients.
 */
#pragma once

#include "automation/dbus/ExportedObject.h"

#include <QVariantList>

#include <memory>

namespace nelk {

// Declaring the names is enough here, as the classes below hold only a reference or a unique_ptr
// to them.
class clsINI;
class clsLog;

// org.nelk.clsLog at /RodiZudedi/LogFile: whatever log RodiZudedi.LogFile is now.
class LogFileObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.clsLog")
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
    Q_PROPERTY(QString FileName READ FileName WRITE setFileName)
    Q_PROPERTY(qint16 WhiteSpaceChr READ WhiteSpaceChr WRITE setWhiteSpaceChr)

public:
    explicit LogFileObject(DBusExport& exporter) : ExportedObject(exporter) {}

    bool Enabled();
    void setEnabled(bool on);
    QString FileName();
    void setFileName(const QString& path);
    qint16 WhiteSpaceChr();
    void setWhiteSpaceChr(qint16 code);

public Q_SLOTS:
    // Takes one argument on the bus, an array of variants, so a single value has to be sent as a
    // list too.
    bool WriteString(const QVariantList& OtherArgs);
    bool Clear();

private:
    clsLog& log() const;
};

// org.nelk.clsINI: an INI store a client made with RodiZudedi.CreateINI; Release frees it,
// and so does its client leaving the bus.
class IniObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.clsINI")
    Q_PROPERTY(QString FileName READ FileName WRITE setFileName)

public:
    explicit IniObject(DBusExport& exporter);
    ~IniObject() override;

    QString FileName();
    void setFileName(const QString& path);

public Q_SLOTS:
    qint32 SectionsCount();
    QString SectionName(qint32 Index);
    bool SectionExists(const QString& Section);
    bool AddSection(const QString& Section);
    bool RemoveSection(const QString& Section);
    qint32 ValuesCount(const QString& Section);
    QString ValueName(const QString& Section, qint32 Index);
    bool ValueExists(const QString& Section, const QString& ValueName);
    QString Value(const QString& Section, const QString& ValueName);
    void SetValue(const QString& Section, const QString& ValueName, const QString& Text);
    bool AddValue(const QString& Section, const QString& ValueName, const QString& lValue);
    bool RemoveValue(const QString& Section, const QString& ValueName);
    bool UpdateFile();
    // Takes the path off the bus during the call, so a client must not use the path afterwards.
    void Release();

private:
    // Freed with this object, whether that follows from Release, the client's departure or the end
    // of the exporter.
    std::unique_ptr<clsINI> m_ini;
};

}  // namespace nelk
