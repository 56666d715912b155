#include "Nelkctl.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nelkctl"));
    // Ctrl+C (and SIGTERM) end "nelkctl events" the ordinary way: out of the event loop with
    // exit code 0. Read from a signalfd, so no handler runs at all.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier interrupted(fd, QSocketNotifier::Read);
    QObject::connect(&interrupted, &QSocketNotifier::activated, &app,
                     [] { QCoreApplication::exit(nelk::Nelkctl::Ok); });

    QTextStream out(stdout);
    QTextStream err(stderr);
    nelk::Nelkctl ctl(out, err);
    const int code = ctl.run(QCoreApplication::arguments().mid(1));
    out.flush();
    if (fd >= 0)
        ::close(fd);
    return code;
}
