#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace nelk {

// Dates as the automation side knows them: days since 30.12.1899 with the time of day as the
// fraction. Before that day the whole part counts back while the fraction still counts the
// time forward (-1.25 is 29.12.1899 06:00), as automation clients expect.
double toOleDate(const QDateTime& when);
QDateTime fromOleDate(double days);

// The one general date form of the program: "dd.MM.yyyy HH:mm:ss", the date alone at midnight.
QString generalDateText(const QDateTime& when);
// Reads the general form back; also "dd.MM.yyyy HH:mm" and single-digit day, month and hour.
// nullopt for anything that is not a date.
std::optional<QDateTime> parseGeneralDate(const QString& text);

}  // namespace nelk
