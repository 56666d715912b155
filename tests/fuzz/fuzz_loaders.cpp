// The USERS.ini and TASKS.ini loaders on any file: loading never fails the program, and what
// was loaded is saved and loads again the same. The first byte chooses the file. Folders are
// kept below the run's own folder (loading creates them).
#include "FuzzStation.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

using namespace nelk;
using namespace nelk::fuzz;

namespace {

void put(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail("cannot write the input file");
    f.write(bytes);
}

QStringList users(UserData& data)
{
    QStringList out;
    for (const auto& u : data.Users()->list())
        out << QString::number(u->ID()) + QLatin1Char('|') + u->UserName() + QLatin1Char('|') + u->UserPassword();
    return out;
}

// One per instant: a file that names an instant twice loads its first section twice, and the
// list is saved with one task per instant.
QStringList tasks(Tasks& list)
{
    QStringList out;
    QSet<QDateTime> seen;
    for (qint32 i = 1; i <= list.Count(); ++i) {
        const auto t = list.shared(i);
        if (seen.contains(t->Instant()))
            continue;
        seen.insert(t->Instant());
        out << t->Instant().toString(Qt::ISODate) + QLatin1Char('|') + QString::number(t->TaskTypeValue())
                   + QLatin1Char('|') + t->Parameter();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzStation();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    FuzzStation& fs = fuzzStation();
    Station& st = *fs.station;
    fs.dialogs->shown.clear();
    QByteArray bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    // Loading makes every user's folders: no separator may lead them out of the run's folder.
    bytes.replace('/', '_').replace('\\', '_');
    if (data[0] & 1) {
        UserData& data = st.userData();
        put(data.usersFile(), bytes);
        data.LoadUsers();
        const QStringList loaded = users(data);
        if (data.SaveUsers()) {
            data.LoadUsers();
            require(users(data) == loaded, "saved users load back otherwise", bytes);
        }
    } else {
        Tasks& list = st.sheduler().tasks();
        put(fs.path(QStringLiteral("TASKS.ini")), bytes);
        list.Load();
        const QStringList loaded = tasks(list);
        if (list.Save()) {
            list.Load();
            require(tasks(list) == loaded, "saved tasks load back otherwise", bytes);
        }
    }
    return 0;
}
