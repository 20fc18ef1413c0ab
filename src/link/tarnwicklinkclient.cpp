/*
 * Connects a node to the cloud and keeps it there. A TLS command connection (LinkSocket) answers
 * pings and watches for replies with a time-out, switches port on request, and, on
 * ConnectDataSockets, starts file workers on their own threads one after another up to the count
 * the cloud allows. Shares added or removed locally are announced over the command connection. The
 * device identity (id and key files in a private profile folder) and the client certificate are
 * provisioned through blocking REST calls, and setupSSL() turns the key, CA and certificate files
 * into the TLS configuration that ConnectToCloud() needs before it can dial. m_workerMutex guards
 * the worker list, the worker threads, the counts and m_shuttingDown, because worker signals run
 * on other threads.
 */
#include "tarnwicklinkclient.h"

#include "cloudendpoint.h"
#include "cloudresource.h"
#include "hostresource.h"
#include "linksocket.h"
#include "localresource.h"
#include "settingskeys.h"
#include "tarnwickfileworker.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>
#include <QThread>

#include <exception>
#include <mutex>

// These static accessors forward to CloudEndpoint, where the constructor, switchPort(),
// createAccountRequested() and setupSSL() store host, port and data-connection TLS settings.
QString TarnwickLinkClient::cloudHost()
{
    return CloudEndpoint::cloudHost();
}

quint16 TarnwickLinkClient::cloudPort()
{
    return CloudEndpoint::cloudPort();
}

QSslConfiguration TarnwickLinkClient::sslConfiguration()
{
    return CloudEndpoint::sslConfiguration();
}

QHash<QString, QString> TarnwickLinkClient::shares()
{
    return CloudEndpoint::shares();
}

namespace {

using SettingsKeys::System;

// Extra CAs trusted for the REST interface only (a private cloud's own CA).
const char RestCaKey[] = "Network/restCA";
// File names inside the profile folder. The first line of each file holds the device id or the
// device key respectively.
const char DeviceIdFile[] = "device.id";
const char DeviceKeyFile[] = "device.key";
// Passed as the timeout argument of every writeMessage() call made by this client.
const int WriteTimeoutMs = 3000;

// Without a QSettings object every key falls back to its default, so the client can be built with
// a null pointer.
QVariant setting(const QSettings* settings, System key)
{
    return settings ? SettingsKeys::value(*settings, key) : SettingsKeys::defaultValue(key);
}

// Fails both on a missing key and on a value that does not convert. For "12" it stores 12 and
// returns true; for "abc" toInt() stores 0 and returns false.
bool isInteger(const QHash<QString, QVariant>& data, const QString& key, int* value)
{
    const auto it = data.constFind(key);
    if (it == data.constEnd())
        return false;
    bool ok = false;
    *value = it.value().toInt(&ok);
    return ok;
}

// Returns an empty string when the file cannot be opened. trimmed() drops the newline that
// writeSecretFile() callers append.
QString firstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readLine()).trimmed();
}

// An existing path is accepted as it is and its permissions are left unchanged. Only the final
// folder of a newly created chain gets owner-only rights.
bool makePrivateDir(const QString& path)
{
    if (QFileInfo::exists(path))
        return true;
    if (!QDir().mkpath(path))
        return false;
    // A folder this client creates holds secrets: only its owner may enter it.
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

TarnwickLinkClient::TarnwickLinkClient(QSettings* settings, HostResource* host, QObject* parent)
    : QNetworkAccessManager(parent)
    , m_settings(settings)
    , m_host(host)
    , m_keyGenerator(new SslHelper(this))
{
    // Registered by name so that values of these types can be carried through queued connections
    // and invokeMethod() across threads.
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QSslCertificate>("QSslCertificate");
    qRegisterMetaType<LinkMessage::LinkMessageType>("LinkMessage::LinkMessageType");
    qRegisterMetaType<LinkMessage::LinkMessageResult>("LinkMessage::LinkMessageResult");
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");

    // call_once installs the host source a single time per process, however many clients are
    // built. The lambda reads cloudHost() at each call, so later host changes are seen.
    static std::once_flag hostSource;
    std::call_once(hostSource,
                   [] { SettingsKeys::setCloudHostSource([] { return TarnwickLinkClient::cloudHost(); }); });

    CloudEndpoint::setCloudHost(setting(settings, System::NetworkHost).toString());
    CloudEndpoint::setCloudPort(quint16(setting(settings, System::NetworkPort).toUInt()));
    m_restUrl = QUrl(setting(settings, System::NetworkRestUrl).toString());
    // The REST host is always replaced with the command host, so only the scheme, path and port of
    // the configured REST URL have any effect.
    m_restUrl.setHost(cloudHost());
    m_restUrl.setPort(setting(settings, System::NetworkRestPort).toInt());
    // m_maxFileSize is a static of CloudResource, so this setting applies process-wide.
    CloudResource::m_maxFileSize = setting(settings, System::NetworkMaxFileSize).toLongLong();
    m_treatSslErrorsAsWarnings = setting(settings, System::NetworkTreatSslErrorsAsWarnings).toBool();
    m_profilePath = setting(settings, System::FileNodeProfilePath).toString();
    if (m_profilePath.isEmpty())
        m_profilePath = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // Holds until a ConnectDataSockets message supplies the cloud's own limit.
    m_maxConnections = 5;
    m_linkState = Disconnected;

    connect(this, &QNetworkAccessManager::finished, this, &TarnwickLinkClient::requestFinished);
    // The timer repeats, so the disconnect is attempted again for as long as nothing stops it.
    // PingReply, socketConnected(), resetTimer() and socketDisconnected() each stop it.
    m_pingTimeout.setSingleShot(false);
    connect(&m_pingTimeout, &QTimer::timeout, this, &TarnwickLinkClient::DisconnectFromCloud);

    qInfo() << "Profile:" << m_profilePath;
    // The profile folder has to exist before the file paths below are resolved against it and
    // their folders are created.
    makePrivateDir(m_profilePath);
    m_caFile = resolveProfileFile(setting(settings, System::NetworkCA).toString());
    m_certFile = resolveProfileFile(setting(settings, System::NetworkCert).toString());
    m_keyFile = resolveProfileFile(setting(settings, System::NetworkPKey).toString());
    // A file that sits outside the profile folder through an absolute path still gets its own
    // folder created owner-only if that folder is missing.
    for (const QString& file : {m_caFile, m_certFile, m_keyFile})
        makePrivateDir(QFileInfo(file).absolutePath());

    // Read straight from QSettings rather than through SettingsKeys, so there is no default: with
    // no settings or an empty value, no extra CA is used.
    const QString restCa = settings ? settings->value(QString::fromLatin1(RestCaKey)).toString() : QString();
    if (!restCa.isEmpty()) {
        // These certificates are only added in postRequest(); the command connection trusts just
        // the CA from the CA file.
        m_restCaCertificates = QSslCertificate::fromPath(resolveProfileFile(restCa), QSsl::Pem);
        if (m_restCaCertificates.isEmpty())
            qWarning() << "No certificate in" << restCa;
    }

    connect(this, &QNetworkAccessManager::sslErrors, this, &TarnwickLinkClient::onSslErrors);
    // Needs m_profilePath, which is set above, to find the id and key files.
    loadDeviceId();
}

TarnwickLinkClient::~TarnwickLinkClient()
{
    // The lists are swapped out under the lock and only then iterated without it. Once
    // m_shuttingDown is set, workerDisconnected() returns early, so it cannot touch them
    // concurrently.
    QHash<TarnwickFileWorker*, QThread*> threads;
    {
        QMutexLocker lock(&m_workerMutex);
        // From here on a worker's disconnect handler leaves this object alone.
        m_shuttingDown = true;
        threads.swap(m_workerThreads);
        m_workers.clear();
    }
    // Every thread is asked to quit before any of them is waited on, so all the workers wind down
    // in parallel.
    for (auto it = threads.begin(); it != threads.end(); ++it) {
        // The worker is deleted on its own thread as the thread finishes; its
        // socket goes with it.
        it.key()->deleteLater();
        it.value()->quit();
    }
    // Waiting for each thread guarantees that no worker code is still running when the client's
    // members go away.
    for (QThread* thread : qAsConst(threads)) {
        thread->wait();
        delete thread;
    }
    // The socket is detached from this client first, so the disconnected signal it may emit while
    // being deleted never reaches socketDisconnected() on a client that is half destroyed.
    if (m_commandSocket) {
        m_commandSocket->disconnect(this);
        delete m_commandSocket.data();
    }
}

int TarnwickLinkClient::maxConnections() const
{
    // Locked because workerConnected() and workerDisconnected() change these values, and the
    // latter runs on worker threads.
    QMutexLocker lock(&m_workerMutex);
    return m_maxConnections;
}

int TarnwickLinkClient::connectedWorkers() const
{
    QMutexLocker lock(&m_workerMutex);
    return m_connectedWorkers;
}

// Entries whose worker has already been deleted read as null and are skipped, so the result can be
// lower than m_workers.size().
int TarnwickLinkClient::workerCount() const
{
    QMutexLocker lock(&m_workerMutex);
    int count = 0;
    for (const QPointer<TarnwickFileWorker>& worker : m_workers)
        count += worker ? 1 : 0;
    return count;
}

// An absolute value is kept as it is; a relative one is joined to the profile folder, so
// "cert.pem" with a profile of "/data/profile" becomes "/data/profile/cert.pem".
QString TarnwickLinkClient::resolveProfileFile(const QString& value) const
{
    if (QDir::isAbsolutePath(value))
        return value;
    return QDir(m_profilePath).filePath(value);
}

// --- the command connection ------------------------------------------------------

void TarnwickLinkClient::ConnectToCloud()
{
    // Only the Connected state stops a new attempt. A call made while Connecting aborts the socket
    // and dials again.
    if (m_linkState == Connected)
        return;
    if (!QSslSocket::supportsSsl()) {
        qCritical() << "OpenSSL not supported";
        emit NoSslSupport();
        return;
    }
    // The TLS configuration has to be built from the key, CA and certificate files before the
    // socket can present them.
    if (!setupSSL()) {
        emit PrivateKeyError(tr("Login is required"));
        qDebug() << "SSL configuration not ready yet";
        return;
    }

    // Aborting a connected socket runs socketDisconnected(), which drops it.
    if (m_commandSocket)
        m_commandSocket->abort();
    // The flag is cleared for each attempt, so onConnectionError() only blames the cloud when
    // onSslError() refused it during this attempt.
    m_linkState = Connecting;
    m_peerRejected = false;
    // The socket and its signal connections are created once and kept for later attempts until
    // socketDisconnected() drops the socket.
    if (!m_commandSocket) {
        LinkSocket* socket = new LinkSocket(true);
        // Set here for the connection attempt; LinkSocket sets the same options again once
        // encryption is up.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                &TarnwickLinkClient::onSslError);
        connect(socket, &QAbstractSocket::errorOccurred, this, &TarnwickLinkClient::onConnectionError);
        connect(socket, &LinkSocket::newMessage, this, &TarnwickLinkClient::messageRecieved);
        connect(socket, &QAbstractSocket::disconnected, this, &TarnwickLinkClient::socketDisconnected);
        connect(socket, &QSslSocket::encrypted, this, &TarnwickLinkClient::socketConnected);
        connect(socket, &LinkSocket::timeToPing, this, &TarnwickLinkClient::timeToPing);
        socket->setProxy(QNetworkProxy::applicationProxy());
        m_commandSocket = socket;
    }
    // Applied on every attempt, so that a certificate obtained since the
    // last one is the one presented.
    m_commandSocket->setSslConfiguration(m_commandConfiguration);

    {
        // Workers belonging to the previous command connection are stopped before the new one
        // starts; the cloud starts new workers through ConnectDataSockets.
        QMutexLocker lock(&m_workerMutex);
        stopWorkersLocked();
    }

    qDebug() << "Connecting to" << cloudHost() << cloudPort();
    // AnyIPProtocol lets the host name resolve to IPv4 or IPv6.
    m_commandSocket->connectToHostEncrypted(cloudHost(), cloudPort(), QIODevice::ReadWrite,
                                            QAbstractSocket::AnyIPProtocol);
}

// A graceful close. All clean-up happens in socketDisconnected() once the socket reports that it
// is closed. The ping time-out also ends up here.
void TarnwickLinkClient::DisconnectFromCloud()
{
    if (m_commandSocket)
        m_commandSocket->disconnectFromHost();
}

void TarnwickLinkClient::socketConnected()
{
    qDebug() << "Command socket connected";
    // A finished handshake shows the peer is alive. The link state only turns Connected once
    // ConnectDataSockets arrives.
    m_pingTimeout.stop();
}

void TarnwickLinkClient::socketDisconnected()
{
    QAbstractSocket* socket = qobject_cast<QAbstractSocket*>(sender());
    bool commandLost = false;
    {
        QMutexLocker lock(&m_workerMutex);
        qDebug() << "Command socket disconnected";
        qDebug() << "Reason:" << (socket ? socket->errorString() : QString());
        // Only the current command socket is acted on, so a late signal from a socket that has
        // already been replaced does not tear down the live link.
        if (socket && socket == m_commandSocket.data()) {
            m_commandSocket = nullptr;
            socket->abort();
            // deleteLater() because this slot runs inside the socket's own disconnected signal.
            socket->deleteLater();
            m_pingTimeout.stop();
            m_linkState = Disconnected;
            qDebug() << "Stop workers";
            stopWorkersLocked();
            commandLost = true;
        }
    }
    // Emitted after the lock is released, so receivers run without the worker mutex held.
    if (commandLost)
        emit linkDisconnected();
}

void TarnwickLinkClient::onConnectionError(QAbstractSocket::SocketError socketError)
{
    QAbstractSocket* socket = qobject_cast<QAbstractSocket*>(sender());
    qCritical() << (socket ? socket->errorString() : QString());
    const char* name = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(socketError);
    qCritical() << (name ? name : "UnknownSocketError");

    switch (socketError) {
    // A failed handshake with no refusal from this side is taken to mean the device's identity was
    // declined. Id and key are cleared in memory only, so authRequested() cannot take its shortcut
    // and has to sign in again.
    case QAbstractSocket::SslHandshakeFailedError:
        if (m_peerRejected) {
            // The cloud was refused, not the device: its identity stays.
            qDebug() << "SSL connection refused: the cloud's certificate could not be verified";
            break;
        }
        m_deviceId.clear();
        m_deviceKey.clear();
        emit PrivateKeyError(tr("Login is required"));
        qDebug() << "SSL connection failed, certificate outdated or invalid CA";
        break;
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        m_deviceId.clear();
        m_deviceKey.clear();
        emit PrivateKeyError(tr("Login is required"));
        break;
    // Reports the same message, but the device identity is kept.
    case QAbstractSocket::ProxyConnectionRefusedError:
        emit PrivateKeyError(tr("Login is required"));
        qDebug() << "SSL connection failed, certificate outdated or invalid CA";
        break;
    default:
        break;
    }
    // Emitted for every socket error, after any of the handling above.
    emit connectionError(socketError);
}

void TarnwickLinkClient::onSslError(QList<QSslError> errors)
{
    QSslSocket* socket = qobject_cast<QSslSocket*>(sender());
    for (const QSslError& error : qAsConst(errors))
        qWarning() << "SSL notice:" << error.errorString();
    // In warnings mode every TLS error is ignored for this handshake and only reported.
    if (m_treatSslErrorsAsWarnings) {
        if (socket)
            socket->ignoreSslErrors();
        emit sslWarning(errors);
        return;
    }
    bool ignore = false;
    // A receiver decides through the reference it is given; the flag is read as soon as the emit
    // returns.
    emit sslError(errors, ignore);
    if (ignore) {
        if (socket)
            socket->ignoreSslErrors();
        return;
    }
    // The handshake is refused; say why instead of blaming the device.
    m_peerRejected = true;
    emit PrivateKeyError(
        tr("The cloud's certificate was refused: %1").arg(errors.isEmpty() ? QString() : errors.first().errorString()));
}

void TarnwickLinkClient::timeToPing()
{
    if (!m_commandSocket) {
        qCritical() << "Ping: socket closed";
        return;
    }
    // The time-out runs from the first unanswered ping: restarting it with
    // every ping would let a silent cloud keep the link forever whenever the
    // ping interval is not longer than the time-out.
    if (!m_pingTimeout.isActive())
        m_pingTimeout.start(m_pingTimeoutMs);
    LinkMessage ping;
    ping.setMessageType(LinkMessage::Ping);
    // A failed write is only logged; the time-out that is already running still ends the link if
    // no reply comes.
    if (!m_commandSocket->writeMessage(ping, WriteTimeoutMs))
        qCritical() << "Ping: socket error";
}

void TarnwickLinkClient::resetTimer()
{
    if (!m_commandSocket)
        return;
    // Drops any pending time-out and restarts the ping cycle from now.
    m_pingTimeout.stop();
    m_commandSocket->startPingTimer(m_pingInterval);
}

void TarnwickLinkClient::messageRecieved(LinkSocket* serverSocket, LinkMessage* message)
{
    if (!message)
        return;
    // Every exception is caught, so a failing handler does not unwind into the socket's signal
    // emission, and the message is still released below.
    try {
        handleMessage(serverSocket, message);
    } catch (const std::exception&) {
        qCritical().noquote() << "Critical error during handling message with type " + message->messageTypeString()
                                     + " from " + message->getSenderID();
    } catch (...) {
        qCritical().noquote() << "Critical error during handling message with type " + message->messageTypeString()
                                     + " from " + message->getSenderID();
    }
    // The newMessage receiver owns the message, and deleteLater() releases it on every path,
    // whether it was handled or an exception was caught.
    message->deleteLater();
}

void TarnwickLinkClient::handleMessage(LinkSocket* serverSocket, LinkMessage* message)
{
    // Kept as an int so that values without an enumerator fall to the default branch.
    const int type = message->getMessageType();
    switch (type) {
    case LinkMessage::BadCertificate:
        qDebug() << "Certificate declined by server";
        emit PrivateKeyError(tr("Certificate declined by server"));
        return;
    case LinkMessage::SwitchPort:
        switchPort(message);
        return;
    // The reply goes out on the socket the ping came in on; LinkSocket holds back further incoming
    // messages while this write waits.
    case LinkMessage::Ping: {
        LinkMessage reply;
        reply.setMessageType(LinkMessage::PingReply);
        reply.setResultCode(LinkMessage::OK);
        if (serverSocket)
            serverSocket->writeMessage(reply, WriteTimeoutMs);
        return;
    }
    case LinkMessage::PingReply:
        // Only the time-out is stopped; the ping timer keeps its own rhythm.
        m_pingTimeout.stop();
        return;
    case LinkMessage::ConnectDataSockets:
        connectDataSockets(message);
        return;
    // These types are accepted and deliberately get no action on the command connection.
    case LinkMessage::UpdateShare:
    case LinkMessage::GetPublicLink:
    case LinkMessage::RemovePublicLink:
        return;
    default:
        // File operations from MkDir to Rename are handled by the data connections, so here they
        // are only logged.
        if (type >= LinkMessage::MkDir && type <= LinkMessage::Rename)
            qWarning().noquote() << "TarnwickLinkClient: you sent it to wrong guy: " + message->messageTypeString()
                                        + " from " + message->getSenderID();
        return;
    }
}

void TarnwickLinkClient::switchPort(LinkMessage* message)
{
    int port = 0;
    // The port must be present, numeric and within 1..65535; a value of 0 or 70000 is ignored and
    // the link stays as it is.
    if (!isInteger(message->getData(), QStringLiteral("fuseport"), &port) || port <= 0 || port > 65535)
        return;
    // Run outside the socket's own signal: the switch waits for that socket to close.
    QMetaObject::invokeMethod(
        this,
        [this, port] {
            // Guarded by QPointer because socketDisconnected() deletes the socket later while the
            // loop below is still waiting.
            QPointer<LinkSocket> socket = m_commandSocket;
            if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
                QEventLoop loop;
                QTimer limit;
                limit.setSingleShot(true);
                connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
                // Queued, so a disconnected signal emitted synchronously inside
                // DisconnectFromCloud() quits the loop only after exec() has started. A direct
                // quit would come too early and leave the loop waiting for the limit.
                connect(socket, &QAbstractSocket::disconnected, &loop, &QEventLoop::quit, Qt::QueuedConnection);
                connect(socket, &QObject::destroyed, &loop, &QEventLoop::quit, Qt::QueuedConnection);
                socket->DisconnectFromCloud();
                limit.start(m_portSwitchWait);
                // Skips waiting when the socket closed at once or is already gone.
                if (socket && socket->state() != QAbstractSocket::UnconnectedState)
                    loop.exec();
                // If the socket is still open once m_portSwitchWait runs out, the switch is given
                // up and the old port stays.
                if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
                    qWarning() << "Unable correctly disconnect from host";
                    return;
                }
            }
            // Without this, ConnectToCloud() could return early at its Connected check.
            m_linkState = Disconnected;
            // Stored in CloudEndpoint, where ConnectToCloud() reads it through cloudPort().
            CloudEndpoint::setCloudPort(quint16(port));
            ConnectToCloud();
        },
        Qt::QueuedConnection);
}

void TarnwickLinkClient::connectDataSockets(LinkMessage* message)
{
    int count = 0;
    // Without a numeric maxConnections the message is ignored completely, and the link does not
    // become Connected.
    if (!isInteger(message->getData(), QStringLiteral("maxConnections"), &count))
        return;
    {
        QMutexLocker lock(&m_workerMutex);
        m_maxConnections = count;
        // The count restarts for this connection; workerConnected() increments it again.
        m_connectedWorkers = 0;
        m_linkState = Connected;
    }
    emit linkConnected();
    // Pinging starts only once the link is fully up.
    if (m_commandSocket)
        m_commandSocket->startPingTimer(m_pingInterval);
    // The Root update announces the host and every share to the cloud.
    sendHostUpdate(HostUpdate::Root);
    // runWorker() changes the worker list and thread map, so it runs under the lock. Workers are
    // started one at a time: with a maximum of 3, the first is started here, and workerConnected()
    // starts the second when the first connects and the third when the second connects, then stops
    // at 3.
    QMutexLocker lock(&m_workerMutex);
    runWorker();
}

// --- the data connections ---------------------------------------------------------

void TarnwickLinkClient::runWorker()
{
    // Created without a parent because it lives on its own thread; the caller must hold
    // m_workerMutex.
    TarnwickFileWorker* worker = new TarnwickFileWorker(m_host, nullptr);
    worker->setActivityJournal(m_activityJournal);
    // Queued, so workerConnected() runs on the client's thread and sender() is the worker.
    connect(worker, &TarnwickFileWorker::linkConnected, this, &TarnwickLinkClient::workerConnected,
            Qt::QueuedConnection);
    // Runs on the worker's thread: the worker is the context.
    connect(worker, &TarnwickFileWorker::linkDisconnected, worker, [this, worker] { workerDisconnected(worker); });
    // The thread is started with inherited priority and runs until the
    // worker's disconnect handler (or the destructor) asks it to quit.
    QThread* thread = TarnwickFileWorker::startInThread(worker, this);
    // The thread deletes itself once its event loop ends.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The list tells workers of the current connection apart; the map lets workerDisconnected()
    // find the thread that belongs to a worker.
    m_workers.append(QPointer<TarnwickFileWorker>(worker));
    m_workerThreads.insert(worker, thread);
}

void TarnwickLinkClient::workerConnected()
{
    TarnwickFileWorker* worker = qobject_cast<TarnwickFileWorker*>(sender());
    QMutexLocker lock(&m_workerMutex);
    // A worker of an earlier connection may report in late; it is no longer counted.
    if (worker && !m_workers.contains(QPointer<TarnwickFileWorker>(worker)))
        return;
    // Each connected worker that is still listed may start the next one, until the maximum is
    // reached.
    ++m_connectedWorkers;
    if (m_connectedWorkers < m_maxConnections)
        runWorker();
}

void TarnwickLinkClient::workerDisconnected(TarnwickFileWorker* worker)
{
    // Runs on the worker's thread, so the lock is needed for every list and count touched here.
    QMutexLocker lock(&m_workerMutex);
    if (m_shuttingDown)
        return;
    // Walks backwards so removals keep the remaining indices valid; entries for workers that are
    // already deleted are dropped as well.
    for (int i = m_workers.size() - 1; i >= 0; --i) {
        if (m_workers.at(i).data() == worker || m_workers.at(i).isNull())
            m_workers.removeAt(i);
    }
    // The count becomes the number of workers still listed, whether or not each of them has
    // connected.
    m_connectedWorkers = m_workers.size();
    // The thread is still found after stopWorkersLocked(), because that method clears only the
    // list and leaves the map alone.
    QThread* thread = m_workerThreads.take(worker);
    worker->deleteLater();
    if (thread)
        thread->quit();
}

// The caller holds m_workerMutex.
void TarnwickLinkClient::stopWorkersLocked()
{
    for (const QPointer<TarnwickFileWorker>& worker : qAsConst(m_workers)) {
        if (worker)
            QMetaObject::invokeMethod(worker.data(), "stop", Qt::QueuedConnection);
    }
    // Clearing the list makes workerConnected() ignore any late report from these workers.
    // m_workerThreads is kept so that their disconnect handlers can still quit their threads.
    m_workers.clear();
    m_connectedWorkers = 0;
}

// --- shares and notifications ------------------------------------------------------

void TarnwickLinkClient::AddLocalShare(QString shareName, QString sharePath)
{
    // Calls from other threads are queued to the owning thread with copies of the arguments, so
    // shares are only changed there.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "AddLocalShare", Qt::QueuedConnection, Q_ARG(QString, shareName),
                                  Q_ARG(QString, sharePath));
        return;
    }
    addShare(shareName, sharePath);
}

void TarnwickLinkClient::RemoveLocalShare(QString shareName)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "RemoveLocalShare", Qt::QueuedConnection, Q_ARG(QString, shareName));
        return;
    }
    removeShare(shareName);
}

void TarnwickLinkClient::AddShare(QString sharePath)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "AddShare", Qt::QueuedConnection, Q_ARG(QString, sharePath));
        return;
    }
    // A colon after the first character splits name from path: "docs:/srv/docs" gives name "docs"
    // and path "/srv/docs". Without one, the last path component names the share, so "/srv/docs"
    // also gives "docs".
    const int colon = sharePath.indexOf(QLatin1Char(':'));
    if (colon > 0)
        addShare(sharePath.left(colon), sharePath.mid(colon + 1));
    else
        addShare(QFileInfo(sharePath).fileName(), sharePath);
}

void TarnwickLinkClient::addShare(const QString& name, const QString& path)
{
    QMutexLocker lock(&m_sharesMutex);
    const QFileInfo info(path);
    // An empty name, a name already in use, or a missing or unreadable path is silently ignored.
    if (name.isEmpty() || CloudEndpoint::hasShare(name) || !info.exists() || !info.isReadable())
        return;
    const QString absolute = info.absoluteFilePath();
    CloudEndpoint::insertShare(name, absolute);
    if (m_host)
        m_host->addLocalResource(name, absolute);
    // While not Connected no update is sent; the Root update sent at ConnectDataSockets carries
    // the share then.
    if (m_linkState == Connected)
        sendHostUpdate(HostUpdate::ShareAdded, name);
}

void TarnwickLinkClient::removeShare(const QString& name)
{
    QMutexLocker lock(&m_sharesMutex);
    // An unknown name changes nothing and sends nothing.
    if (!CloudEndpoint::removeShare(name))
        return;
    if (m_host)
        m_host->removeShare(name);
    if (m_linkState == Connected)
        sendHostUpdate(HostUpdate::ShareRemoved, name);
}

void TarnwickLinkClient::sendHostUpdate(HostUpdate update, const QString& shareName)
{
    if (!m_commandSocket || !m_host)
        return;
    // Refreshed first, so the data and entry records sent reflect the current shares.
    m_host->refresh();
    LinkMessage message;
    message.setMessageType(LinkMessage::UpdateShare);
    message.setData(m_host->getData());
    message.setEntryData(m_host->getEntryData());
    // Added after setData(), so these keys overwrite any keys of the same name in the host data.
    message.insertDataValue(QStringLiteral("sharename"), m_host->hostName());
    if (update == HostUpdate::ShareAdded)
        message.insertDataValue(QStringLiteral("addfolder"), shareName);
    else if (update == HostUpdate::ShareRemoved)
        message.insertDataValue(QStringLiteral("removefolder"), shareName);
    message.insertDataValue(QStringLiteral("version"), QStringLiteral(TWK_VERSION));
    sendOnCommandSocket(message);
}

bool TarnwickLinkClient::sendOnCommandSocket(const LinkMessage& message)
{
    // False when there is no command socket or the write fails.
    return m_commandSocket && m_commandSocket->writeMessage(message, WriteTimeoutMs);
}

void TarnwickLinkClient::collectionChanged(QString collectionPath, QString localPath)
{
    if (!m_commandSocket)
        return;
    // A temporary resource describes localPath; its data and entry records form the body of the
    // message.
    LocalResource resource(localPath, collectionPath, QString(), false, nullptr);
    LinkMessage message;
    message.setMessageType(LinkMessage::CollectionChanged);
    message.setData(resource.getData());
    message.insertDataValue(QStringLiteral("collectionPath"), collectionPath);
    message.setEntryData(resource.getEntryData());
    sendOnCommandSocket(message);
}

void TarnwickLinkClient::publicLinkAdded(QString itemPath, QString link, QVariantHash linkData)
{
    if (!m_commandSocket)
        return;
    LinkMessage message;
    message.setMessageType(LinkMessage::GetPublicLink);
    message.setResultCode(LinkMessage::OK);
    message.insertDataValue(QStringLiteral("link"), link);
    // The link data travels as a nested QVariantHash, one of the map types the receiving
    // readValue() accepts.
    message.insertDataValue(QStringLiteral("linkData"), QVariant(linkData));
    message.insertDataValue(QStringLiteral("itemPath"), itemPath);
    sendOnCommandSocket(message);
}

// --- device identity -----------------------------------------------------------------

QString TarnwickLinkClient::deviceKeyFor(const QString& deviceId, const QString& userName, const QString& password)
{
    // The key is deterministic: "ab", "u" and "p" give the Base64 of "ab:u:p", which is
    // "YWI6dTpw". That is what lets authRequested() recognise credentials it has already used.
    return QString::fromLatin1(
        (deviceId + QLatin1Char(':') + userName + QLatin1Char(':') + password).toUtf8().toBase64());
}

QString TarnwickLinkClient::randomKey(int count)
{
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString key;
    // Capped at the 62 characters of the alphabet because the key never repeats a character; a
    // count of zero or less gives an empty key.
    count = qMin(count, int(alphabet.size()));
    while (key.size() < count) {
        const QChar c = alphabet.at(int(QRandomGenerator::system()->generate() % quint32(alphabet.size())));
        // A character already in the key is drawn again, so a key of 10 holds 10 distinct
        // characters.
        if (!key.contains(c))
            key.append(c);
    }
    return key;
}

bool TarnwickLinkClient::writeSecretFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    // Narrowed before anything is written, also for a file that existed.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // True only when every byte has been written.
    return file.write(content) == content.size();
}

void TarnwickLinkClient::loadDeviceId()
{
    const QString idPath = QDir(m_profilePath).filePath(QLatin1String(DeviceIdFile));
    if (QFile::exists(idPath)) {
        m_deviceId = firstLine(idPath);
        // Kept so that a failed sign-in in authRequested() can restore this id.
        m_savedDeviceId = m_deviceId;
        qDebug() << "Device Id:" << m_deviceId;
    }
    const QString keyPath = QDir(m_profilePath).filePath(QLatin1String(DeviceKeyFile));
    QFile keyFile(keyPath);
    if (keyFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        m_deviceKey = QString::fromUtf8(keyFile.readLine()).trimmed();
        qDebug() << "Device key loaded from" << keyPath;
    } else {
        // Without a key file the key equals the id, the same form that createDeviceId() without
        // credentials produces.
        m_deviceKey = m_deviceId;
    }
}

void TarnwickLinkClient::createDeviceId()
{
    // Replaces any earlier id. A failed write only affects the log line; the new id is used in
    // memory regardless.
    m_deviceId = randomKey(10);
    const QString idPath = QDir(m_profilePath).filePath(QLatin1String(DeviceIdFile));
    if (writeSecretFile(idPath, m_deviceId.toUtf8() + '\n'))
        qInfo() << "Saving device id" << m_deviceId << "to" << idPath;
    m_deviceKey = m_deviceId;
}

void TarnwickLinkClient::createDeviceId(QString userName, QString password)
{
    m_deviceId = randomKey(10);
    const QString idPath = QDir(m_profilePath).filePath(QLatin1String(DeviceIdFile));
    if (writeSecretFile(idPath, m_deviceId.toUtf8() + '\n'))
        qInfo() << "Saving device id" << m_deviceId << "to" << idPath;
    // The key is derived from the new id and the credentials, so each new id also gives a new key.
    m_deviceKey = deviceKeyFor(m_deviceId, userName, password);
    const QString keyPath = QDir(m_profilePath).filePath(QLatin1String(DeviceKeyFile));
    if (writeSecretFile(keyPath, m_deviceKey.toUtf8() + '\n'))
        qInfo() << "Saving device key to" << keyPath;
}

void TarnwickLinkClient::clearDeviceId()
{
    // The id is stashed so that authRequested() can put it back if sign-in fails.
    m_savedDeviceId = m_deviceId;
    m_deviceId.clear();
}

bool TarnwickLinkClient::keyAuthRequested(QString key)
{
    // An empty key never matches, even when no device id is set.
    return !key.isEmpty() && key == m_deviceId;
}

void TarnwickLinkClient::RemoveUserKey()
{
    // Only the private key and the certificate are removed; the CA file stays.
    if (QFile::exists(m_certFile))
        QFile::remove(m_certFile);
    if (QFile::exists(m_keyFile))
        QFile::remove(m_keyFile);
}

void TarnwickLinkClient::ResetDeviceId()
{
    DisconnectFromCloud();
    // The cloud is told to drop the key while m_deviceId still holds the id that removeDeviceKey()
    // sends; this REST call blocks.
    if (!m_deviceId.isEmpty())
        removeDeviceKey();
    m_deviceId.clear();
    m_deviceKey.clear();
    // Both identity files are removed, so the next start finds no identity.
    QFile::remove(QDir(m_profilePath).filePath(QLatin1String(DeviceIdFile)));
    QFile::remove(QDir(m_profilePath).filePath(QLatin1String(DeviceKeyFile)));
    RemoveUserKey();
    emit PrivateKeyError(tr("Login is required"));
    qDebug() << "Device reset";
}

// --- REST ---------------------------------------------------------------------------

QUrl TarnwickLinkClient::restUrlFor(const QString& suffix) const
{
    QUrl url = m_restUrl;
    QString path = url.path();
    // Trailing slashes are stripped so the suffix joins cleanly: a path of "/api/" with "/getca"
    // becomes "/api/getca".
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + suffix);
    return url;
}

QByteArray TarnwickLinkClient::csrBoundary()
{
    // The same boundary has to appear in the body and in the content-type header that fetchCert()
    // sends.
    return QByteArrayLiteral("9JDS5X15AV649ZV579P");
}

// A multipart form with two fields, csr and user, each closed by CRLF, and a final closing
// boundary.
QByteArray TarnwickLinkClient::csrRequestBody(const QByteArray& csr, const QString& userName)
{
    const QByteArray boundary = csrBoundary();
    QByteArray body;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"csr\"\r\n\r\n";
    body += csr + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"user\"\r\n\r\n";
    body += userName.toUtf8() + "\r\n";
    body += "--" + boundary + "--\r\n";
    return body;
}

bool TarnwickLinkClient::postRequest(const QUrl& url, const QByteArray& authorization, const QByteArray& body,
                                     const QByteArray& contentType)
{
    QNetworkRequest request(url);
    request.setRawHeader("authorization", authorization);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      contentType.isEmpty() ? QByteArrayLiteral("application/x-www-form-urlencoded") : contentType);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    // REST requests trust the system CAs plus any configured REST CAs, not the CA file that the
    // command connection uses.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!m_restCaCertificates.isEmpty())
        tls.addCaCertificates(m_restCaCertificates);
    request.setSslConfiguration(tls);
    request.setTransferTimeout(m_restTimeout);

    // Reset before posting, so only a reply that requestFinished() accepts can make the result
    // true.
    m_requestOk = false;
    QNetworkReply* reply = post(request, body);
    // A cloud that never answers fails the request instead of holding the caller forever.
    QTimer limit;
    limit.setSingleShot(true);
    // The limit aborts the reply after m_restTimeout. The abort still ends in requestFinished(),
    // which quits the loop.
    connect(&limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit.start(m_restTimeout);
    // A nested event loop blocks the caller until requestFinished() quits it; other events, socket
    // signals included, are handled in the meantime.
    m_requestLoop.exec();
    return m_requestOk;
}

void TarnwickLinkClient::requestFinished(QNetworkReply* reply)
{
    m_requestOk = false;
    // Success needs a response header as well as a clean transfer; a reply with no error but none
    // of the four headers counts as a failure.
    if (reply->error() == QNetworkReply::NoError) {
        if (reply->hasRawHeader("cafile")) {
            qDebug() << "CA received";
            // The response body is the CA in PEM and replaces the whole file.
            QFile file(m_caFile);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(reply->readAll());
            m_requestOk = true;
        } else if (reply->hasRawHeader("certfile")) {
            qDebug() << "Certificate received";
            QFile file(m_certFile);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(reply->readAll());
            m_requestOk = true;
        } else if (reply->hasRawHeader("authentication-success")) {
            qDebug() << "Authorization succeeded";
            m_requestOk = true;
        } else if (reply->hasRawHeader("accountcreated-success")) {
            qDebug() << "Account created";
            m_requestOk = true;
        }
    } else {
        const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
        qDebug() << "REST error:" << (name ? name : "") << reply->errorString();
        qDebug() << "Response code:" << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    // Every reply of this manager ends up here through the finished signal connected in the
    // constructor.
    m_requestLoop.quit();
    reply->deleteLater();
}

void TarnwickLinkClient::onSslErrors(QNetworkReply* reply, QList<QSslError> errors)
{
    for (const QSslError& error : qAsConst(errors))
        qWarning() << "SSL notice:" << error.errorString();
    // The same policy as onSslError(), applied to REST replies; refusing here sets no flag.
    if (m_treatSslErrorsAsWarnings) {
        qDebug() << "Ingoring SSL error";
        reply->ignoreSslErrors();
        emit sslWarning(errors);
        return;
    }
    bool ignore = false;
    emit sslError(errors, ignore);
    if (ignore)
        reply->ignoreSslErrors();
}

bool TarnwickLinkClient::fetchCA()
{
    // The device id is sent as the authorization, in the form "device:<id>".
    return postRequest(restUrlFor(QStringLiteral("/getca")), "device:" + m_deviceId.toUtf8(), QByteArray());
}

bool TarnwickLinkClient::fetchCert(QByteArray csr)
{
    // The CSR is sent under m_userName, which requestNewCert() sets before calling this.
    return postRequest(restUrlFor(QStringLiteral("/signcsr")), "device:" + m_deviceId.toUtf8(),
                       csrRequestBody(csr, m_userName), "multipart/form-data; boundary=" + csrBoundary());
}

void TarnwickLinkClient::removeDeviceKey()
{
    QUrl url = restUrlFor(QStringLiteral("/removekey"));
    url.setHost(cloudHost());
    // The result is ignored; the reset goes ahead whether or not the cloud removed the key.
    postRequest(url, "device:" + m_deviceId.toUtf8(), QByteArray());
}

bool TarnwickLinkClient::genPrivateKey()
{
    // The 2048-bit key is sealed with the device key, so setupSSL() can only open it with that
    // same device key.
    return m_keyGenerator->genPrivateKeyToFile(2048, m_keyFile, m_deviceKey.toLocal8Bit().constData());
}

QByteArray TarnwickLinkClient::genCertificateSignRequest(QString commonName)
{
    bool ok = false;
    const QByteArray csr = m_keyGenerator->genCSRToBytes(ok, m_keyFile, m_deviceKey.toLocal8Bit().constData(),
                                                         commonName);
    // An empty result tells requestNewCert() that the CSR could not be generated.
    return ok ? csr : QByteArray();
}

bool TarnwickLinkClient::verifyCert(QSslCertificate certificate)
{
    return !certificate.isNull();
}

// --- provisioning ---------------------------------------------------------------------

bool TarnwickLinkClient::authRequested(QString userName, QString password)
{
    // Signed in already with these credentials, and the identity is complete.
    if (!m_deviceKey.isEmpty() && !m_deviceId.isEmpty() && m_deviceKey == deviceKeyFor(m_deviceId, userName, password)
        && QFile::exists(m_keyFile) && QFile::exists(m_certFile))
        return true;

    m_linkState = Authorizing;
    qDebug() << "Checking auth for" << userName;
    QUrl url = m_restUrl;
    // setPath() replaces the configured path with an absolute one, unlike restUrlFor(), which
    // appends.
    url.setPath(QStringLiteral("/rest/checkauth"));
    const QByteArray credentials = (userName + QLatin1Char(':') + password).toUtf8().toBase64();
    const bool ok = postRequest(url, "basic:" + credentials, QByteArray());
    if (ok) {
        // Signing in always makes a new device id and key before any certificate is requested.
        if (requestNewCert(userName, password)) {
            qDebug() << "Auth OK, connecting";
            ConnectToCloud();
        } else {
            qDebug() << "Cert request error";
            emit PrivateKeyError(tr("Certificate request error"));
        }
    } else {
        // Puts back the id saved by loadDeviceId() or clearDeviceId().
        m_deviceId = m_savedDeviceId;
        qDebug() << "Auth error";
        emit PrivateKeyError(tr("Authorization error"));
    }
    // Reflects only the credential check; a failed certificate request still returns true and is
    // reported through PrivateKeyError.
    return ok;
}

bool TarnwickLinkClient::requestNewCert(QString userName, QString password)
{
    m_userName = userName;
    qDebug() << "Generating device key...";
    createDeviceId(userName, password);
    return requestNewCert(m_userName);
}

bool TarnwickLinkClient::requestNewCert(QString userName)
{
    m_linkState = Authorizing;
    // An empty user name gives an identity based on the id alone, and the id then also serves as
    // the user name.
    if (userName.isEmpty()) {
        qDebug() << "Generating device id...";
        createDeviceId();
        m_userName = m_deviceId;
    } else {
        m_userName = userName;
    }

    // A key sealed under an earlier device key can never be opened again; it
    // and the certificate made for it are replaced now rather than failing at
    // the next connection.
    QFile existingKey(m_keyFile);
    if (existingKey.open(QIODevice::ReadOnly)) {
        const QByteArray pem = existingKey.readAll();
        existingKey.close();
        // Older key formats need legacy ciphers switched on before Qt can read them.
        if (SslHelper::needsLegacyCipher(pem))
            SslHelper::enableLegacyCiphers();
        // A key that does not open with the current device key is removed along with its
        // certificate, so both are made again below.
        if (QSslKey(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, m_deviceKey.toLatin1()).isNull()) {
            qDebug() << "Private key does not open with the new device key; making a new one";
            RemoveUserKey();
        }
    }

    // The key is generated when it is missing, including when it was removed just above.
    if (!QFile(m_keyFile).open(QIODevice::ReadOnly)) {
        emit PrivateKeyStatus(tr("Generating private key..."));
        qDebug() << "Generating private key...";
        genPrivateKey();
    }
    // The CA is fetched only when no CA file exists yet.
    if (!QFile(m_caFile).open(QIODevice::ReadOnly)) {
        qDebug() << "Requesting server CA...";
        emit PrivateKeyStatus(tr("Requesting server CA..."));
        if (!fetchCA()) {
            emit PrivateKeyError(tr("Can't get server CA"));
            return false;
        }
    }
    // A certificate is requested only when none exists, using a CSR for m_userName signed with the
    // key above.
    if (!QFile(m_certFile).open(QIODevice::ReadOnly)) {
        qDebug() << "Requesting certificate...";
        const QByteArray csr = genCertificateSignRequest(m_userName);
        if (csr.isEmpty()) {
            qDebug() << "Can't generate CSR";
            emit PrivateKeyError(tr("Can't generate certificate sign request"));
            return false;
        }
        emit PrivateKeyStatus(tr("Requesting certificate..."));
        if (!fetchCert(csr)) {
            emit PrivateKeyError(tr("Certificate request error"));
            return false;
        }
    }
    // Provisioning is finished; the caller goes on to ConnectToCloud().
    m_linkState = Connecting;
    emit accountCreated(cloudHost(), m_userName);
    return true;
}

bool TarnwickLinkClient::createAccountRequested(QString server, QString userName, QString password, QByteArray postData)
{
    m_linkState = Authorizing;
    QUrl url = restUrlFor(QStringLiteral("/adduser"));
    // The account is created on the given server, with the current device id as the authorization.
    url.setHost(server);
    if (!postRequest(url, "device:" + m_deviceId.toUtf8(), postData))
        return false;
    // Host and REST host are switched only after the cloud accepted the account.
    CloudEndpoint::setCloudHost(server);
    m_restUrl.setHost(server);
    if (requestNewCert(userName, password))
        ConnectToCloud();
    // The outcome of the last REST request made: a failed CA or certificate fetch gives false, and
    // if none was needed it is the add-user result.
    return m_requestOk;
}

bool TarnwickLinkClient::setupSSL()
{
    // The files are checked in the order key, CA, certificate; the first one that fails ends the
    // setup with false.
    QFile keyFile(m_keyFile);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        qWarning() << "Private key not found" << m_keyFile;
        return false;
    }
    qDebug() << "Loading private key...";
    emit PrivateKeyStatus(tr("Loading private key..."));
    const QByteArray keyPem = keyFile.readAll();
    keyFile.close();
    if (SslHelper::needsLegacyCipher(keyPem))
        SslHelper::enableLegacyCiphers();
    // The device key is the passphrase, the same one used when the key was generated.
    const QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, m_deviceKey.toLatin1());
    if (key.isNull()) {
        emit PrivateKeyError(tr("Private key access error"));
        qDebug() << "Error loading private key with the current device key";
        // The certificate was made for that key and is of no use without it.
        RemoveUserKey();
        return false;
    }

    QFile caFile(m_caFile);
    if (!caFile.open(QIODevice::ReadOnly)) {
        qWarning() << "CA not found" << m_caFile;
        return false;
    }
    // Only the first certificate is checked, but every CA in the file is trusted.
    const QList<QSslCertificate> cas = QSslCertificate::fromData(caFile.readAll(), QSsl::Pem);
    if (cas.isEmpty() || cas.first().isNull()) {
        emit PrivateKeyError(tr("Error loading server CA"));
        return false;
    }

    QFile certFile(m_certFile);
    if (!certFile.open(QIODevice::ReadOnly)) {
        qWarning() << "Certificate not found" << m_certFile;
        return false;
    }
    const QList<QSslCertificate> certs = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    if (certs.isEmpty() || certs.first().isNull()) {
        emit PrivateKeyError(tr("Error loading device certificate"));
        return false;
    }
    const QSslCertificate& local = certs.first();

    // Starts from the default configuration, so its other settings stay as they are.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPrivateKey(key);
    configuration.setCaCertificates(cas);
    configuration.setLocalCertificate(local);
    // The cloud must prove who it is: its certificate chains to the CA it
    // gave us and names the host we dial. TreatSslErrorsAsWarnings is the
    // explicit way around this (onSslError).
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // The command connection keeps peer verification; the copy given to CloudEndpoint below may
    // drop it.
    m_commandConfiguration = configuration;
    // The data connections cannot ask anyone about a cloud that fails
    // verification; when the settings accept such a cloud (reported as a
    // warning on the command connection), they connect without verifying.
    if (m_treatSslErrorsAsWarnings)
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    CloudEndpoint::setSslConfiguration(configuration);

    const QStringList names = local.subjectInfo(QSslCertificate::CommonName);
    // The certificate's common name becomes the user name; without one, the device id is used.
    m_userName = names.isEmpty() || names.first().isEmpty() ? m_deviceId : names.first();
    // Computed the same way LinkSocket computes peer IDs: the hex MD5 of the certificate in PEM.
    m_certHash = QString::fromLatin1(QCryptographicHash::hash(local.toPem(), QCryptographicHash::Md5).toHex());
    // Only the dates of the validity period are reported, in Qt's text format.
    const QString validFrom = local.effectiveDate().date().toString(Qt::TextDate);
    const QString validTo = local.expiryDate().date().toString(Qt::TextDate);
    emit SslOK(m_userName, m_deviceId, m_certHash, validFrom, validTo);
    emit PrivateKeyStatus(tr("Connecting..."));
    return true;
}
