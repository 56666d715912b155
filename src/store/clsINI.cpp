#include "store/clsINI.h"

#include "link/Station.h"

namespace nelk {

// Placeholder until the store lands.
clsINI::clsINI(Station& station, QObject* parent) : QObject(parent), m_st(station) {}
void clsINI::setFileName(const QString& path) { m_fileName = path; m_sections.clear(); }
qint32 clsINI::SectionsCount() const { return qint32(m_sections.size()); }
QString clsINI::SectionName(qint32) const { return {}; }
bool clsINI::SectionExists(const QString&) const { return false; }
bool clsINI::AddSection(const QString&) { return false; }
bool clsINI::RemoveSection(const QString&) { return false; }
qint32 clsINI::ValuesCount(const QString&) const { return -1; }
QString clsINI::ValueName(const QString&, qint32) const { return {}; }
bool clsINI::ValueExists(const QString&, const QString&) const { return false; }
QString clsINI::Value(const QString&, const QString&) const { return {}; }
void clsINI::setValue(const QString&, const QString&, const QString&) {}
bool clsINI::AddValue(const QString&, const QString&, const QString&) { return false; }
bool clsINI::RemoveValue(const QString&, const QString&) { return false; }
bool clsINI::UpdateFile() { return false; }

}  // namespace nelk
