#include "app/CertificateCommand.h"
#include "app/InfoOptions.h"
#include "app/Program.h"

#include <QApplication>
#include <QCoreApplication>

#include <memory>

int main(int argc, char** argv)
{
    if (const auto code = nelk::answerInfoOption(argc, argv))
        return *code;
    if (const auto code = nelk::answerCertificateOption(argc, argv))
        return *code;
    // Headless (no display, or the offscreen platform) there is no tray and no window to show:
    // a core application with the headless dialogs. With a desktop the widgets' application
    // runs and the program shows itself there (ui/Desktop).
    std::unique_ptr<QCoreApplication> app;
    if (nelk::Program::hasDesktop()) {
        // A display that does not answer (a stale DISPLAY in a service's environment) must not
        // abort the program: fall back to running without one.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM",
                    qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? "xcb;offscreen" : "wayland;xcb;offscreen");
        app = std::make_unique<QApplication>(argc, argv);
    } else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nelk"));

    nelk::Program program;
    return program.run(QCoreApplication::arguments().mid(1));
}
