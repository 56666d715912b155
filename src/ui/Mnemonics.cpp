#include "ui/Mnemonics.h"

#include <QHash>

namespace nelk {

QString withMnemonic(const QString& caption)
{
    // One letter each, none twice in a window (the Terminal's and the Users window's buttons).
    static const QHash<QString, QString> marked{
        {QStringLiteral("Звонить"), QStringLiteral("&Звонить")},
        {QStringLiteral("Отключить"), QStringLiteral("Отклю&чить")},
        {QStringLiteral("Обмен"), QStringLiteral("&Обмен")},
        {QStringLiteral("Отправить файл"), QStringLiteral("Отправить &файл")},
        {QStringLiteral("Получить файл"), QStringLiteral("Получить фай&л")},
        {QStringLiteral("CallBack"), QStringLiteral("&CallBack")},
        {QStringLiteral("Закрыть"), QStringLiteral("Закр&ыть")},
        {QStringLiteral("Автообмен"), QStringLiteral("&Автообмен")},
        {QStringLiteral("Отправить"), QStringLiteral("Отп&равить")},
        {QStringLiteral("Получить"), QStringLiteral("Пол&учить")},
        {QStringLiteral("Сохранить"), QStringLiteral("Со&хранить")},
        {QStringLiteral("Отменить"), QStringLiteral("Отм&енить")},
    };
    return marked.value(caption, caption);
}

QString plainCaption(const QString& text)
{
    QString plain;
    plain.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        plain += text[i];
    }
    return plain;
}

}  // namespace nelk
