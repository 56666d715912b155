#pragma once

// A test program that needs a session bus of its own runs itself again under dbus-run-session,
// with a bus configuration whose service folder the test can fill (for activation). The bus
// ends with the test.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace nelk::test {

// The folder the private bus looks in for activation files.
inline QString busServiceFolder()
{
    return qEnvironmentVariable("NELK_TEST_BUS_SERVICES");
}

// Returns only inside the private bus; otherwise execs into it, or fails with 1. The test
// calls leavePrivateBus() at its end, which removes the bus's folder.
inline void enterPrivateBus(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("NELK_TEST_BUS_SERVICES"))
        return;
    char folderTemplate[] = "/tmp/nelk-test-bus-XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    if (!folder) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const QString services = QString::fromLocal8Bit(folder) + QStringLiteral("/services");
    QDir().mkpath(services);
    const QString config = QString::fromLocal8Bit(folder) + QStringLiteral("/session.conf");
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) {
        std::perror("bus configuration");
        std::exit(1);
    }
    f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir=%1</listen>\n"
                           "  <servicedir>%2</servicedir>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           // The limits of a desktop's session bus: a message far larger than
                           // any client needs still reaches the program.
                           "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
                           "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
                           "  <limit name=\"max_message_size\">1000000000</limit>\n"
                           "</busconfig>\n")
                .arg(QString::fromLocal8Bit(folder), services)
                .toUtf8());
    f.close();
    ::setenv("NELK_TEST_BUS_SERVICES", services.toLocal8Bit().constData(), 1);
    const QByteArray configArg = "--config-file=" + config.toLocal8Bit();
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>(configArg.constData()),
                            const_cast<char*>("--")};
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    args.push_back(n > 0 ? self : argv[0]);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("dbus-run-session", args.data());
    std::perror("dbus-run-session (install dbus-bin)");
    std::exit(1);
}

inline void leavePrivateBus()
{
    const QString services = busServiceFolder();
    if (services.startsWith(QLatin1String("/tmp/nelk-test-bus-")))
        QDir(QFileInfo(services).path()).removeRecursively();
}

}  // namespace nelk::test
