/*
 * Decides whether this process controls a running service or becomes the service itself. start
 * parses the command line, probes the root service's socket and, for a non-root process, the
 * user's own socket. If a permitted peer answers, runController sends the one request chosen by
 * option precedence. Otherwise runService opens the database, an IPC server, the desktop node and
 * a file logger, then wires server signals to the node. finish only records the flag and exit code
 * the caller reads; stop tears down the node, logger and server, in that order.
 */
#include "daemon.h"

#include "desktopnode.h"
#include "filelogger.h"
#include "ipcclient.h"
#include "ipcserver.h"
#include "ipcsocketname.h"
#include "localdb.h"
#include "servicerequest.h"
#include "shareargument.h"
#include "tlslibrary.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>
#include <iostream>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace {

// Both prompts read through the same buffered stream: a second reader
// would miss a password line that the first had already buffered.
QString readStandardInputLine()
{
    std::string line;
    std::getline(std::cin, line);
    // getline drops the newline and yields an empty line at end of input; passing the length keeps
    // any zero bytes in the text.
    return QString::fromUtf8(line.data(), static_cast<int>(line.size()));
}

void printError(const QString& text)
{
    // A fresh stream per call, flushed at once, so messages come out immediately and in order with
    // the prompts on stdout.
    QTextStream err(stderr);
    err << text << '\n';
    err.flush();
}

void printOut(const QString& text, bool newline = true)
{
    QTextStream out(stdout);
    out << text;
    // Prompts pass false, so the user types on the same line as the prompt.
    if (newline)
        out << '\n';
    out.flush();
}

void printNoAnswer(const QString& socketName, int timeoutMs)
{
    // Integer division: a 2500 ms timeout is shown as 2 s.
    printError(QCoreApplication::translate("main", "No answer from the Tarnwick service at %1 "
                                                   "(it closed the connection or stayed silent for %2 s).")
                   .arg(socketName)
                   .arg(timeoutMs / 1000));
}

QString option(const char* name)
{
    return QString::fromLatin1(name);
}

} // namespace

QString secureInput()
{
    termios attributes{};
    // tcgetattr fails when standard input is a pipe or file; echo is then left untouched and the
    // line is read as it comes.
    const bool terminal = ::tcgetattr(STDIN_FILENO, &attributes) == 0;
    if (terminal) {
        attributes.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
    }
    QString line = readStandardInputLine();
    if (terminal) {
        // Sets ECHO back in the same attribute set read above.
        attributes.c_lflag |= ECHO;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
        // The user's Enter was not echoed either.
        printOut(QString());
    }
    return line;
}

Daemon::Daemon(QObject* parent)
    : QObject(parent)
    , m_isService(isService())
{
    // The whole decision runs in the constructor: once the object exists, either a request went
    // out, the service is running or finish has been recorded.
    start();
}

Daemon::~Daemon()
{
    // Does nothing unless runService got as far as listening.
    stop();
}

void Daemon::addOptions(QCommandLineParser& parser)
{
    const auto text = [](const char* source) { return QCoreApplication::translate("main", source); };
    // Only add-share, remove-share and url take a value; the rest are flags.
    parser.addOption(
        QCommandLineOption({QStringLiteral("a"), QStringLiteral("add-share")}, text("Add share."), text("path")));
    parser.addOption(
        QCommandLineOption({QStringLiteral("r"), QStringLiteral("remove-share")}, text("Remove share."), text("path")));
    parser.addOption(QCommandLineOption({QStringLiteral("c"), QStringLiteral("connect")}, text("Connect.")));
    parser.addOption(QCommandLineOption({QStringLiteral("d"), QStringLiteral("disconnect")}, text("Disconnect.")));
    parser.addOption(QCommandLineOption({QStringLiteral("i"), QStringLiteral("status")}, text("Get status info.")));
    parser.addOption(QCommandLineOption({QStringLiteral("l"), QStringLiteral("login")}, text("User authentication.")));
    parser.addOption(QCommandLineOption({QStringLiteral("s"), QStringLiteral("show")}, text("Show.")));
    parser.addOption(QCommandLineOption({QStringLiteral("t"), QStringLiteral("tray")}, text("Show as tray icon.")));
    parser.addOption(QCommandLineOption({QStringLiteral("u"), QStringLiteral("url")},
                                        text("Parse command from url scheme."), text("url")));
    parser.addOption(QCommandLineOption({QStringLiteral("q"), QStringLiteral("quit")}, text("Quit.")));
    // Takes its count as an optional positional argument ("--activity 50"):
    // the parser knows no options whose value may be left out.
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("activity")},
                                        text("Print the last N (default 20) things the cloud did, then the totals.")));
}

void Daemon::start()
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Tarnwick client filesystem access service"));
    parser.addHelpOption();
    parser.addVersionOption();
    addOptions(parser);
    // Handles --help and --version itself and ends the process on them or on unknown options.
    parser.process(QCoreApplication::arguments());

    IPCClient client;
    client.connectToServer(getIPCSocketName(true), QIODevice::ReadWrite);
    // The root service's socket is tried first, waiting at most kProbeTimeoutMs.
    bool connected = client.waitForConnected(kProbeTimeoutMs);
    // Anyone may listen on the root service's name while no root service
    // runs; such a socket is not ours to talk to, and it must not keep
    // this user from reaching (or being) the user's own service.
    if (connected && !m_isService) {
        const qint64 peerUid = client.peerUid();
        // Negative means the peer could not be identified, which also fails this test. Example:
        // user 1000 finding the socket served by uid 1001 ignores it and moves on to its own
        // socket.
        if (peerUid != 0 && peerUid != static_cast<qint64>(::getuid())) {
            printError(QCoreApplication::translate("main", "Ignoring %1: it is served by user id %2, "
                                                           "neither root nor you.")
                           .arg(getIPCSocketName(true))
                           .arg(peerUid < 0 ? QStringLiteral("(unknown)") : QString::number(peerUid)));
            connected = false;
        }
    }
    // Root only ever runs or talks to the root service.
    if (!connected && !m_isService) {
        // Drops the refused or failed connection before the same client is reused.
        client.abort();
        client.connectToServer(getIPCSocketName(false), QIODevice::ReadWrite);
        // This second socket is not checked here; runController checks whichever peer it got.
        connected = client.waitForConnected(kProbeTimeoutMs);
    }

    if (connected) {
        runController(client, parser);
        return;
    }
    // Asked to quit with nothing running: there is nothing to stop, so the process ends with 0
    // instead of starting a service.
    if (parser.isSet(option("quit"))) {
        qDebug() << "Quit requested";
        finish(0);
        return;
    }
    if (parser.isSet(option("activity"))) {
        // A service started only to be asked would have nothing to tell.
        printError(QCoreApplication::translate("main", "No Tarnwick service is running."));
        finish(0);
        return;
    }
    // No service reachable: this process becomes the service.
    runService(parser);
}

void Daemon::runController(IPCClient& client, const QCommandLineParser& parser)
{
    // Recorded first, so every early return below still ends the process with 0, including those
    // after an error message.
    finish(0);
    // Kept here: the socket forgets its name once the connection closes.
    const QString socketName = client.fullServerName();

    // A socket in a shared folder can be planted by anyone; nothing (least
    // of all a password) goes to one that neither root nor this user serves.
    const qint64 ownUid = static_cast<qint64>(::getuid());
    // Checked again for every connection, since start only checks the root socket and only when
    // not itself the root service.
    const qint64 peerUid = client.peerUid();
    if (peerUid != 0 && peerUid != ownUid) {
        printError(QCoreApplication::translate("main", "Refusing to talk to %1: it is served by user id %2, "
                                                       "neither root nor you.")
                       .arg(socketName)
                       .arg(peerUid < 0 ? QStringLiteral("(unknown)") : QString::number(peerUid)));
        return;
    }

    qInfo().noquote() << QStringLiteral("%1 v.%2").arg(QCoreApplication::applicationName(),
                                                       QCoreApplication::applicationVersion());
    // With no options at all, the Show branch further down also matches.
    if (parser.optionNames().isEmpty())
        qInfo().noquote() << "Service is up and running.\nPlease run with -h for help.";

    // The options that change the service come first in the order below,
    // so if any of them is set, the one acted on changes the service.
    const bool changesService = parser.isSet(option("add-share")) || parser.isSet(option("remove-share"))
                             || parser.isSet(option("connect")) || parser.isSet(option("disconnect"))
                             || parser.isSet(option("login")) || parser.isSet(option("quit"));
    // A non-root user talking to a root service may still ask for status or activity, show the
    // window or pass a URL. Example: uid 1000 running with -c against a uid 0 service gets this
    // error and nothing is sent.
    if (changesService && peerUid == 0 && ownUid != 0) {
        printError(QCoreApplication::translate("main", "The running Tarnwick service belongs to root: "
                                                       "only root can change it."));
        return;
    }

    const auto valueOf = [&parser](const char* name) { return parser.value(option(name)); };
    // Fire and forget: only a failure to send is reported, no answer is awaited.
    const auto send = [&client, &socketName](const ServiceRequest& request) {
        if (!client.request(request))
            printError(QCoreApplication::translate("main", "Could not send the request to the Tarnwick service at %1.")
                           .arg(socketName));
    };
    // Only the first set option in this chain is acted on, so combining options sends a single
    // request.
    if (parser.isSet(option("add-share"))) {
        // A relative path is resolved against the controller's working directory, not the
        // service's.
        const ShareArgument share = ShareArgument::forAdding(valueOf("add-share"), QDir::currentPath());
        if (!share.isValid()) {
            printError(share.error());
            return;
        }
        qDebug().noquote() << "Adding" << share.request();
        send(ServiceRequest(ServiceRequest::AddShare, share.request().toUtf8()));
    } else if (parser.isSet(option("remove-share"))) {
        const ShareArgument share = ShareArgument::forRemoving(valueOf("remove-share"), QDir::currentPath());
        if (!share.isValid()) {
            printError(share.error());
            return;
        }
        qDebug().noquote() << "Removing" << share.request();
        send(ServiceRequest(ServiceRequest::RemoveShare, share.request().toUtf8()));
    } else if (parser.isSet(option("connect"))) {
        qDebug() << "Connecting";
        send(ServiceRequest(ServiceRequest::Connect));
    } else if (parser.isSet(option("disconnect"))) {
        qDebug() << "Disconnecting";
        send(ServiceRequest(ServiceRequest::Disconnect));
    } else if (parser.isSet(option("login"))) {
        qInfo() << "Authenticating user";
        printOut(QStringLiteral("User: "), false);
        // Read with echo on; the password then comes from the same buffered stream through
        // secureInput.
        const QString user = readStandardInputLine();
        printOut(QStringLiteral("Password: "), false);
        const QString password = secureInput();
        bool ok = false;
        // Sent as user, colon, password in UTF-8; ok stays false when no answer arrives within
        // kLoginTimeoutMs.
        const ServiceResponse answer = client.service(
            ServiceRequest(ServiceRequest::Authenticate, (user + QLatin1Char(':') + password).toUtf8()),
            kLoginTimeoutMs, &ok);
        if (!ok) {
            printNoAnswer(socketName, kLoginTimeoutMs);
            return;
        }
        // The answer holds one line per semicolon-separated part; empty parts print as blank
        // lines.
        const QStringList parts = answer.text().split(QLatin1Char(';'), Qt::KeepEmptyParts);
        for (const QString& part : parts)
            qInfo().noquote() << part;
    } else if (parser.isSet(option("quit"))) {
        qDebug() << "Quit application";
        send(ServiceRequest(ServiceRequest::Quit));
    } else if (parser.isSet(option("url"))) {
        send(ServiceRequest(ServiceRequest::ParseUrl, valueOf("url").toUtf8()));
        qInfo().noquote() << "URL scheme request sent:" << valueOf("url");
    } else if (parser.isSet(option("show")) || parser.optionNames().isEmpty()) {
        send(ServiceRequest(ServiceRequest::Show));
        qInfo() << "Show GUI request sent.";
    } else if (parser.isSet(option("status"))) {
        bool ok = false;
        const ServiceResponse answer = client.service(ServiceRequest(ServiceRequest::GetStatus),
                                                      IPCClient::kResponseTimeoutMs, &ok);
        if (!ok) {
            printNoAnswer(socketName, IPCClient::kResponseTimeoutMs);
            return;
        }
        const QStringList parts = answer.text().split(QLatin1Char(';'), Qt::KeepEmptyParts);
        for (const QString& part : parts)
            printOut(part);
    } else if (parser.isSet(option("activity"))) {
        // Empty when no positional argument follows, and then sent empty. Example: "50" passes,
        // "abc" fails the conversion, "-5" is negative; both print this error and send nothing.
        const QString count = parser.positionalArguments().value(0);
        bool ok = false;
        if (!count.isEmpty() && (count.toInt(&ok) < 0 || !ok)) {
            printError(
                QCoreApplication::translate("main", "--activity takes a number of entries, not \"%1\".").arg(count));
            return;
        }
        // ok is reused here: it is written by service() whether or not the count check above set
        // it.
        const ServiceResponse answer = client.service(ServiceRequest(ServiceRequest::GetActivity, count.toUtf8()),
                                                      IPCClient::kResponseTimeoutMs, &ok);
        if (!ok) {
            printNoAnswer(socketName, IPCClient::kResponseTimeoutMs);
            return;
        }
        // An answer of another type is shown as the service's own text next to the socket name.
        if (answer.type != ServiceResponse::Activity) {
            printError(QCoreApplication::translate("main", "The Tarnwick service at %1 did not tell its activity: %2")
                           .arg(socketName, answer.text()));
            return;
        }
        // Printed as received, with no newline added.
        printOut(answer.text(), false);
    }
    // --tray while a service runs: nothing to send.
}

QString Daemon::systemConfigPath()
{
    const QString configured = qEnvironmentVariable(ConfigVariable);
    // An unset or empty variable falls back to the fixed system configuration file.
    return configured.isEmpty() ? QStringLiteral("/etc/tarnwick/tarnwick.conf") : configured;
}

QString Daemon::serviceDataDirectory(bool rootService)
{
    if (!rootService)
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString configured = qEnvironmentVariable(ConfigVariable);
    // A root service pointed at another configuration keeps its data beside
    // it, so that it can run without touching /etc/tarnwick at all.
    if (!configured.isEmpty())
        return QFileInfo(configured).absolutePath();
    return QStringLiteral("/etc/tarnwick");
}

QString Daemon::serviceLogDirectory(bool rootService)
{
    if (!rootService)
        return serviceDataDirectory(false) + QStringLiteral("/log");
    if (!qEnvironmentVariableIsEmpty(ConfigVariable))
        return serviceDataDirectory(true) + QStringLiteral("/log");
    // A root service without an override logs to a fixed directory apart from its data.
    return QStringLiteral("/var/tarnwick/log");
}

void Daemon::runService(const QCommandLineParser& parser)
{
    QString configPath = systemConfigPath();
    // Both directories depend on whether this process is the root service, not on who started it.
    m_dataDirectory = serviceDataDirectory(m_isService);
    m_logDirectory = serviceLogDirectory(m_isService);

    qInfo().noquote() << "Starting" << QCoreApplication::applicationName();
    qInfo().noquote() << "Version:" << QCoreApplication::applicationVersion();
    // Made absolute before it is logged and handed to the node and the logger.
    configPath = QFileInfo(configPath).absoluteFilePath();
    if (!QFileInfo::exists(configPath))
        qWarning().noquote() << configPath << "not found, default settings will be used";
    qInfo().noquote() << "System config:" << configPath;
    // Told without initialising the TLS library: a service that never
    // connects (not signed in) need not carry it.
    qInfo().noquote() << QStringLiteral("SSL Support: %1").arg(TlsLibrary::isLoadable() ? "true" : "false");
    qInfo().noquote() << QStringLiteral("Qt compiled with: %1").arg(QSslSocket::sslLibraryBuildVersionString());
    qInfo().noquote() << QStringLiteral("Runtime: %1").arg(TlsLibrary::runtimeVersionString());

    // The database is opened before the server and node are created.
    LocalDB::instance()->createDb(m_dataDirectory);

    m_server = new IPCServer(m_isService);
    // Not listening, for example when another service already holds the name: the server is
    // dropped, finish(-1) is recorded, and m_running stays false so stop does nothing.
    if (!m_server->isListening()) {
        delete m_server;
        m_server = nullptr;
        finish(-1);
        return;
    }
    // Set only once the server listens; stop relies on it to decide whether there is anything to
    // tear down.
    m_running = true;

    m_node = new TarnwickDesktopNode(configPath);
    wireNode();
    // A fresh service acts on the same startup options a controller would have sent.
    applyStartupOption(parser);

    QDir().mkpath(m_logDirectory);
    // Messages logged before this point go to the default handler, not to the file.
    m_logger = new FileLogger(configPath, m_logDirectory + QStringLiteral("/tarnwick.log"), kLogRefreshIntervalMs);
    m_logger->installMsgHandler();

    qInfo() << "Starting Tarnwick Daemon.";
}

void Daemon::wireNode()
{
    // Each command the server receives from a controller is handed to the matching node slot.
    connect(m_server, &IPCServer::addShare, m_node, &TarnwickNode::addShare);
    connect(m_server, &IPCServer::removeShare, m_node, &TarnwickNode::removeShare);
    connect(m_server, &IPCServer::connectClient, m_node, &TarnwickNode::connectCloud);
    connect(m_server, &IPCServer::disconnectClient, m_node, &TarnwickNode::disconnectCloud);
    connect(m_server, &IPCServer::showStorage, m_node, &TarnwickNode::showStorage);
    connect(m_server, &IPCServer::showCloud, m_node, &TarnwickNode::showCloud);
    connect(m_server, &IPCServer::showShare, m_node, &TarnwickNode::showShare);
    connect(m_server, &IPCServer::linkStorage, m_node, &TarnwickNode::linkStorage);
    connect(m_server, &IPCServer::parseUrl, m_node, &TarnwickNode::parseUrl);
    connect(m_server, &IPCServer::quit, m_node, &TarnwickNode::quit);
    connect(m_server, &IPCServer::resetLink, m_node, &TarnwickNode::resetLink);
    // The node's state and certificate changes go back to the server.
    connect(m_node, &TarnwickNode::stateChanged, m_server, &IPCServer::stateChanged);
    connect(m_node, &TarnwickNode::certLoaded, m_server, &IPCServer::certLoaded);
    // The server gets the node's activity journal to answer activity requests.
    m_server->setActivityJournal(m_node->activityJournal());
    // A sign-in from the command line is carried out by the node, and the
    // controller that asked is answered once it has come to an end.
    connect(m_server, &IPCServer::authRequest, m_node, &TarnwickNode::authRequest);
    connect(m_node, &TarnwickNode::signInStarted, m_server, &IPCServer::signInStarted);
    connect(m_node, &TarnwickNode::signInSettled, m_server, &IPCServer::signInSettled);
    // The server holds the Authenticate reply until the node reports the sign-in settled.
    m_server->setLoginAnswerDeferred(true);
}

void Daemon::applyStartupOption(const QCommandLineParser& parser)
{
    const QString addValue = parser.value(option("add-share"));
    const QString removeValue = parser.value(option("remove-share"));
    // A set option with an empty value falls through to the empty-path branch below.
    if (parser.isSet(option("add-share")) && !addValue.isEmpty()) {
        const ShareArgument share = ShareArgument::forAdding(addValue, QDir::currentPath());
        if (!share.isValid()) {
            printError(share.error());
            return;
        }
        // The share is requested first, then the window opened on its path.
        emit m_node->addShare(share.request());
        qDebug().noquote() << "Adding" << share.request();
        emit m_node->showShare(share.path());
    } else if (parser.isSet(option("remove-share")) && !removeValue.isEmpty()) {
        const ShareArgument share = ShareArgument::forRemoving(removeValue, QDir::currentPath());
        qDebug().noquote() << "Removing" << share.request();
        emit m_node->removeShare(share.request());
    } else if (parser.isSet(option("add-share")) || parser.isSet(option("remove-share"))) {
        // An empty path: nothing to add or remove, and no window either.
    } else if (parser.isSet(option("url"))) {
        qDebug() << "Parsing url";
        emit m_node->parseUrl(parser.value(option("url")));
    } else if (parser.isSet(option("tray"))) {
        // Only the tray icon, until the user opens the window.
        m_node->window()->keepHiddenUntilOpened();
    } else if (parser.isSet(option("show")) || parser.optionNames().isEmpty()) {
        qDebug() << "Showing the window";
        // Also the default when no option at all was given.
        emit m_node->showStorage();
    }
}

void Daemon::stop()
{
    // Makes stop safe to call twice: the destructor calls it again after any explicit call.
    if (!m_running)
        return;
    m_running = false;
    qInfo() << "Stopping Tarnwick Daemon.";
    if (m_node) {
        // close waits up to kWorkerStopTimeoutMs for the file workers to end.
        if (m_node->close(kWorkerStopTimeoutMs)) {
            // Deletion is deferred to the event loop.
            m_node->deleteLater();
        } else {
            // A worker stuck in the kernel still uses the node: it is left
            // alone, and the process ends without waiting for it.
            qWarning() << "Ending without the stuck file workers";
            // The node is neither deleted nor closed further; the caller can read this flag.
            m_workersLeftBehind = true;
        }
        // Cleared in both cases, so node() returns null after stop.
        m_node = nullptr;
    }
    if (m_logger) {
        m_logger->deleteLater();
        m_logger = nullptr;
    }
    // Last: while the socket is there, no second service can start beside
    // this one.
    if (m_server) {
        m_server->deleteLater();
        m_server = nullptr;
    }
}

void Daemon::finish(int exitCode)
{
    // Only records the outcome; the caller reads it through isFinished and exitCode and ends the
    // process.
    m_finished = true;
    m_exitCode = exitCode;
}

bool Daemon::isFinished() const
{
    return m_finished;
}

int Daemon::exitCode() const
{
    return m_exitCode;
}

IPCServer* Daemon::ipcServer() const
{
    return m_server;
}

TarnwickDesktopNode* Daemon::node() const
{
    return m_node;
}
