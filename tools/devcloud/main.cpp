// tarnwick-devcloud: a small reference cloud for development and end-to-end
// tests of the node. See DevCloud for what it serves.

#include "devcloud.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarnwick-devcloud"));
    // The version string comes from the TWK_VERSION macro, which must be defined at build time.
    QCoreApplication::setApplicationVersion(QStringLiteral(TWK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Reference cloud for developing and testing the Tarnwick node."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dataDir(QStringLiteral("data-dir"), QStringLiteral("Folder of the CA and the users file."),
                                     QStringLiteral("dir"));
    const QCommandLineOption host(QStringLiteral("host"),
                                  QStringLiteral("Host name the server certificate names (default localhost)."),
                                  QStringLiteral("name"), QStringLiteral("localhost"));
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                    QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption linkPort(QStringLiteral("link-port"),
                                      QStringLiteral("Link port (default 9000; 0: any free port)."),
                                      QStringLiteral("port"), QStringLiteral("9000"));
    const QCommandLineOption restPort(QStringLiteral("rest-port"),
                                      QStringLiteral("HTTPS port of /rest (default 8443)."), QStringLiteral("port"),
                                      QStringLiteral("8443"));
    const QCommandLineOption apiPort(QStringLiteral("api-port"),
                                     QStringLiteral("Port of the JSON API on 127.0.0.1 (default 8080)."),
                                     QStringLiteral("port"), QStringLiteral("8080"));
    const QCommandLineOption maxConnections(QStringLiteral("max-connections"),
                                            QStringLiteral("\"maxConnections\" sent to every node (default 5)."),
                                            QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption pingInterval(QStringLiteral("ping-interval"),
                                          QStringLiteral("Ping interval in ms (default 10000)."), QStringLiteral("ms"),
                                          QStringLiteral("10000"));
    const QCommandLineOption restDelay(QStringLiteral("rest-delay"),
                                       QStringLiteral("Hold every REST answer back this long, in ms (default 0)."),
                                       QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("A user, kept in memory (repeatable)."),
                                  QStringLiteral("name:password"));
    const QCommandLineOption usersFile(
        QStringLiteral("users-file"),
        QStringLiteral("Users file (default <data-dir>/users); /rest/adduser appends to it."), QStringLiteral("file"));
    parser.addOptions(
        {dataDir, host, listen, linkPort, restPort, apiPort, maxConnections, pingInterval, restDelay, user, usersFile});
    // process() handles --help and --version itself and exits on unknown options, before any value
    // below is read.
    parser.process(app);

    DevCloudOptions options;
    // Without --data-dir, the CA and users file live in the per-user data folder Qt derives from
    // the application name set above.
    options.dataDir = parser.isSet(dataDir) ? parser.value(dataDir)
                                            : QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    options.hostName = parser.value(host);
    options.listen = parser.value(listen);
    // toUInt() gives 0 for text that is not a number. A link port of 0 means any free port, which
    // is why the real ports are printed after start().
    options.linkPort = quint16(parser.value(linkPort).toUInt());
    options.restPort = quint16(parser.value(restPort).toUInt());
    options.apiPort = quint16(parser.value(apiPort).toUInt());
    options.maxConnections = parser.value(maxConnections).toInt();
    // The ping interval has a floor of 100 ms; for example, 20 or text that is not a number (0)
    // gives 100.
    options.pingIntervalMs = qMax(100, parser.value(pingInterval).toInt());
    // A negative delay becomes 0.
    options.restDelayMs = qMax(0, parser.value(restDelay).toInt());
    options.users = parser.values(user);
    // The users file defaults to "users" inside the data folder chosen above, so --data-dir moves
    // it too unless --users-file is given.
    options.usersFile = parser.isSet(usersFile) ? parser.value(usersFile)
                                                : QDir(options.dataDir).filePath(QStringLiteral("users"));

    DevCloud cloud(options);
    QString error;
    QTextStream out(stdout);
    // start() reports the reason for a failure through error, and the process then exits with
    // status 1 without entering the event loop.
    if (!cloud.start(&error)) {
        QTextStream(stderr) << "tarnwick-devcloud: " << error << '\n';
        return 1;
    }
    // The real ports are printed, then "ready" with endl to flush stdout, so a driving script can
    // read the ports and knows when to connect.
    out << "link port " << cloud.linkPort() << '\n'
        << "rest port " << cloud.restPort() << '\n'
        << "api port " << cloud.apiPort() << '\n'
        << "ready" << Qt::endl;
    return app.exec();
}
