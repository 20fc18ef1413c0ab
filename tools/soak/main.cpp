// twk-soak: runs the real node against the reference cloud for a while,
// with a busy, seeded mix of file requests and faults, and checks that
// nothing is lost, corrupted, leaked or left hanging.

#include "soakoptions.h"
#include "soakrun.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <unistd.h>

int main(int argc, char* argv[])
{
    // The program runs without a display unless a platform is already set in the environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("twk-soak"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Soak run: the real node, signed in to the reference cloud, under requests and faults."));
    parser.addHelpOption();
    const QCommandLineOption tarnwick(QStringLiteral("tarnwick"), QStringLiteral("The node program."),
                                      QStringLiteral("path"), QStringLiteral(TWK_TARNWICK_PATH));
    const QCommandLineOption minutes(QStringLiteral("minutes"), QStringLiteral("How long (default 2)."),
                                     QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("Seed of every random choice (default 1)."),
                                  QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption files(QStringLiteral("files"),
                                   QStringLiteral("Files in the generated share (default 300)."), QStringLiteral("n"),
                                   QStringLiteral("300"));
    const QCommandLineOption maxSize(QStringLiteral("max-size"), QStringLiteral("Largest file in MiB (default 4)."),
                                     QStringLiteral("mib"), QStringLiteral("4"));
    const QCommandLineOption connections(QStringLiteral("connections"),
                                         QStringLiteral("Data connections the cloud asks for (default 5)."),
                                         QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption replyTimeout(QStringLiteral("reply-timeout"),
                                          QStringLiteral("The cloud's reply time-out in s (default 30)."),
                                          QStringLiteral("s"), QStringLiteral("30"));
    const QCommandLineOption fullDisk(QStringLiteral("full-disk"),
                                      QStringLiteral("Size of the tmpfs share in MiB (default 16)."),
                                      QStringLiteral("mib"), QStringLiteral("16"));
    const QCommandLineOption nodeLog(QStringLiteral("node-log"),
                                     QStringLiteral("Let the node log every message to this file."),
                                     QStringLiteral("file"));
    parser.addOptions({tarnwick, minutes, seed, files, maxSize, connections, replyTimeout, fullDisk, nodeLog});
    parser.process(app);

    SoakOptions options;
    options.tarnwick = parser.value(tarnwick);
    // Each option is clamped: at least 0.2 minutes and 10 files, 1 to 32 connections, at least 1 s
    // of reply time-out and at least 1 MiB of tmpfs.
    options.minutes = qMax(0.2, parser.value(minutes).toDouble());
    options.seed = parser.value(seed).toULongLong();
    options.files = qMax(10, parser.value(files).toInt());
    // Fractional MiB are accepted: 0.5 gives 524288 bytes, and any value that comes to 0 becomes 1
    // byte.
    options.maxSize = qMax<qint64>(1, qint64(parser.value(maxSize).toDouble() * 1024 * 1024));
    options.maxConnections = qBound(1, parser.value(connections).toInt(), 32);
    // There is one worker more than the number of data connections the cloud asks for.
    options.workers = options.maxConnections + 1;
    options.replyTimeoutMs = qMax(1, parser.value(replyTimeout).toInt()) * 1000;
    options.fullDiskBytes = qMax<qint64>(1, parser.value(fullDisk).toLongLong()) * 1024 * 1024;
    // The path is resolved against this process's working directory before it is passed on.
    if (parser.isSet(nodeLog))
        options.nodeLog = QFileInfo(parser.value(nodeLog)).absoluteFilePath();

    // Ended from outside (Ctrl-C, a test time-out): the node is stopped and
    // the tmpfs unmounted on the way out.
    static int signalPipe[2] = {-1, -1};
    // A signal handler only writes one byte to the pipe, and the notifier picks up the read end in
    // the event loop, where exiting can happen normally. If the pipe cannot be made, no handlers
    // are installed and these signals keep their default action.
    if (::pipe(signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            QTextStream(stdout) << "soak: stopped from outside" << Qt::endl;
            QCoreApplication::exit(2);
        });
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            // A lambda without captures converts to the plain function pointer that std::signal
            // needs; signalPipe is static, so the lambda can reach it without capturing.
            std::signal(signal, [](int) {
                const char byte = 1;
                (void)!::write(signalPipe[1], &byte, 1);
            });
        }
    }

    SoakRun run(options);
    int status = 1;
    // finished carries the number of failures, and any failure gives exit status 1.
    QObject::connect(&run, &SoakRun::finished, &app, [&status](int failed) {
        status = failed == 0 ? 0 : 1;
        QCoreApplication::exit(status);
    });
    // The run starts from the event loop, once app.exec is running.
    QTimer::singleShot(0, &run, &SoakRun::start);
    const int code = app.exec();
    // The result is 2 when the run was stopped from outside; otherwise it is the run's status,
    // which stays 1 if the loop ended without finished.
    return code == 2 ? 2 : status;
}
