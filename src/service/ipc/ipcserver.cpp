#include "ipcserver.h"

#include "ipcframe.h"
#include "ipcsocketname.h"

#include <QDebug>
#include <QLocalSocket>
#include <QMutexLocker>
#include <QPointer>

#include <unistd.h>

namespace {
// Enough for the largest request with room to spare; what a client sends
// beyond it stays in the kernel until the service catches up.
const qint64 kClientReadBufferSize = 64 * 1024;
const qint64 kMaxBufferedInput = IpcFrame::kMaxDataSize + IpcFrame::kHeadSize;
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

void IPCServer::signInStarted()
{
    m_signInUnderWay = true;
}

void IPCServer::signInSettled()
{
    m_signInUnderWay = false;
    answerPendingLogins();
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

int IPCServer::clientCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_clients.size();
}

void IPCServer::clientConnected()
{
    QMutexLocker lock(&m_mutex);
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        if (m_clients.size() >= m_maxClients) {
            // Said once per crowd, not once per connection: a client that
            // keeps reconnecting would otherwise fill the log.
            if (!m_refusalReported)
                qWarning().noquote()
                    << QStringLiteral("IPC server has %1 clients already; refusing new ones").arg(m_clients.size());
            m_refusalReported = true;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setReadBufferSize(kClientReadBufferSize);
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
    m_busyClients.remove(socket);
    m_scheduledClients.remove(socket);
    if (m_clients.size() < m_maxClients)
        m_refusalReported = false;
    socket->disconnect(this);
    socket->deleteLater();
}

void IPCServer::serviceRequested()
{
    if (auto* socket = qobject_cast<QLocalSocket*>(sender()))
        handlePendingRequests(socket);
}

void IPCServer::scheduleTurn(QLocalSocket* socket)
{
    if (m_scheduledClients.contains(socket))
        return;
    m_scheduledClients.insert(socket);
    QPointer<QLocalSocket> guard(socket);
    // Queued to this object: a turn still pending when the server goes away
    // is discarded with it.
    QMetaObject::invokeMethod(
        this,
        [this, guard] {
            if (!guard || !m_scheduledClients.remove(guard.data()))
                return;
            handlePendingRequests(guard.data());
        },
        Qt::QueuedConnection);
}

void IPCServer::handlePendingRequests(QLocalSocket* socket)
{
    QMutexLocker lock(&m_mutex);
    if (!m_buffers.contains(socket))
        return;
    if (m_busyClients.contains(socket)) {
        // Called from inside a request of the same client (a nested event
        // loop): its requests stay in order, the outer pass goes on with them.
        return;
    }
    m_busyClients.insert(socket);
    QPointer<QLocalSocket> guard(socket);
    int handled = 0;
    // Handling a request emits signals and writes answers; either can end
    // up dropping this client, so its buffer is looked up afresh each turn.
    while (guard && m_buffers.contains(socket)) {
        QByteArray& buffer = m_buffers[socket];
        // Only as much as one frame can need: the rest stays with the
        // kernel, which slows a flooding client down instead of the service.
        const qint64 room = kMaxBufferedInput - buffer.size();
        if (room > 0 && socket->bytesAvailable() > 0)
            buffer.append(socket->read(room));
        MessageHead head;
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
        if (handled == kRequestsPerTurn) {
            // Other clients, the link's timers and the window get their
            // turn before this client's next batch.
            scheduleTurn(socket);
            break;
        }
        ServiceRequest request;
        IpcFrame::take(buffer, &request.type, &request.data);
        handleRequest(socket, request);
        ++handled;
    }
    m_busyClients.remove(socket);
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
        if (m_signInUnderWay || !m_pendingLogins.isEmpty()) {
            // One sign-in at a time: this one is turned away before it
            // touches anything, and the running one goes on.
            sendResponse(socket, ServiceResponse(static_cast<qint32>(m_state), tr("A sign-in is under way").toUtf8()));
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
    default:
        break;
    }
}

void IPCServer::sendResponse(QLocalSocket* socket, const ServiceResponse& response)
{
    QMutexLocker lock(&m_mutex);
    if (!socket || !m_clients.contains(socket))
        return;
    // Never waits for the client: what the kernel does not take now, the
    // event loop writes as the client reads.
    const QByteArray frame = IpcFrame::encode(response.type, response.data);
    if (socket->write(frame) != frame.size()) {
        qCritical() << "SendResponse: Data not sent!";
        return;
    }
    socket->flush();
    if (socket->bytesToWrite() > m_maxQueuedOutput) {
        qWarning().noquote() << QStringLiteral("IPC client of uid %1 leaves its answers unread (%2 bytes queued); "
                                               "dropping it")
                                    .arg(m_peerUids.value(socket, -1))
                                    .arg(socket->bytesToWrite());
        dropClient(socket);
        socket->abort();
    }
}

void IPCServer::sendStatus(QLocalSocket* socket)
{
    sendResponse(socket, ServiceResponse(static_cast<qint32>(state()), statusBlock()));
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
