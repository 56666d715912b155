#include "store/clsLog.h"

#include "link/Station.h"

namespace nelk {

// Placeholder until the log lands.
clsLog::clsLog(Station& station, QObject* parent) : QObject(parent), m_st(station) {}
QString clsLog::FileName() const { return m_st.programFolder() + QStringLiteral("/comm.log"); }
void clsLog::setFileName(const QString& path) { m_fileName = path; }
qint16 clsLog::WhiteSpaceChr() const { return m_whiteSpaceChr == 0 ? 9 : m_whiteSpaceChr; }
void clsLog::setWhiteSpaceChr(qint32 code) { if (code >= 0 && code <= 255) m_whiteSpaceChr = qint16(code); }
bool clsLog::WriteString(const QVariantList&) { return false; }
bool clsLog::Clear() { return false; }

}  // namespace nelk
