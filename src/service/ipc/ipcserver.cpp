#include "ipcserver.h"

#include "activityreport.h"
#include "ipcframe.h"
#include "ipcsocketname.h"

#include <QDebug>
#include <QLocalSocket>
#include <QMutexLocker>
#include <QPointer>

#include <unistd.h>

namespace {
const int kSendTimeoutMs = 30000;
} // namespace

IPCServer::IPCServer(bool service, QObject* parent)
    : QObject(parent)
    , m_socketName(getIPCSocketName(service))
{
    // A service that crashed leaves its socket file behind; listening would
    // fail on it forever.
    QLocalServer::removeServer(m_socketName);
    // Every local user may reach the root service (its request handling
    // checks who may change it); a user's own service is private to that
    // user, so nobody else can read the credentials sent to it.
    m_server.setSocketOptions(service ? QLocalServer::WorldAccessOption : QLocalServer::UserAccessOption);
    if (!m_server.listen(m_socketName)) {
        qCritical().noquote() << "Can not start IPC server on local socket/named pipe:" << m_socketName;
        qCritical().noquote() << "Service is already running, exit";
        return;
    }
    m_listening = true;
    m_loginTimer.setSingleShot(true);
    connect(&m_loginTimer, &QTimer::timeout, this, &IPCServer::answerPendingLogins);
    connect(&m_server, &QLocalServer::newConnection, this, &IPCServer::clientConnected);
    m_state = ServiceState::Connecting;
    m_statusMessage = tr("Service started");
}

IPCServer::~IPCServer()
{
    const QList<QLocalSocket*> clients = m_clients;
    for (QLocalSocket* socket : clients)
        socket->disconnect(this);
    // Closing the server removes the socket file, which only a server that
    // listened on it may do: after a failed listen it belongs to someone else.
    if (m_listening)
        m_server.close();
}

bool IPCServer::isListening() const
{
    return m_listening;
}

QString IPCServer::socketName() const
{
    return m_socketName;
}

ServiceState IPCServer::state() const
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

QString IPCServer::statusMessage() const
{
    QMutexLocker lock(&m_mutex);
    return m_statusMessage;
}

QByteArray IPCServer::statusBlock() const
{
    QMutexLocker lock(&m_mutex);
    const QStringList parts{m_statusMessage, QStringLiteral("User: ") + m_user,
                            QStringLiteral("DeviceId: ") + m_deviceId, QStringLiteral("Valid to: ") + m_validTo};
    return parts.join(QLatin1Char(';')).toUtf8();
}

ServiceState IPCServer::serviceStateFor(int status)
{
    switch (status) {
    case Tarnwick::Authorization:
    case Tarnwick::Connecting:
        return ServiceState::Connecting;
    case Tarnwick::AuthorizationError:
        return ServiceState::CertNeeded;
    case Tarnwick::ConnectionError:
        return ServiceState::ConnectionError;
    case Tarnwick::Connected:
        return ServiceState::Connected;
    case Tarnwick::Disconnected:
        return ServiceState::Disconnected;
    default:
        return ServiceState::Connecting;
    }
}

void IPCServer::stateChanged(Tarnwick::ConnectionState status, QString statusMessage)
{
    setState(serviceStateFor(static_cast<int>(status)), statusMessage);
}

void IPCServer::setLoginAnswerDeferred(bool on, int timeoutMs)
{
    m_deferLoginAnswer = on;
    m_loginTimer.setInterval(timeoutMs);
}

int IPCServer::pendingLoginCount() const
{
    return m_pendingLogins.size();
}

void IPCServer::answerPendingLogins()
{
    m_loginTimer.stop();
    const QList<QPointer<QLocalSocket>> pending = m_pendingLogins;
    m_pendingLogins.clear();
    for (const QPointer<QLocalSocket>& socket : pending) {
        if (socket && m_clients.contains(socket.data()))
            sendStatus(socket.data());
    }
}

void IPCServer::setState(ServiceState state, QString message)
{
    QMutexLocker lock(&m_mutex);
    if (state == m_state)
        return;
    m_state = state;
    m_statusMessage = message;
}

void IPCServer::certLoaded(QString userName, QString deviceId, QString linkId, QString validFrom, QString validTo)
{
    Q_UNUSED(linkId)
    Q_UNUSED(validFrom)
    QMutexLocker lock(&m_mutex);
    m_user = userName;
    m_deviceId = deviceId;
    m_validTo = validTo;
}

void IPCServer::clientConnected()
{
    QMutexLocker lock(&m_mutex);
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, &IPCServer::serviceRequested);
        connect(socket, &QLocalSocket::disconnected, this, &IPCServer::clientDisconnected);
        m_clients.append(socket);
        m_buffers.insert(socket, QByteArray());
        m_peerUids.insert(socket, ipcPeerUid(socket->socketDescriptor()));
    }
}

void IPCServer::clientDisconnected()
{
    if (auto* socket = qobject_cast<QLocalSocket*>(sender()))
        dropClient(socket);
}

void IPCServer::dropClient(QLocalSocket* socket)
{
    QMutexLocker lock(&m_mutex);
    if (!m_clients.removeOne(socket))
        return;
    m_buffers.remove(socket);
    m_peerUids.remove(socket);
    socket->disconnect(this);
    socket->deleteLater();
}

void IPCServer::serviceRequested()
{
    auto* socket = qobject_cast<QLocalSocket*>(sender());
    if (!socket)
        return;
    QMutexLocker lock(&m_mutex);
    if (!m_buffers.contains(socket))
        return;
    QPointer<QLocalSocket> guard(socket);
    m_buffers[socket].append(socket->readAll());
    // Handling a request emits signals and writes answers; either can end
    // up dropping this client, so its buffer is looked up afresh each turn.
    while (guard && m_buffers.contains(socket)) {
        ServiceRequest request;
        MessageHead head;
        QByteArray& buffer = m_buffers[socket];
        const IpcFrame::Status status = IpcFrame::inspect(buffer, &head);
        if (status == IpcFrame::Status::Incomplete)
            break;
        if (status == IpcFrame::Status::Invalid) {
            // A negative length would never consume bytes and a huge one
            // would make the service buffer without bound: this client is
            // broken or hostile either way.
            qWarning().noquote() << QStringLiteral(
                                        "IPC client sent a frame with invalid length %1, closing its connection")
                                        .arg(head.length);
            dropClient(socket);
            socket->abort();
            break;
        }
        IpcFrame::take(buffer, &request.type, &request.data);
        handleRequest(socket, request);
    }
}

bool IPCServer::peerMayChangeService(QLocalSocket* socket) const
{
    const qint64 uid = m_peerUids.value(socket, -1);
    return uid == 0 || uid == static_cast<qint64>(::geteuid());
}

void IPCServer::handleRequest(QLocalSocket* socket, const ServiceRequest& request)
{
    qDebug().noquote() << QStringLiteral("IPC request %1 (%2)").arg(request.type).arg(request.toString());
    if (request.changesService() && !peerMayChangeService(socket)) {
        qWarning().noquote() << QStringLiteral(
                                    "Refused IPC request %1 from uid %2: only uid %3 or root may change this service")
                                    .arg(request.type)
                                    .arg(m_peerUids.value(socket, -1))
                                    .arg(::geteuid());
        // A controller waits for the answer to a sign-in; tell it at once
        // instead of leaving it to time out.
        if (request.type == ServiceRequest::Authenticate)
            sendResponse(socket, ServiceResponse(static_cast<qint32>(ServiceState::ConnectionError),
                                                 tr("Permission denied").toUtf8()));
        return;
    }

    QPointer<QLocalSocket> guard(socket);
    switch (request.type) {
    case ServiceRequest::GetStatus:
        sendStatus(socket);
        break;
    case ServiceRequest::GetShares:
        break;
    case ServiceRequest::AddShare:
        emit addShare(request.text());
        emit showShare(request.text());
        break;
    case ServiceRequest::RemoveShare:
        emit removeShare(request.text());
        break;
    case ServiceRequest::Show:
        emit showStorage();
        break;
    case ServiceRequest::Connect:
        emit connectClient();
        break;
    case ServiceRequest::Disconnect:
        emit disconnectClient();
        break;
    case ServiceRequest::LinkStorage:
        emit linkStorage();
        break;
    case ServiceRequest::ParseUrl:
        emit parseUrl(request.text());
        break;
    case ServiceRequest::Authenticate: {
        const QString credentials = request.text();
        const int colon = credentials.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            sendResponse(socket, ServiceResponse(static_cast<qint32>(ServiceState::ConnectionError),
                                                 tr("Invalid authentication").toUtf8()));
            break;
        }
        emit resetLink();
        if (m_deferLoginAnswer) {
            // Queued before the emission: the sign-in may settle inside it.
            m_pendingLogins.append(guard);
            m_loginTimer.start();
            emit authRequest(credentials.left(colon), credentials.mid(colon + 1));
            break;
        }
        emit authRequest(credentials.left(colon), credentials.mid(colon + 1));
        if (guard)
            sendStatus(socket);
        break;
    }
    case ServiceRequest::Quit:
        emit disconnectClient();
        emit quit();
        break;
    case ServiceRequest::GetActivity:
        sendActivity(socket, request);
        break;
    default:
        break;
    }
}

void IPCServer::sendResponse(QLocalSocket* socket, const ServiceResponse& response)
{
    if (!socket)
        return;
    socket->write(IpcFrame::encode(response.type, response.data));
    if (!socket->waitForBytesWritten(kSendTimeoutMs) && socket->bytesToWrite() > 0)
        qCritical() << "SendResponse: Data not sent!";
    socket->flush();
}

void IPCServer::sendStatus(QLocalSocket* socket)
{
    sendResponse(socket, ServiceResponse(static_cast<qint32>(state()), statusBlock()));
}

void IPCServer::sendActivity(QLocalSocket* socket, const ServiceRequest& request)
{
    // Every local user reaches the root service, but the paths in its
    // shares are not theirs to see: the same peers that may change the
    // service may read what the cloud did to it.
    if (!peerMayChangeService(socket)) {
        qWarning().noquote() << QStringLiteral("Refused the activity to uid %1: only uid %2 or root may see it")
                                    .arg(m_peerUids.value(socket, -1))
                                    .arg(::geteuid());
        sendResponse(socket, ServiceResponse(ServiceResponse::Refused, tr("Permission denied").toUtf8()));
        return;
    }
    bool ok = false;
    int count = request.text().trimmed().toInt(&ok);
    if (!ok || count < 0)
        count = ActivityReport::DefaultCount;
    const QString text = m_activity ? ActivityReport::text(*m_activity, count)
                                    : ActivityReport::totalsLine(ActivityTotals()) + QLatin1Char('\n');
    sendResponse(socket, ServiceResponse(ServiceResponse::Activity, text.toUtf8()));
}

void IPCServer::broadcastResponse(ServiceResponse response)
{
    QMutexLocker lock(&m_mutex);
    const QList<QLocalSocket*> clients = m_clients;
    for (QLocalSocket* socket : clients) {
        if (m_clients.contains(socket))
            sendResponse(socket, response);
    }
}
