// Process entry: one program that is either the long-running service or a
// one-shot controller of the service that is already running.

#include "daemon.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#include <cstdio>
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char* argv[])
{
#ifdef __GLIBC__
    // Transfer buffers of several MiB come and go on every worker thread.
    // With glibc's default, each one freed raises the limit below which
    // such buffers come from the thread's heap, where freed memory stays
    // with the process: a long run's RSS climbed step by step with every
    // new peak. A fixed limit gives them back when freed. It sits above a
    // default FileRead's reply (512 KiB), which a stream of reads reuses
    // from the heap at once; mapping and unmapping each of those cost a
    // single connection a fifth of its speed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // A listing's answer is millions of small blocks (a hash node per key
    // of every entry's record), freed after it was sent. Kept aside unmerged
    // (glibc's fast bins), they were merged all at once by the next request
    // of a larger block, a walk through memory in the order they were freed
    // that cost about a third of a repeated listing of a large folder and as
    // much again of freeing it; worker threads paid it in their own arenas.
    // Merged as they are freed, the next answer is carved from whole runs of
    // memory. Each thread's cache of recently freed blocks stays.
    mallopt(M_MXFAST, 0);
#endif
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
