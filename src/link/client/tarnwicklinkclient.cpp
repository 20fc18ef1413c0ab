#include "tarnwicklinkclient.h"

#include "cloudendpoint.h"
#include "cloudresource.h"
#include "hostresource.h"
#include "linksocket.h"
#include "localresource.h"
#include "settingskeys.h"
#include "sslhelper.h"
#include "tarnwickfileworker.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>
#include <QDeadlineTimer>
#include <QThread>

#include <exception>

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

const int WriteTimeoutMs = 3000;

QVariant setting(const QSettings* settings, System key)
{
    return settings ? SettingsKeys::value(*settings, key) : SettingsKeys::defaultValue(key);
}

bool isInteger(const QHash<QString, QVariant>& data, const QString& key, int* value)
{
    const auto it = data.constFind(key);
    if (it == data.constEnd())
        return false;
    bool ok = false;
    *value = it.value().toInt(&ok);
    return ok;
}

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
    : QObject(parent)
    , m_settings(settings)
    , m_host(host)
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QSslCertificate>("QSslCertificate");
    qRegisterMetaType<LinkMessage::LinkMessageType>("LinkMessage::LinkMessageType");
    qRegisterMetaType<LinkMessage::LinkMessageResult>("LinkMessage::LinkMessageResult");
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");

    CloudEndpoint::setCloudHost(setting(settings, System::NetworkHost).toString());
    CloudEndpoint::setCloudPort(quint16(setting(settings, System::NetworkPort).toUInt()));
    QUrl restUrl(setting(settings, System::NetworkRestUrl).toString());
    restUrl.setHost(cloudHost());
    restUrl.setPort(setting(settings, System::NetworkRestPort).toInt());
    CloudResource::m_maxFileSize = setting(settings, System::NetworkMaxFileSize).toLongLong();
    m_treatSslErrorsAsWarnings = setting(settings, System::NetworkTreatSslErrorsAsWarnings).toBool();
    m_profilePath = setting(settings, System::FileNodeProfilePath).toString();
    if (m_profilePath.isEmpty())
        m_profilePath = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    m_maxConnections = 5;
    m_linkState = Disconnected;

    m_pingTimeout.setSingleShot(false);
    connect(&m_pingTimeout, &QTimer::timeout, this, &TarnwickLinkClient::DisconnectFromCloud);
    m_attemptTimer.setSingleShot(true);
    connect(&m_attemptTimer, &QTimer::timeout, this, &TarnwickLinkClient::giveUpAttempt);

    qInfo() << "Profile:" << m_profilePath;
    makePrivateDir(m_profilePath);
    DeviceProvisioner::Files files;
    files.profilePath = m_profilePath;
    files.caFile = resolveProfileFile(setting(settings, System::NetworkCA).toString());
    files.certFile = resolveProfileFile(setting(settings, System::NetworkCert).toString());
    files.keyFile = resolveProfileFile(setting(settings, System::NetworkPKey).toString());
    for (const QString& file : {files.caFile, files.certFile, files.keyFile})
        makePrivateDir(QFileInfo(file).absolutePath());

    QList<QSslCertificate> restCaCertificates;
    const QString restCa = setting(settings, System::NetworkRestCA).toString();
    if (!restCa.isEmpty()) {
        restCaCertificates = QSslCertificate::fromPath(resolveProfileFile(restCa), QSsl::Pem);
        if (restCaCertificates.isEmpty())
            qWarning() << "No certificate in" << restCa;
    }

    m_provisioner = new DeviceProvisioner(files, restUrl, this);
    m_provisioner->setRestCaCertificates(restCaCertificates);
    m_provisioner->setTreatSslErrorsAsWarnings(m_treatSslErrorsAsWarnings);
    connect(m_provisioner, &DeviceProvisioner::status, this, &TarnwickLinkClient::PrivateKeyStatus);
    connect(m_provisioner, &DeviceProvisioner::error, this, &TarnwickLinkClient::PrivateKeyError);
    connect(m_provisioner, &DeviceProvisioner::sslError, this, &TarnwickLinkClient::sslError);
    connect(m_provisioner, &DeviceProvisioner::sslWarning, this, &TarnwickLinkClient::sslWarning);
    connect(m_provisioner, &DeviceProvisioner::provisioningStarted, this, &TarnwickLinkClient::provisioningStarted);
    connect(m_provisioner, &DeviceProvisioner::accountCreated, this, [this](QString host, QString user) {
        m_linkState = Connecting;
        emit accountCreated(host, user);
    });
    connect(m_provisioner, &DeviceProvisioner::provisioned, this, &TarnwickLinkClient::ConnectToCloud);
    connect(m_provisioner, &DeviceProvisioner::finished, this, &TarnwickLinkClient::provisioningFinished);
}

void TarnwickLinkClient::provisioningStarted()
{
    // The link waits for the sign-in: it comes back with whichever identity
    // the sign-in leaves in place.
    DisconnectFromCloud();
    m_linkState = Authorizing;
    emit signInStarted();
}

void TarnwickLinkClient::provisioningFinished(bool succeeded)
{
    emit signInFinished(succeeded);
    if (succeeded)
        return;
    // The old identity is still in place; the link comes back with it once
    // everyone has heard how the sign-in ended.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_provisioner->hasIdentity() && !m_provisioner->isBusy())
                ConnectToCloud();
        },
        Qt::QueuedConnection);
}

void TarnwickLinkClient::setCloudHost(const QString& host)
{
    if (host.isEmpty() || host == cloudHost())
        return;
    qDebug() << "Cloud host:" << host;
    CloudEndpoint::setCloudHost(host);
    m_provisioner->setRestHost(host);
}

TarnwickLinkClient::~TarnwickLinkClient()
{
    stopWorkers();
    if (m_commandSocket) {
        m_commandSocket->disconnect(this);
        delete m_commandSocket.data();
    }
}

bool TarnwickLinkClient::stopWorkers(int timeoutMs)
{
    QList<DataConnectionRoster::Worker> workers;
    {
        QMutexLocker lock(&m_workerMutex);
        // From here on a worker's disconnect handler leaves this object alone.
        m_shuttingDown = true;
        workers = m_roster.takeAll();
    }
    // Quitting a thread is all it takes: its worker, and the worker's socket,
    // are deleted on that thread as it finishes. Nothing is posted into the
    // worker's event queue from here.
    for (const DataConnectionRoster::Worker& entry : qAsConst(workers))
        entry.thread->quit();
    // Also the threads of workers that ended but whose thread is still
    // winding down: a running QThread must not be deleted with its parent.
    // One deadline for all: shutting down must not take a wait per worker.
    const QList<QThread*> threads = findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
    QDeadlineTimer deadline(timeoutMs);
    int stuck = 0;
    for (QThread* thread : threads) {
        if (thread->wait(deadline)) {
            m_workersEnded->load(std::memory_order_acquire);
            delete thread;
            continue;
        }
        // Deleting a running thread aborts the process, and so would its
        // parent's destruction: it stays, on its own.
        thread->setParent(nullptr);
        m_abandonedThreads.append(thread);
        ++stuck;
    }
    if (stuck > 0)
        qWarning().noquote() << QStringLiteral("%1 file worker(s) did not stop within %2 ms; leaving them behind")
                                    .arg(stuck)
                                    .arg(timeoutMs);
    return m_abandonedThreads.isEmpty();
}

int TarnwickLinkClient::maxConnections() const
{
    QMutexLocker lock(&m_workerMutex);
    return m_maxConnections;
}

int TarnwickLinkClient::connectedWorkers() const
{
    QMutexLocker lock(&m_workerMutex);
    return m_roster.connectedCount();
}

int TarnwickLinkClient::workerCount() const
{
    QMutexLocker lock(&m_workerMutex);
    return m_roster.liveCount();
}

QString TarnwickLinkClient::resolveProfileFile(const QString& value) const
{
    if (QDir::isAbsolutePath(value))
        return value;
    return QDir(m_profilePath).filePath(value);
}

// --- the command connection ------------------------------------------------------

void TarnwickLinkClient::ConnectToCloud()
{
    if (m_linkState == Connected)
        return;
    if (m_provisioner->isBusy()) {
        qDebug() << "A sign-in is under way";
        return;
    }
    // A device never signed in has nothing to present: said before the TLS
    // library is asked, which would load and initialise it for nothing.
    if (!QFileInfo::exists(m_provisioner->keyFile())) {
        qWarning() << "Private key not found" << m_provisioner->keyFile();
        emit PrivateKeyError(tr("Login is required"));
        qDebug() << "SSL configuration not ready yet";
        return;
    }
    if (!QSslSocket::supportsSsl()) {
        qCritical() << "OpenSSL not supported";
        emit NoSslSupport();
        return;
    }
    if (!setupSSL()) {
        emit PrivateKeyError(tr("Login is required"));
        qDebug() << "SSL configuration not ready yet";
        return;
    }

    // Aborting a connected socket runs socketDisconnected(), which drops it.
    if (m_commandSocket)
        m_commandSocket->abort();
    m_linkState = Connecting;
    m_peerRejected = false;
    if (!m_commandSocket) {
        LinkSocket* socket = new LinkSocket(true);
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
    m_commandSocket->setSslConfiguration(*m_commandConfiguration);

    {
        QMutexLocker lock(&m_workerMutex);
        stopWorkersLocked();
    }

    qDebug() << "Connecting to" << cloudHost() << cloudPort();
    m_commandSocket->connectToHostEncrypted(cloudHost(), cloudPort(), QIODevice::ReadWrite,
                                            QAbstractSocket::AnyIPProtocol);
    m_attemptTimer.start(m_connectTimeoutMs);
}

void TarnwickLinkClient::giveUpAttempt()
{
    if (m_linkState != Connecting || !m_commandSocket || m_commandSocket->state() == QAbstractSocket::UnconnectedState)
        return;
    qWarning() << "The cloud did not bring the link up within" << m_connectTimeoutMs << "ms; giving up this attempt";
    emit connectionError(QAbstractSocket::SocketTimeoutError);
    // A socket that was connected reports its disconnection, which drops it.
    m_commandSocket->abort();
}

void TarnwickLinkClient::DisconnectFromCloud()
{
    if (m_commandSocket)
        m_commandSocket->disconnectFromHost();
}

void TarnwickLinkClient::socketConnected()
{
    qDebug() << "Command socket connected";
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
        if (socket && socket == m_commandSocket.data()) {
            m_commandSocket = nullptr;
            m_attemptTimer.stop();
            socket->abort();
            socket->deleteLater();
            m_pingTimeout.stop();
            m_linkState = Disconnected;
            qDebug() << "Stop workers";
            stopWorkersLocked();
            commandLost = true;
        }
    }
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
    case QAbstractSocket::SslHandshakeFailedError:
        if (m_peerRejected) {
            // The cloud was refused, not the device: its identity stays.
            qDebug() << "SSL connection refused: the cloud's certificate could not be verified";
            break;
        }
        // A connection error like any other: a portal, a proxy or a cloud
        // having a bad moment fails a handshake just as well. The identity
        // stays as it is and the controller retries; a cloud that refuses the
        // device's certificate says so with BadCertificate.
        qDebug() << "SSL connection failed, certificate outdated or invalid CA";
        break;
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        m_provisioner->forgetIdentity();
        emit PrivateKeyError(tr("Login is required"));
        break;
    case QAbstractSocket::ProxyConnectionRefusedError:
        emit PrivateKeyError(tr("Login is required"));
        qDebug() << "SSL connection failed, certificate outdated or invalid CA";
        break;
    default:
        break;
    }
    emit connectionError(socketError);
}

void TarnwickLinkClient::onSslError(QList<QSslError> errors)
{
    QSslSocket* socket = qobject_cast<QSslSocket*>(sender());
    for (const QSslError& error : qAsConst(errors))
        qWarning() << "SSL notice:" << error.errorString();
    if (m_treatSslErrorsAsWarnings) {
        if (socket)
            socket->ignoreSslErrors();
        emit sslWarning(errors);
        return;
    }
    bool ignore = false;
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
    if (!m_commandSocket->writeMessage(ping, WriteTimeoutMs))
        qCritical() << "Ping: socket error";
}

void TarnwickLinkClient::resetTimer()
{
    if (!m_commandSocket)
        return;
    m_pingTimeout.stop();
    m_commandSocket->startPingTimer(m_pingInterval);
}

void TarnwickLinkClient::messageRecieved(LinkSocket* serverSocket, LinkMessage* message)
{
    if (!message)
        return;
    try {
        handleMessage(serverSocket, message);
    } catch (const std::exception&) {
        qCritical().noquote() << "Critical error during handling message with type " + message->messageTypeString()
                                     + " from " + message->getSenderID();
    } catch (...) {
        qCritical().noquote() << "Critical error during handling message with type " + message->messageTypeString()
                                     + " from " + message->getSenderID();
    }
    message->deleteLater();
}

void TarnwickLinkClient::handleMessage(LinkSocket* serverSocket, LinkMessage* message)
{
    const int type = message->getMessageType();
    switch (type) {
    case LinkMessage::BadCertificate:
        qDebug() << "Certificate declined by server";
        emit PrivateKeyError(tr("Certificate declined by server"));
        return;
    case LinkMessage::SwitchPort:
        switchPort(message);
        return;
    case LinkMessage::Ping: {
        LinkMessage reply;
        reply.setMessageType(LinkMessage::PingReply);
        reply.setResultCode(LinkMessage::OK);
        if (serverSocket)
            serverSocket->writeMessage(reply, WriteTimeoutMs);
        return;
    }
    case LinkMessage::PingReply:
        m_pingTimeout.stop();
        return;
    case LinkMessage::ConnectDataSockets:
        connectDataSockets(message);
        return;
    case LinkMessage::UpdateShare:
    case LinkMessage::GetPublicLink:
    case LinkMessage::RemovePublicLink:
        return;
    default:
        if (type >= LinkMessage::MkDir && type <= LinkMessage::Rename)
            qWarning().noquote() << "TarnwickLinkClient: you sent it to wrong guy: " + message->messageTypeString()
                                        + " from " + message->getSenderID();
        return;
    }
}

void TarnwickLinkClient::switchPort(LinkMessage* message)
{
    int port = 0;
    if (!isInteger(message->getData(), QStringLiteral("fuseport"), &port) || port <= 0 || port > 65535)
        return;
    // Run outside the socket's own signal: the switch waits for that socket to close.
    QMetaObject::invokeMethod(
        this,
        [this, port] {
            QPointer<LinkSocket> socket = m_commandSocket;
            if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
                QEventLoop loop;
                QTimer limit;
                limit.setSingleShot(true);
                connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
                connect(socket, &QAbstractSocket::disconnected, &loop, &QEventLoop::quit, Qt::QueuedConnection);
                connect(socket, &QObject::destroyed, &loop, &QEventLoop::quit, Qt::QueuedConnection);
                socket->DisconnectFromCloud();
                limit.start(m_portSwitchWait);
                if (socket && socket->state() != QAbstractSocket::UnconnectedState)
                    loop.exec();
                if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
                    qWarning() << "Unable correctly disconnect from host";
                    return;
                }
            }
            m_linkState = Disconnected;
            CloudEndpoint::setCloudPort(quint16(port));
            ConnectToCloud();
        },
        Qt::QueuedConnection);
}

void TarnwickLinkClient::connectDataSockets(LinkMessage* message)
{
    int count = 0;
    if (!isInteger(message->getData(), QStringLiteral("maxConnections"), &count))
        return;
    int granted = 0;
    {
        QMutexLocker lock(&m_workerMutex);
        granted = m_roster.request(count);
        m_maxConnections = m_roster.requested();
        m_linkState = Connected;
    }
    m_attemptTimer.stop();
    // Every connection costs a thread and a socket here; a cloud that keeps
    // asking must not be able to exhaust them.
    if (granted < qMax(1, count))
        qWarning().noquote() << QStringLiteral(
                                    "Cloud asked for %1 more data connections; opening %2, %3 at most in all")
                                    .arg(count)
                                    .arg(granted)
                                    .arg(m_roster.limit());
    emit linkConnected();
    if (m_commandSocket)
        m_commandSocket->startPingTimer(m_pingInterval);
    sendHostUpdate(HostUpdate::Root);
    QMutexLocker lock(&m_workerMutex);
    if (m_roster.wantsWorker())
        runWorkerLocked();
}

// --- the data connections ---------------------------------------------------------

void TarnwickLinkClient::runWorkerLocked()
{
    // Called with the worker mutex held. Once the workers were stopped for
    // good, the cloud may still ask for data connections: none is started.
    if (m_shuttingDown)
        return;
    TarnwickFileWorker* worker = new TarnwickFileWorker(m_host, nullptr);
    worker->setActivityJournal(m_activityJournal);
    const quint64 token = m_roster.add(worker);
    // The worker's reports carry its token: by the time a queued report is
    // delivered here the worker may be gone on its own thread, so neither the
    // report nor its bookkeeping may touch the worker object.
    connect(
        worker, &TarnwickFileWorker::linkConnected, this, [this, token] { workerConnected(token); },
        Qt::QueuedConnection);
    // Runs on the worker's thread: the worker is the context.
    connect(worker, &TarnwickFileWorker::linkDisconnected, worker, [this, token] { workerDisconnected(token); });
    // The thread is started with inherited priority and runs until the
    // worker's disconnect handler (or the destructor) asks it to quit.
    // The worker's end is handed over to the thread that frees its thread
    // (see m_workersEnded); destroyed() is emitted on the worker's thread.
    connect(worker, &QObject::destroyed, [ended = m_workersEnded] { ended->fetch_add(1, std::memory_order_release); });
    QThread* thread = TarnwickFileWorker::startInThread(worker, this);
    connect(thread, &QThread::finished, thread, [thread, ended = m_workersEnded] {
        ended->load(std::memory_order_acquire);
        thread->deleteLater();
    });
    m_roster.setThread(token, thread);
}

void TarnwickLinkClient::workerConnected(quint64 token)
{
    if (m_workerEventHook)
        m_workerEventHook(WorkerEvent::Connected);
    QMutexLocker lock(&m_workerMutex);
    // A worker that ended meanwhile, or one of an earlier connection, is not counted.
    if (m_shuttingDown || !m_roster.markConnected(token))
        return;
    if (m_roster.wantsWorker())
        runWorkerLocked();
}

void TarnwickLinkClient::workerDisconnected(quint64 token)
{
    if (m_workerEventHook)
        m_workerEventHook(WorkerEvent::Ended);
    QMutexLocker lock(&m_workerMutex);
    DataConnectionRoster::Worker ended;
    if (m_shuttingDown || !m_roster.remove(token, &ended))
        return;
    // The thread deletes the worker as it finishes.
    ended.thread->quit();
}

void TarnwickLinkClient::stopWorkersLocked()
{
    const QList<DataConnectionRoster::Worker> workers = m_roster.startGeneration();
    for (const DataConnectionRoster::Worker& entry : workers)
        QMetaObject::invokeMethod(entry.worker, "stop", Qt::QueuedConnection);
}

// --- shares and notifications ------------------------------------------------------

void TarnwickLinkClient::AddLocalShare(QString shareName, QString sharePath)
{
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
    if (name.isEmpty() || CloudEndpoint::hasShare(name) || !info.exists() || !info.isReadable())
        return;
    const QString absolute = info.absoluteFilePath();
    CloudEndpoint::insertShare(name, absolute);
    if (m_host)
        m_host->addLocalResource(name, absolute);
    if (m_linkState == Connected)
        sendHostUpdate(HostUpdate::ShareAdded, name);
}

void TarnwickLinkClient::removeShare(const QString& name)
{
    QMutexLocker lock(&m_sharesMutex);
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
    m_host->refresh();
    LinkMessage message;
    message.setMessageType(LinkMessage::UpdateShare);
    message.setData(m_host->getData());
    message.setEntryData(m_host->getEntryData());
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
    return m_commandSocket && m_commandSocket->writeMessage(message, WriteTimeoutMs);
}

void TarnwickLinkClient::collectionChanged(QString collectionPath, QString localPath)
{
    if (!m_commandSocket)
        return;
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
    message.insertDataValue(QStringLiteral("linkData"), QVariant(linkData));
    message.insertDataValue(QStringLiteral("itemPath"), itemPath);
    sendOnCommandSocket(message);
}

// --- device identity ---------------------------------------------------------------

void TarnwickLinkClient::clearDeviceId()
{
    m_provisioner->clearDeviceId();
}

bool TarnwickLinkClient::keyAuthRequested(QString key)
{
    return m_provisioner->isDeviceId(key);
}

void TarnwickLinkClient::RemoveUserKey()
{
    m_provisioner->removeUserKey();
}

void TarnwickLinkClient::ResetDeviceId()
{
    DisconnectFromCloud();
    m_provisioner->resetDeviceId();
}

bool TarnwickLinkClient::authRequested(QString userName, QString password)
{
    if (m_provisioner->signIn(userName, password) == DeviceProvisioner::SignInStart::Busy) {
        emit PrivateKeyStatus(tr("A sign-in is under way"));
        return false;
    }
    return true;
}

bool TarnwickLinkClient::createAccountRequested(QString server, QString userName, QString password, QByteArray postData)
{
    if (!m_provisioner->createAccount(server, userName, password, postData)) {
        emit PrivateKeyStatus(tr("A sign-in is under way"));
        return false;
    }
    return true;
}

bool TarnwickLinkClient::setupSSL()
{
    const QString keyPath = m_provisioner->keyFile();
    const QString caPath = m_provisioner->caFile();
    const QString certPath = m_provisioner->certFile();
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        qWarning() << "Private key not found" << keyPath;
        return false;
    }
    qDebug() << "Loading private key...";
    emit PrivateKeyStatus(tr("Loading private key..."));
    const QByteArray keyPem = keyFile.readAll();
    keyFile.close();
    if (SslHelper::needsLegacyCipher(keyPem))
        SslHelper::enableLegacyCiphers();
    const QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, m_provisioner->deviceKey().toLatin1());
    if (key.isNull()) {
        emit PrivateKeyError(tr("Private key access error"));
        qDebug() << "Error loading private key with the current device key";
        // Key and certificate stay: only a successful sign-in replaces them
        // (DeviceProvisioner::requestNewCert), so a device key that is wrong only in memory
        // costs no identity.
        return false;
    }

    QFile caFile(caPath);
    if (!caFile.open(QIODevice::ReadOnly)) {
        qWarning() << "CA not found" << caPath;
        return false;
    }
    const QList<QSslCertificate> cas = QSslCertificate::fromData(caFile.readAll(), QSsl::Pem);
    if (cas.isEmpty() || cas.first().isNull()) {
        emit PrivateKeyError(tr("Error loading server CA"));
        return false;
    }

    QFile certFile(certPath);
    if (!certFile.open(QIODevice::ReadOnly)) {
        qWarning() << "Certificate not found" << certPath;
        return false;
    }
    const QList<QSslCertificate> certs = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    if (certs.isEmpty() || certs.first().isNull()) {
        emit PrivateKeyError(tr("Error loading device certificate"));
        return false;
    }
    const QSslCertificate& local = certs.first();

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPrivateKey(key);
    configuration.setCaCertificates(cas);
    configuration.setLocalCertificate(local);
    // The cloud must prove who it is: its certificate chains to the CA it
    // gave us and names the host we dial. TreatSslErrorsAsWarnings is the
    // explicit way around this (onSslError).
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    m_commandConfiguration = configuration;
    // The data connections cannot ask anyone about a cloud that fails
    // verification; when the settings accept such a cloud (reported as a
    // warning on the command connection), they connect without verifying.
    if (m_treatSslErrorsAsWarnings)
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    CloudEndpoint::setSslConfiguration(configuration);

    const QStringList names = local.subjectInfo(QSslCertificate::CommonName);
    const QString deviceId = m_provisioner->deviceId();
    const QString userName = names.isEmpty() || names.first().isEmpty() ? deviceId : names.first();
    m_provisioner->setUserName(userName);
    m_certHash = QString::fromLatin1(QCryptographicHash::hash(local.toPem(), QCryptographicHash::Md5).toHex());
    const QString validFrom = local.effectiveDate().date().toString(Qt::TextDate);
    const QString validTo = local.expiryDate().date().toString(Qt::TextDate);
    emit SslOK(userName, deviceId, m_certHash, validFrom, validTo);
    emit PrivateKeyStatus(tr("Connecting..."));
    return true;
}
