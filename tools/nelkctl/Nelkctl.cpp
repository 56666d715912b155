#include "Nelkctl.h"

#include "LogStats.h"

#include "automation/OleDate.h"
#include "automation/dbus/DBusExport.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <optional>

namespace nelk {

namespace {

const QString kRoot = QStringLiteral("/RodiZudedi");
const QString kRodi = QStringLiteral("org.nelk.RodiZudedi");
const QString kStation = QStringLiteral("/RodiZudedi/Station");
const QString kUsers = QStringLiteral("/RodiZudedi/UserData/Users");
const QString kTasks = QStringLiteral("/RodiZudedi/Sheduler/Tasks");
// 24 hours, 86,400,000 ms, which fits an int. It is for the calls that answer only after dialling
// or a whole file transfer, where an ordinary timeout would give up too early.
constexpr int kLongCallMs = 24 * 3600 * 1000;

// The position in the list is the type number on the bus: add-task sends the index, "shell" being
// 2, and tasks translates it back. Reordering would change what is sent.
const QStringList kTaskTypes{QStringLiteral("ring"),   QStringLiteral("callback"), QStringLiteral("shell"),
                             QStringLiteral("enable"), QStringLiteral("disable"),  QStringLiteral("message")};
// Indexed by a task's Status property, so the order counts here too.
const QStringList kRunTypes{QStringLiteral("wait"), QStringLiteral("running"), QStringLiteral("error")};

// A well-formed bus name: a unique one (":1.42") or two or more elements of [A-Za-z0-9_-],
// none starting with a digit, at most 255 characters.
bool isBusName(const QString& name)
{
    static const QRegularExpression unique(QStringLiteral("^:[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)+$"));
    static const QRegularExpression wellKnown(
        QStringLiteral("^[A-Za-z_-][A-Za-z0-9_-]*(\\.[A-Za-z_-][A-Za-z0-9_-]*)+$"));
    return name.size() <= 255 && (unique.match(name).hasMatch() || wellKnown.match(name).hasMatch());
}

QString yesNo(const QVariant& v)
{
    return v.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
}

// Gives an empty string when the value holds no object path. Callers compare the result with "/",
// the path that here stands for no object.
QString pathOf(const QVariant& v)
{
    return v.value<QDBusObjectPath>().path();
}

// Rows of text in columns as wide as their widest cell.
void printTable(QTextStream& out, const QList<QStringList>& rows)
{
    QList<qsizetype> widths;
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size(); ++i) {
            // Rows may differ in length, so the width list grows as longer rows turn up.
            if (widths.size() <= i)
                widths.append(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    for (const QStringList& row : rows) {
        QString line;
        // Each cell but the last is padded to its column's width plus two, so a column holding "N"
        // and "10" takes 4 characters. The last cell is not padded, and the loop below removes the
        // spaces left when trailing cells are empty.
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        out << line << Qt::endl;
    }
}

}  // namespace

Nelkctl::Nelkctl(QTextStream& out, QTextStream& err) : m_out(out), m_err(err) {}

QString Nelkctl::usage()
{
    return QStringLiteral("Usage: nelkctl [--system] [--service NAME] COMMAND [ARGUMENTS]\n"
                          "Drives a running NELK over its automation interface on the session bus (--system: the\n"
                          "system service's bus).\n"
                          "\n"
                          "Commands:\n"
                          "  status                      link mode, port, carrier, current user, transfer\n"
                          "  events                      print every status event as comm.log does, until Ctrl+C\n"
                          "  watch                       follow the call in progress (or the next one) until it\n"
                          "                              ends: each file with its bytes, rate and time left, then\n"
                          "                              what it moved\n"
                          "  stats [--since DATE] [--json] [--log FILE]\n"
                          "                              per user: calls, files and bytes each way, files that\n"
                          "                              failed, from comm.log and its rotated copies (DATE as for\n"
                          "                              add-task, or yyyy-MM-dd; FILE: the log of the running NELK,\n"
                          "                              else of $NELK_HOME)\n"
                          "  call USER [--send] [--receive]\n"
                          "                              call USER, fetch and/or deliver files (both when neither\n"
                          "                              is given), then hang up\n"
                          "  hangup                      end the call in progress\n"
                          "  enable | disable            open or close the serial port\n"
                          "  users                       the user list (never a password)\n"
                          "  tasks                       the scheduled tasks, each named by its time\n"
                          "  add-task WHEN TYPE PARAMETER [DESCRIPTION]\n"
                          "                              WHEN: now, +MINUTES, \"dd.MM.yyyy HH:mm[:ss]\" or\n"
                          "                              yyyy-MM-ddTHH:mm[:ss]; TYPE: ring, callback, shell,\n"
                          "                              enable, disable, message (or 0 to 5)\n"
                          "  remove-task WHEN            remove the task of that time (as \"nelkctl tasks\" shows it)\n"
                          "  quit                        end NELK\n"
                          "\n"
                          "Options:\n"
                          "  --service NAME              the bus name of NELK (default: $NELK_DBUS_SERVICE,\n"
                          "                              else org.nelk.NELK)\n"
                          "  --system                    NELK on the system bus, as the system service nelk@nelk\n"
                          "                              runs (root and the group nelk may drive it); also\n"
                          "                              $NELK_DBUS_BUS=system\n"
                          "  --json                      status, users, tasks and stats as JSON\n"
                          "  -h, --help                  this text\n"
                          "  --version                   the version\n"
                          "\n"
                          "Exit codes: 0 done, 1 NELK refused or could not be reached, 2 wrong command line.\n");
}

int Nelkctl::run(QStringList arguments)
{
    m_service = DBusExport::serviceName();
    bool system = DBusExport::onSystemBus();
    QStringList words;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            m_out << usage();
            return Ok;
        }
        if (a == QLatin1String("--version")) {
            m_out << "nelkctl " << NELK_VERSION_TEXT << Qt::endl;
            return Ok;
        }
        if (a == QLatin1String("--system")) {
            system = true;
            continue;
        }
        if (a == QLatin1String("--json")) {
            m_json = true;
            continue;
        }
        if (a == QLatin1String("--service")) {
            if (i + 1 == arguments.size()) {
                m_err << "nelkctl: --service needs a bus name" << Qt::endl;
                return Usage;
            }
            m_service = arguments[++i];
        } else if (a.startsWith(QLatin1String("--service="))) {
            m_service = a.mid(10);
        } else {
            words.append(a);
        }
    }
    if (words.isEmpty()) {
        m_err << usage();
        return Usage;
    }
    if (!isBusName(m_service)) {
        m_err << "nelkctl: \"" << m_service << "\" is not a bus name (names are like org.nelk.NELK: two or more "
              << "dot-separated elements of letters, digits, _ and -, none starting with a digit)" << Qt::endl;
        return Usage;
    }
    const QString command = words.takeFirst();
    static const QStringList noArguments{QStringLiteral("status"), QStringLiteral("events"),  QStringLiteral("hangup"),
                                         QStringLiteral("enable"), QStringLiteral("disable"), QStringLiteral("users"),
                                         QStringLiteral("tasks"),  QStringLiteral("quit"),    QStringLiteral("watch")};
    static const QStringList withArguments{QStringLiteral("call"), QStringLiteral("add-task"),
                                           QStringLiteral("remove-task"), QStringLiteral("stats")};
    if (!noArguments.contains(command) && !withArguments.contains(command)) {
        m_err << "nelkctl: unknown command \"" << command << "\"; see nelkctl --help" << Qt::endl;
        return Usage;
    }
    if (noArguments.contains(command) && !words.isEmpty()) {
        m_err << "nelkctl: " << command << " takes no arguments" << Qt::endl;
        return Usage;
    }

    // The log is a file: read without the bus when it is named.
    if (command == QLatin1String("stats") && words.contains(QLatin1String("--log"))) {
        try {
            return stats(words);
        } catch (const Failure& f) {
            m_err << "nelkctl: " << f.text << Qt::endl;
            return Failed;
        }
    }
    QString why;
    if (system) {
        m_bus = QDBusConnection::systemBus();
        if (!m_bus.isConnected()) {
            m_err << "nelkctl: no system bus to reach NELK on" << Qt::endl;
            return Failed;
        }
    } else {
        if (!DBusExport::sessionBusAllowed(&why)) {
            m_err << "nelkctl: " << why << Qt::endl;
            return Failed;
        }
        m_bus = QDBusConnection::sessionBus();
        if (!m_bus.isConnected()) {
            m_err << "nelkctl: no session bus to reach NELK on" << Qt::endl;
            return Failed;
        }
    }
    try {
        if (command == QLatin1String("status"))
            return status();
        if (command == QLatin1String("events"))
            return events();
        if (command == QLatin1String("call"))
            return call(words);
        if (command == QLatin1String("users"))
            return users();
        if (command == QLatin1String("tasks"))
            return tasks();
        if (command == QLatin1String("add-task"))
            return addTask(words);
        if (command == QLatin1String("remove-task"))
            return removeTask(words);
        if (command == QLatin1String("watch"))
            return watch();
        if (command == QLatin1String("stats"))
            return stats(words);
        if (command == QLatin1String("hangup")) {
            invoke(kRoot, kRodi, QStringLiteral("StopPort"));
            m_out << "hung up" << Qt::endl;
        } else if (command == QLatin1String("enable") || command == QLatin1String("disable")) {
            const bool on = command == QLatin1String("enable");
            set(kRoot, kRodi, QStringLiteral("Enabled"), on);
            if (get(kRoot, kRodi, QStringLiteral("Enabled")).toBool() != on)
                throw Failure{on ? QStringLiteral("the port could not be opened: %1")
                                       .arg(get(kRoot, kRodi, QStringLiteral("LastErrMsg")).toString())
                                 : QStringLiteral("the port could not be closed")};
            m_out << "port " << (on ? "open" : "closed") << Qt::endl;
        } else if (command == QLatin1String("quit")) {
            invoke(kRoot, kRodi, QStringLiteral("Terminate"));
            m_out << "NELK is ending" << Qt::endl;
        }
        return Ok;
    } catch (const Failure& f) {
        m_err << "nelkctl: " << f.text << Qt::endl;
        return Failed;
    }
}

// Puts the bus error names that a user is likely to meet into plain words, and leaves the rest as
// message and name.
QString Nelkctl::describe(const QDBusMessage& error) const
{
    const QString name = error.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return QStringLiteral("NELK is not running on the session bus (no program owns %1) and cannot be started")
            .arg(m_service);
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply")
        || name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return QStringLiteral("NELK (%1) did not answer").arg(m_service);
    if (name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")
        || name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
        return QStringLiteral("%1 is not a NELK that nelkctl knows: %2").arg(m_service, error.errorMessage());
    // The prefix is 16 characters long, so mid(16) leaves what follows the E: "org.nelk.Error.E5"
    // gives "5".
    if (name.startsWith(QLatin1String("org.nelk.Error.E")))
        return QStringLiteral("NELK refused: %1 (error %2)").arg(error.errorMessage(), name.mid(16));
    return QStringLiteral("%1 (%2)").arg(error.errorMessage(), name);
}

// The single way to call a method on NELK. It blocks until the reply or the timeout, and throws on
// any message that is not a reply, so callers need no error check of their own and can use the
// result directly.
QDBusMessage Nelkctl::invoke(const QString& path, const QString& interface, const QString& member,
                             const QVariantList& args, int timeoutMs)
{
    QDBusMessage m = QDBusMessage::createMethodCall(m_service, path, interface, member);
    m.setArguments(args);
    const QDBusMessage reply = m_bus.call(m, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw Failure{describe(reply)};
    return reply;
}

// Takes the first argument of the reply. If there is none, the result is an invalid QVariant that
// reads as false, 0 or empty text, so callers treat it like a refusal.
QVariant Nelkctl::value(const QString& path, const QString& interface, const QString& member, const QVariantList& args,
                        int timeoutMs)
{
    return invoke(path, interface, member, args, timeoutMs).arguments().value(0);
}

// Properties.Get returns its value wrapped in a D-Bus variant, which is unwrapped here so that
// callers can convert it directly.
QVariant Nelkctl::get(const QString& path, const QString& interface, const QString& property)
{
    return value(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {interface, property})
        .value<QDBusVariant>()
        .variant();
}

// The standard Set method takes a variant, so the plain value has to be wrapped in QDBusVariant;
// passed bare it would go out under its own type and not match the signature.
void Nelkctl::set(const QString& path, const QString& interface, const QString& property, const QVariant& v)
{
    invoke(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
           {interface, property, QVariant::fromValue(QDBusVariant(v))});
}

void Nelkctl::printJson(const QJsonValue& value)
{
    const QJsonDocument document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    m_out << QString::fromUtf8(document.toJson(QJsonDocument::Indented));
    m_out.flush();
}

int Nelkctl::status()
{
    const QString station = QStringLiteral("org.nelk.Station");
    static const QStringList modes{QStringLiteral("wait"), QStringLiteral("server"), QStringLiteral("client")};
    const int mode = get(kStation, station, QStringLiteral("LinkMode")).toInt();
    const QString user = get(kStation, station, QStringLiteral("CurrentUser")).toString();
    const int direction = get(kStation, station, QStringLiteral("TransferDirection")).toInt();
    if (m_json) {
        QJsonObject out{{QStringLiteral("linkMode"), modes.value(mode, QString::number(mode))},
                        {QStringLiteral("portOpen"), get(kStation, station, QStringLiteral("PortOpen")).toBool()},
                        {QStringLiteral("carrier"), get(kStation, station, QStringLiteral("Carrier")).toBool()},
                        {QStringLiteral("loggedOn"), get(kStation, station, QStringLiteral("LoggedOn")).toBool()},
                        {QStringLiteral("currentUser"), user.isEmpty() ? QJsonValue() : QJsonValue(user)},
                        {QStringLiteral("transfer"), QJsonValue()}};
        if (direction != 0)
            out[QStringLiteral("transfer")] = QJsonObject{
                {QStringLiteral("direction"), direction == 1 ? QStringLiteral("sending") : QStringLiteral("receiving")},
                {QStringLiteral("file"), get(kStation, station, QStringLiteral("TransferFile")).toString()},
                {QStringLiteral("percent"), get(kStation, station, QStringLiteral("TransferPercent")).toInt()}};
        printJson(out);
        return Ok;
    }
    QString transfer = QStringLiteral("none");
    if (direction != 0)
        transfer = QStringLiteral("%1 %2 %3%")
                       .arg(direction == 1 ? QStringLiteral("sending") : QStringLiteral("receiving"),
                            get(kStation, station, QStringLiteral("TransferFile")).toString())
                       .arg(get(kStation, station, QStringLiteral("TransferPercent")).toInt());
    printTable(m_out, {{QStringLiteral("link mode:"), modes.value(mode, QString::number(mode))},
                       {QStringLiteral("port:"), get(kStation, station, QStringLiteral("PortOpen")).toBool()
                                                     ? QStringLiteral("open")
                                                     : QStringLiteral("closed")},
                       {QStringLiteral("carrier:"), yesNo(get(kStation, station, QStringLiteral("Carrier")))},
                       {QStringLiteral("logged on:"), yesNo(get(kStation, station, QStringLiteral("LoggedOn")))},
                       {QStringLiteral("current user:"), user.isEmpty() ? QStringLiteral("(none)") : user},
                       {QStringLiteral("transfer:"), transfer}});
    return Ok;
}

// Called by the bus connection for each StatusChanged signal. The parameter types must stay the
// same as in the SLOT text in events, which is matched only at run time. The time is when this
// process handles the signal, and the line is flushed at once so that a pipe sees it.
void Nelkctl::printEvent(qint16 type, qint16 number, const QString& en, const QString& ru)
{
    m_out << QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd HH:mm:ss")) << '\t' << type << '\t'
          << number << '\t' << en << '\t' << ru << Qt::endl;
}

// Subscribes, then runs the event loop until NELK leaves the bus or the loop is ended otherwise.
int Nelkctl::events()
{
    // Reaching the program first starts it when the bus can, and says so when it cannot.
    get(kRoot, kRodi, QStringLiteral("AppTitle"));
    if (!m_bus.connect(m_service, kRoot, kRodi, QStringLiteral("StatusChanged"), this,
                       SLOT(printEvent(qint16, qint16, QString, QString))))
        throw Failure{QStringLiteral("cannot follow the events of %1: %2").arg(m_service, m_bus.lastError().message())};
    // Without the watcher the loop would go on waiting for signals after NELK had gone.
    QDBusServiceWatcher watcher(m_service, m_bus, QDBusServiceWatcher::WatchForUnregistration);
    int code = Ok;
    // The handler refers to the local variable code. That holds because watcher, the sender, is
    // local too and is destroyed before this method's frame is gone.
    connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, this, [&] {
        m_err << "nelkctl: NELK (" << m_service << ") left the bus" << Qt::endl;
        code = Failed;
        QCoreApplication::exit(Failed);
    });
    // Ready: from here on every event is printed (a caller may wait for this line on stderr).
    m_err << "nelkctl: following the events of " << m_service << Qt::endl;
    QCoreApplication::exec();
    return code;
}

int Nelkctl::call(const QStringList& args)
{
    QString user;
    bool send = false;
    bool receive = false;
    for (const QString& a : args) {
        if (a == QLatin1String("--send"))
            send = true;
        else if (a == QLatin1String("--receive"))
            receive = true;
        else if (user.isEmpty() && !a.startsWith(QLatin1String("--")))
            user = a;
        else {
            m_err << "nelkctl: call USER [--send] [--receive]: unexpected \"" << a << '"' << Qt::endl;
            return Usage;
        }
    }
    if (user.isEmpty()) {
        m_err << "nelkctl: call needs a user name" << Qt::endl;
        return Usage;
    }
    if (!send && !receive)
        send = receive = true;
    const QString userData = QStringLiteral("/RodiZudedi/UserData");
    const QString userPath =
        pathOf(value(kUsers, QStringLiteral("org.nelk.Users"), QStringLiteral("GetUserFromName"), {user}));
    if (userPath == QLatin1String("/"))
        throw Failure{QStringLiteral("NELK has no user \"%1\"").arg(user)};
    if (!value(userData, QStringLiteral("org.nelk.UserData"), QStringLiteral("AssignCurrentUser"),
               {QVariant::fromValue(qint16(0)), user, true})
             .toBool())
        throw Failure{QStringLiteral("%1 could not be made the current user").arg(user)};
    m_out << "calling " << user << Qt::endl;
    if (!value(kRoot, kRodi, QStringLiteral("CheckConnection"), {false, false, false, false}, kLongCallMs).toBool())
        throw Failure{QStringLiteral("the call to %1 did not connect: %2")
                          .arg(user, get(kRoot, kRodi, QStringLiteral("LastErrMsg")).toString())};
    m_out << "connected and logged on" << Qt::endl;
    bool ok = true;
    if (receive) {
        const bool received = value(kRoot, kRodi, QStringLiteral("ReceiveFiles"), {true}, kLongCallMs).toBool();
        m_out << (received ? "received what the server had waiting" : "fetching the files failed") << Qt::endl;
        ok = ok && received;
    }
    if (send) {
        const QDBusMessage outbox =
            invoke(userPath, QStringLiteral("org.nelk.User"), QStringLiteral("FilesToSend"), {true});
        const int count = outbox.arguments().value(0).toInt();
        if (count == 0) {
            m_out << "nothing to send" << Qt::endl;
        } else {
            const bool sent = value(kRoot, kRodi, QStringLiteral("SendFiles"),
                                    {QVariant::fromValue(QDBusVariant(QString())), true}, kLongCallMs)
                                  .toBool();
            m_out << (sent ? QStringLiteral("sent %1 file(s)").arg(count) : QStringLiteral("sending the files failed"))
                  << Qt::endl;
            ok = ok && sent;
        }
    }
    invoke(kRoot, kRodi, QStringLiteral("StopPort"));
    m_out << "hung up" << Qt::endl;
    return ok ? Ok : Failed;
}

int Nelkctl::users()
{
    QList<QStringList> rows{
        {QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("PHONE"), QStringLiteral("FOLDER")}};
    const QDBusArgument list =
        value(kUsers, QStringLiteral("org.nelk.Users"), QStringLiteral("List")).value<QDBusArgument>();
    const QString user = QStringLiteral("org.nelk.User");
    QJsonArray json;
    for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(list)) {
        const QVariant id = get(path.path(), user, QStringLiteral("ID"));
        const QString name = get(path.path(), user, QStringLiteral("UserName")).toString();
        const QString phone = get(path.path(), user, QStringLiteral("Phone")).toString();
        const QString folder = get(path.path(), user, QStringLiteral("UserFolder")).toString();
        rows.append({id.toString(), name, phone, folder});
        json.append(QJsonObject{{QStringLiteral("id"), id.toInt()},
                                {QStringLiteral("name"), name},
                                {QStringLiteral("phone"), phone},
                                {QStringLiteral("folder"), folder}});
    }
    if (m_json)
        printJson(json);
    else
        printTable(m_out, rows);
    return Ok;
}

int Nelkctl::tasks()
{
    // A task is named by its instant: positions change whenever one runs or the list reloads.
    QList<QStringList> rows{{QStringLiteral("WHEN"), QStringLiteral("TYPE"), QStringLiteral("STATUS"),
                             QStringLiteral("TRIES"), QStringLiteral("PARAMETER"), QStringLiteral("DESCRIPTION")}};
    QJsonArray json;
    const QDBusArgument list =
        value(kTasks, QStringLiteral("org.nelk.Tasks"), QStringLiteral("List")).value<QDBusArgument>();
    const QString task = QStringLiteral("org.nelk.Task");
    for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(list)) {
        const int type = get(path.path(), task, QStringLiteral("TaskType")).toInt();
        const int state = get(path.path(), task, QStringLiteral("Status")).toInt();
        const bool done = get(path.path(), task, QStringLiteral("FulFilled")).toBool();
        const QDateTime when = fromOleDate(get(path.path(), task, QStringLiteral("Instant")).toDouble());
        const QString typeName = kTaskTypes.value(type, QString::number(type));
        const QString stateName = done ? QStringLiteral("done") : kRunTypes.value(state, QString::number(state));
        const int tries = get(path.path(), task, QStringLiteral("CountTry")).toInt();
        const QString parameter = get(path.path(), task, QStringLiteral("Parameter")).toString();
        const QString description = get(path.path(), task, QStringLiteral("Description")).toString();
        rows.append({generalDateText(when), typeName, stateName, QString::number(tries), parameter, description});
        json.append(QJsonObject{{QStringLiteral("when"), generalDateText(when)},
                                {QStringLiteral("instant"), when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))},
                                {QStringLiteral("type"), typeName},
                                {QStringLiteral("status"), stateName},
                                {QStringLiteral("tries"), tries},
                                {QStringLiteral("parameter"), parameter},
                                {QStringLiteral("description"), description}});
    }
    if (m_json)
        printJson(json);
    else
        printTable(m_out, rows);
    return Ok;
}

int Nelkctl::addTask(const QStringList& args)
{
    if (args.size() < 3 || args.size() > 4) {
        m_err << "nelkctl: add-task WHEN TYPE PARAMETER [DESCRIPTION]" << Qt::endl;
        return Usage;
    }
    QDateTime when;
    const QString& w = args[0];
    if (w == QLatin1String("now")) {
        when = QDateTime::currentDateTime();
    } else if (w.startsWith(QLatin1Char('+'))) {
        bool ok = false;
        const int minutes = w.mid(1).toInt(&ok);
        if (ok && minutes >= 0)
            when = QDateTime::currentDateTime().addSecs(qint64(minutes) * 60);
    } else if (const auto general = parseGeneralDate(w)) {
        when = *general;
    } else {
        when = QDateTime::fromString(w, Qt::ISODate);
    }
    if (!when.isValid()) {
        m_err << "nelkctl: \"" << w << "\" is not a time (now, +MINUTES, \"dd.MM.yyyy HH:mm[:ss]\" or yyyy-MM-ddTHH:mm)"
              << Qt::endl;
        return Usage;
    }
    when = when.addMSecs(-when.time().msec());
    bool numeric = false;
    int type = args[1].toInt(&numeric);
    if (!numeric)
        type = int(kTaskTypes.indexOf(args[1].toLower()));
    if (type < 0 || type >= kTaskTypes.size()) {
        m_err << "nelkctl: \"" << args[1] << "\" is not a task type (" << kTaskTypes.join(QStringLiteral(", ")) << ")"
              << Qt::endl;
        return Usage;
    }
    // A ring or call-back task that names nobody of the list would be dropped when it runs.
    if ((type == 0 || type == 1)
        && pathOf(value(kUsers, QStringLiteral("org.nelk.Users"), QStringLiteral("GetUserFromName"), {args[2]}))
               == QLatin1String("/"))
        throw Failure{QStringLiteral("NELK has no user \"%1\" to %2").arg(args[2], kTaskTypes[type])};
    const QString description = args.value(3);
    const QString path =
        pathOf(value(kTasks, QStringLiteral("org.nelk.Tasks"), QStringLiteral("Add"),
                     {toOleDate(when), type, QVariant::fromValue(QDBusVariant(args[2])), description, QString()}));
    if (path == QLatin1String("/"))
        throw Failure{QStringLiteral("the task was not added")};
    if (!value(kTasks, QStringLiteral("org.nelk.Tasks"), QStringLiteral("Save")).toBool())
        throw Failure{QStringLiteral("the task was added but the task list could not be saved: %1")
                          .arg(get(kRoot, kRodi, QStringLiteral("LastErrMsg")).toString())};
    m_out << "added: " << generalDateText(when) << ' ' << kTaskTypes[type] << ' ' << args[2] << Qt::endl;
    return Ok;
}

int Nelkctl::removeTask(const QStringList& args)
{
    std::optional<QDateTime> when = args.size() == 1 ? parseGeneralDate(args[0]) : std::nullopt;
    if (!when && args.size() == 1) {
        const QDateTime iso = QDateTime::fromString(args[0], Qt::ISODate);
        if (iso.isValid())
            when = iso;
    }
    if (!when) {
        m_err << "nelkctl: remove-task WHEN, with WHEN a task's time as \"nelkctl tasks\" shows it" << Qt::endl;
        return Usage;
    }
    const QString name = generalDateText(*when);
    const QDBusArgument list =
        value(kTasks, QStringLiteral("org.nelk.Tasks"), QStringLiteral("List")).value<QDBusArgument>();
    int position = 0;
    int found = 0;
    for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(list)) {
        ++position;
        if (generalDateText(
                fromOleDate(get(path.path(), QStringLiteral("org.nelk.Task"), QStringLiteral("Instant")).toDouble()))
            == name) {
            found = position;
            break;
        }
    }
    if (found == 0)
        throw Failure{QStringLiteral("there is no task at %1").arg(name)};
    invoke(kTasks, QStringLiteral("org.nelk.Tasks"), QStringLiteral("Remove"),
           {QVariant::fromValue(QDBusVariant(found))});
    if (!value(kTasks, QStringLiteral("org.nelk.Tasks"), QStringLiteral("Save")).toBool())
        throw Failure{QStringLiteral("the task was removed but the task list could not be saved")};
    m_out << "removed the task of " << name << Qt::endl;
    return Ok;
}

namespace {

QString timeLeft(qint64 seconds)
{
    if (seconds < 0)
        return QStringLiteral("?");
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

void Nelkctl::watchProgress(const QString& session, const QString& file, qint32 direction, qint64 bytes, qint64 size,
                            qint64 bytesPerSecond, double seconds)
{
    Q_UNUSED(seconds);
    if (m_watched.isEmpty())
        m_watched = session;
    const int percent = size > 0 ? int(std::min<qint64>(100, bytes * 100 / size)) : 0;
    const qint64 left =
        bytesPerSecond > 0 ? (std::max<qint64>(0, size - bytes) + bytesPerSecond - 1) / bytesPerSecond : -1;
    m_out << (direction == 1 ? "sending   " : "receiving ") << file << "  " << bytes << '/' << size << " bytes ("
          << percent << "%)  " << bytesPerSecond << " B/s  " << timeLeft(left) << " left" << Qt::endl;
}

// The statistics events of the call are printed as they come, without the call's other events;
// its summary ends the watch.
void Nelkctl::watchEvent(qint16 type, qint16 number, const QString& en, const QString& ru, const QString& session)
{
    Q_UNUSED(ru);
    if (session.isEmpty() || (!m_watched.isEmpty() && session != m_watched))
        return;
    m_watched = session;
    constexpr qint16 kStatistics = 19;
    if (type != kStatistics)
        return;
    m_out << en << Qt::endl;
    if (number == 3)
        QCoreApplication::exit(Ok);
}

int Nelkctl::watch()
{
    const QString station = QStringLiteral("org.nelk.Station");
    // Reaching the program first starts it when the bus can, and says so when it cannot.
    m_watched = get(kStation, station, QStringLiteral("Session")).toString();
    if (!m_bus.connect(m_service, kStation, station, QStringLiteral("Progress"), this,
                       SLOT(watchProgress(QString, QString, qint32, qint64, qint64, qint64, double)))
        || !m_bus.connect(m_service, kRoot, kRodi, QStringLiteral("StatusChangedInSession"), this,
                          SLOT(watchEvent(qint16, qint16, QString, QString, QString))))
        throw Failure{QStringLiteral("cannot follow the calls of %1: %2").arg(m_service, m_bus.lastError().message())};
    QDBusServiceWatcher watcher(m_service, m_bus, QDBusServiceWatcher::WatchForUnregistration);
    int code = Ok;
    connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, this, [&] {
        m_err << "nelkctl: NELK (" << m_service << ") left the bus" << Qt::endl;
        code = Failed;
        QCoreApplication::exit(Failed);
    });
    if (m_watched.isEmpty()) {
        m_err << "nelkctl: no call in progress; waiting for the next one" << Qt::endl;
    } else {
        m_err << "nelkctl: following the call " << m_watched << Qt::endl;
        const qint64 size = get(kStation, station, QStringLiteral("TransferSize")).toLongLong();
        const QString file = get(kStation, station, QStringLiteral("TransferFile")).toString();
        if (size > 0 && !file.isEmpty())
            watchProgress(m_watched, file, get(kStation, station, QStringLiteral("TransferDirection")).toInt(),
                          get(kStation, station, QStringLiteral("TransferBytes")).toLongLong(), size,
                          get(kStation, station, QStringLiteral("TransferRate")).toLongLong(), 0);
    }
    const int exited = QCoreApplication::exec();
    return code != Ok ? code : exited;
}

int Nelkctl::stats(const QStringList& args)
{
    QDateTime since;
    bool json = m_json;
    QString log;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--json")) {
            json = true;
        } else if ((a == QLatin1String("--since") || a == QLatin1String("--log")) && i + 1 < args.size()) {
            const QString value = args[++i];
            if (a == QLatin1String("--log")) {
                log = value;
                continue;
            }
            since = LogStats::parseSince(value);
            if (!since.isValid()) {
                m_err << "nelkctl: \"" << value
                      << "\" is not a date (dd.MM.yyyy [HH:mm[:ss]] or yyyy-MM-dd[THH:mm[:ss]])" << Qt::endl;
                return Usage;
            }
        } else {
            m_err << "nelkctl: stats [--since DATE] [--json] [--log FILE]: unexpected \"" << a << '"' << Qt::endl;
            return Usage;
        }
    }
    if (log.isEmpty()) {
        // The running program's log, wherever a client pointed it; without one, the log of the
        // program folder it would use.
        QDBusMessage m =
            QDBusMessage::createMethodCall(m_service, QStringLiteral("/RodiZudedi/LogFile"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"))
            << QStringLiteral("org.nelk.clsLog") << QStringLiteral("FileName");
        // Reading a log is no reason to start a program.
        m.setAutoStartService(false);
        const QDBusMessage reply = m_bus.isConnected() ? m_bus.call(m, QDBus::Block, 5000) : QDBusMessage();
        if (reply.type() == QDBusMessage::ReplyMessage)
            log = reply.arguments().value(0).value<QDBusVariant>().variant().toString();
        if (log.isEmpty()) {
            QString folder = qEnvironmentVariable("NELK_HOME");
            if (folder.isEmpty()) {
                QString data = qEnvironmentVariable("XDG_DATA_HOME");
                if (data.isEmpty())
                    data = QDir::homePath() + QStringLiteral("/.local/share");
                folder = data + QStringLiteral("/nelk");
            }
            log = folder + QStringLiteral("/comm.log");
        }
    }
    LogStats totals(since);
    QString error;
    if (!totals.addLog(log, &error))
        throw Failure{QStringLiteral("cannot read the log: %1").arg(error)};

    const QList<UserTotals> users = totals.totals();
    if (json) {
        QJsonArray rows;
        for (const UserTotals& t : users)
            rows.append(QJsonObject{
                {QStringLiteral("user"), t.user},
                {QStringLiteral("calls"), t.calls},
                {QStringLiteral("sent"),
                 QJsonObject{{QStringLiteral("files"), t.sentFiles}, {QStringLiteral("bytes"), double(t.sentBytes)}}},
                {QStringLiteral("received"), QJsonObject{{QStringLiteral("files"), t.receivedFiles},
                                                         {QStringLiteral("bytes"), double(t.receivedBytes)}}},
                {QStringLiteral("failed"), t.failedFiles}});
        QJsonObject top{{QStringLiteral("log"), log}, {QStringLiteral("users"), rows}};
        if (since.isValid())
            top.insert(QStringLiteral("since"), since.toString(Qt::ISODate));
        m_out << QJsonDocument(top).toJson(QJsonDocument::Indented);
        m_out.flush();
        return Ok;
    }
    QList<QStringList> rows{{QStringLiteral("USER"), QStringLiteral("CALLS"), QStringLiteral("SENT"),
                             QStringLiteral("BYTES"), QStringLiteral("RECEIVED"), QStringLiteral("BYTES"),
                             QStringLiteral("FAILED")}};
    for (const UserTotals& t : users)
        rows.append({t.user.isEmpty() ? QStringLiteral("(none)") : t.user, QString::number(t.calls),
                     QString::number(t.sentFiles), QString::number(t.sentBytes), QString::number(t.receivedFiles),
                     QString::number(t.receivedBytes), QString::number(t.failedFiles)});
    printTable(m_out, rows);
    return Ok;
}

}  // namespace nelk
