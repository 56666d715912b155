#include "platform/CodePage.h"

#include <QStringDecoder>

namespace nelk {

namespace {

// Windows-1251, bytes 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F.
constexpr char16_t kHigh1251[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

char to1251(char16_t c)
{
    if (c < 0x80)
        return char(c);
    if (c >= 0x0410 && c <= 0x044F)
        return char(0xC0 + (c - 0x0410));
    // Finds the byte from the position: U+0451 stands at index 56 and gives 0xB8. U+FFFD only
    // fills the unassigned byte 0x98, so it is not matched and becomes "?".
    for (int i = 0; i < 64; ++i)
        if (kHigh1251[i] == c && c != 0xFFFD)
            return char(0x80 + i);
    return '?';
}

}  // namespace

CodePage::CodePage(const QString& name) : m_name(name.trimmed().toLower())
{
    if (m_name == QLatin1String("utf-8") || m_name == QLatin1String("utf8"))
        m_kind = Kind::Utf8;
    else if (m_name == QLatin1String("iso-8859-1") || m_name == QLatin1String("latin1"))
        m_kind = Kind::Latin1;
    else {
        // An empty or unknown name lands here too, and name() then reports the page really in use.
        m_kind = Kind::Cp1251;
        m_name = QStringLiteral("windows-1251");
    }
}

QString CodePage::decode1251(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (char b : bytes) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // pass as ASCII.
        const auto u = static_cast<unsigned char>(b);
        if (u < 0x80)
            out.append(QChar(u));
        else if (u >= 0xC0)
            out.append(QChar(char16_t(0x0410 + (u - 0xC0))));
        else
            out.append(QChar(kHigh1251[u - 0x80]));
    }
    return out;
}

QByteArray CodePage::encode1251(const QString& text)
{
    QByteArray out;
    out.reserve(text.size());
    // Works on UTF-16 units, so a character outside the basic plane yields two "?".
    for (QChar c : text)
        out.append(to1251(c.unicode()));
    return out;
}

QByteArray CodePage::encode(const QString& text) const
{
    switch (m_kind) {
    case Kind::Utf8:
        return text.toUtf8();
    case Kind::Latin1: {
        QByteArray out;
        out.reserve(text.size());
        for (QChar c : text)
            out.append(c.unicode() < 256 ? char(c.unicode()) : '?');
        return out;
    }
    case Kind::Cp1251:
        break;
    }
    return encode1251(text);
}

QString CodePage::decode(const QByteArray& bytes) const
{
    switch (m_kind) {
    case Kind::Utf8:
        return QString::fromUtf8(bytes);
    case Kind::Latin1:
        return QString::fromLatin1(bytes);
    case Kind::Cp1251:
        break;
    }
    return decode1251(bytes);
}

QString CodePage::decodeFile(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end of the data an error instead of input to be
    // continued.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Storing into a QString is what runs the conversion, so hasError means something only after
    // this line.
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return decode1251(bytes);
}

}  // namespace nelk
