// Process entry: one program that is either the long-running service or a
// one-shot controller of the service that is already running.

#include "daemon.h"
#include "processallocator.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    ProcessAllocator::configure();
    // Before the application object exists, so that settings and data
    // paths derive from these names.
    QCoreApplication::setApplicationName(QStringLiteral("Tarnwick"));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.1.5.1298"));
    QCoreApplication::setOrganizationName(QStringLiteral("Quenza"));

    // Without a display (a server, a container, an ssh session) the
    // service still does its whole job, with no window and no tray.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);

    // The window's font is loaded with the window (DesktopBackend): neither
    // a controller run nor a service nobody looks at needs it.
    // The service lives on with only a tray icon when its windows close.
    QApplication::setQuitOnLastWindowClosed(false);

    int status = 0;
    bool workersLeftBehind = false;
    {
        Daemon daemon;
        if (daemon.isFinished())
            status = daemon.exitCode();
        else
            QApplication::exec();
        daemon.stop();
        workersLeftBehind = daemon.workersLeftBehind();
    }
    // The daemon schedules the service's pieces for deletion; the loop has
    // ended, so run those deletions here to let them release their sockets
    // and files.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (workersLeftBehind) {
        // Settings are saved, the log is closed and the socket is gone; a
        // worker stuck in the kernel must not keep the process alive, nor
        // see the objects it uses torn down under it.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
