#include "link/Station.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

const char* const kUsage =
    "Использование: nelk [-Embedding | /INSTALL]\n"
    "  без параметров  обычный запуск\n"
    "  -Embedding      запуск службой автоматизации\n"
    "  /INSTALL        установка\n";

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString line = args.join(QLatin1Char(' ')).trimmed();
    if (!line.isEmpty() && line.compare(QLatin1String("-Embedding"), Qt::CaseInsensitive) != 0
        && line.compare(QLatin1String("/INSTALL"), Qt::CaseInsensitive) != 0) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    nelk::Station station(nelk::Station::defaultProgramFolder());
    QTextStream(stdout) << "NELK: program folder " << station.programFolder() << Qt::endl;
    return 0;
}
