#pragma once

#include <QByteArray>
#include <QString>

namespace nelk {

// The single-byte code page of text on the link: Windows-1251 unless [Link] CodePage names
// another ("windows-1251", "iso-8859-1" or "utf-8"), so that Cyrillic interoperates with
// peers on the original platform. One character travels as one byte; a character the code
// page lacks goes out as "?".
class CodePage {
public:
    explicit CodePage(const QString& name = QStringLiteral("windows-1251"));

    QString name() const { return m_name; }
    QByteArray encode(const QString& text) const;
    QString decode(const QByteArray& bytes) const;

    // Files (INI files, the log) are written in UTF-8; a file that is not valid UTF-8 was
    // written on the original platform and is read as Windows-1251.
    static QString decodeFile(const QByteArray& bytes);
    static QByteArray encodeFile(const QString& text) { return text.toUtf8(); }
    static QString decode1251(const QByteArray& bytes);
    static QByteArray encode1251(const QString& text);

private:
    enum class Kind { Cp1251, Latin1, Utf8 };
    QString m_name;
    Kind m_kind = Kind::Cp1251;
};

}  // namespace nelk
