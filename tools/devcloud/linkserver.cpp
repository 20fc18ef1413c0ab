/*
 * Runs the cloud end of the link protocol on one thread. Incoming TCP connections are upgraded to
 * TLS and checked by the verifier. The first connection from a peer id that has no command socket
 * becomes that node's command connection, and every later one becomes a data connection. Each
 * CloudNode, kept in m_nodes by peer id, holds its command socket, its ping and top-up timers, its
 * DataChannel list, the idle subset and a queue of callers waiting for a channel. Callers borrow a
 * channel with withChannel, send one request at a time through DataChannel::request, and hand the
 * channel back with release, which also serves the queue.
 */
#include "linkserver.h"

#include "linksocket.h"
#include "linkwire.h"

#include <QDateTime>
#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Hands a frame to the socket and leaves the sending to the event loop. The
// cloud serves every node from one thread: a write that waited for a node
// that doesn't read (stalled, stuck, or gone without a word) would hold up
// every other connection, and look to the node like a cloud that stopped
// answering.
bool post(LinkSocket* socket, const LinkMessage& message)
{
    // Returns false without writing when the socket is gone or not connected, and request() treats
    // that as a failed connection.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return false;
    return LinkWire::writeFrame(socket, message);
}

// How often the server looks for missing data connections.
constexpr int kTopUpIntervalMs = 1000;
// A node opens the data connections it was asked for one after another; when
// one fails it gives up on the rest, and what was still due never comes.
constexpr qint64 kChainPatienceMs = 10000;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Builds ConnectDataSockets with count new connections to open. This is the full quota when the
// command connection comes up, and only the shortfall when topUp() sends it.
LinkMessage connectDataSockets(int count)
{
    LinkMessage message;
    message.setMessageType(LinkMessage::ConnectDataSockets);
    message.insertDataValue(QStringLiteral("maxConnections"), count);
    return message;
}

} // namespace

DataChannel::DataChannel(LinkSocket* socket, int replyTimeoutMs, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_timer(new QTimer(this))
    , m_replyTimeoutMs(replyTimeoutMs)
{
    // The timer is started for each request and stopped by a reply or by fail(), so it fires only
    // when one request outlives m_replyTimeoutMs.
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // A node that does not answer in time has a broken connection.
        if (m_pending)
            emit timedOut(this, m_pendingType);
        if (m_socket)
            m_socket->abort();
        fail();
    });
    connect(socket, &LinkSocket::newMessage, this, &DataChannel::onMessage);
    // On disconnect the pending handler, if any, gets null first; closed then lets the server take
    // the channel out of the node's lists.
    connect(socket, &QAbstractSocket::disconnected, this, [this] {
        fail();
        emit closed(this);
    });
}

bool DataChannel::isOpen() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void DataChannel::request(const LinkMessage& request, ReplyHandler handler)
{
    // Only one request may be in flight. A second caller, or one on a closed socket, gets null at
    // once instead of being queued.
    if (!isOpen() || m_pending) {
        handler(nullptr);
        return;
    }
    m_pending = std::move(handler);
    m_pendingType = request.messageTypeString();
    // The timer also runs while the channel is stalled, so a held request still times out if
    // resume() does not come within the reply time-out.
    m_timer->start(m_replyTimeoutMs);
    if (m_stalled) {
        // The request is copied and is written only by resume(). m_pending stays set, so a reply
        // or a failure still reaches the handler.
        m_held = std::make_unique<LinkMessage>(request);
        return;
    }
    if (!post(m_socket, request))
        fail();
}

void DataChannel::stall()
{
    if (m_stalled || !m_socket)
        return;
    m_stalled = true;
    // A small read buffer and no reader: TLS stops taking bytes off the
    // kernel, whose buffers fill until the node's writes wait.
    m_socket->setReadBufferSize(qint64(16) * 1024);
    // Cutting readyRead from the socket's own slot stops all parsing while stalled; resume()
    // reconnects exactly this pair.
    m_socket->disconnect(SIGNAL(readyRead()), m_socket);
}

void DataChannel::resume()
{
    if (!m_stalled || !m_socket)
        return;
    m_stalled = false;
    // A read buffer size of 0 removes the limit set by stall().
    m_socket->setReadBufferSize(0);
    QObject::connect(m_socket, SIGNAL(readyRead()), m_socket, SLOT(readyReadSlot()));
    // Bytes that arrived during the stall wait in the buffers, and nothing
    // new may come to announce them: they are fetched for a while.
    QPointer<LinkSocket> socket = m_socket;
    // The reads are retried 0, 20, 100, 300 and 1000 ms after resume, each in the socket's
    // context. The QPointer copy skips any run once the socket is deleted or no longer connected.
    for (int delay : {0, 20, 100, 300, 1000}) {
        QTimer::singleShot(delay, m_socket, [socket] {
            if (!socket || socket->state() != QAbstractSocket::ConnectedState)
                return;
            // The TCP socket under TLS may have stopped watching the kernel.
            if (auto* plain = socket->findChild<QTcpSocket*>()) {
                plain->setReadBufferSize(0);
                // A zero timeout only polls for bytes the kernel already holds, without blocking
                // the event loop.
                plain->waitForReadyRead(0);
            }
            // Calls the socket's slots by name with a direct connection, so buffered bytes are
            // pushed through and parsed at once.
            QMetaObject::invokeMethod(socket, "_q_flushReadBuffer", Qt::DirectConnection);
            QMetaObject::invokeMethod(socket, "readyReadSlot", Qt::DirectConnection);
        });
    }
    if (m_held) {
        // The held request is moved out before posting, and it is sent only if its handler is
        // still pending, that is, not already failed by the timeout or a disconnect.
        const std::unique_ptr<LinkMessage> held = std::move(m_held);
        if (m_pending && !post(m_socket, *held))
            fail();
    }
}

void DataChannel::onMessage(LinkSocket*, LinkMessage* message)
{
    // Takes ownership of every message, so a reply that arrives with no pending request is deleted
    // and ignored.
    std::unique_ptr<LinkMessage> reply(message);
    if (!m_pending)
        return;
    m_timer->stop();
    // The handler is moved out and m_pending cleared before the call, so the handler can issue the
    // next request() on this channel without being refused as busy.
    ReplyHandler handler = std::move(m_pending);
    m_pending = nullptr;
    handler(std::move(reply));
}

void DataChannel::fail()
{
    m_timer->stop();
    // Stopping first and returning when nothing is pending lets fail() run more than once, for
    // example from both the timeout and the disconnect.
    if (!m_pending)
        return;
    ReplyHandler handler = std::move(m_pending);
    m_pending = nullptr;
    handler(nullptr);
}

LinkServer::LinkServer(const QSslConfiguration& tls, const Options& options, Verifier verifier, QObject* parent)
    : QTcpServer(parent)
    , m_tls(tls)
    , m_options(options)
    , m_verifier(std::move(verifier))
{
}

LinkServer::~LinkServer()
{
    // Requests still waiting for a reply must not call back into a server
    // that is half torn down: their connections go quietly.
    const QList<LinkSocket*> sockets = findChildren<LinkSocket*>(QString(), Qt::FindDirectChildrenOnly);
    for (LinkSocket* socket : sockets) {
        socket->disconnect();
        socket->blockSignals(true);
    }
    const QStringList ids = m_nodes.keys();
    for (const QString& id : ids) {
        CloudNode* node = m_nodes.take(id);
        // Deleting the command socket also deletes the ping and top-up timers, which are parented
        // to it.
        if (node->command)
            node->command->disconnect(this);
        delete node->command.data();
        delete node;
    }
}

QList<const CloudNode*> LinkServer::nodes() const
{
    QList<const CloudNode*> list;
    for (const CloudNode* node : m_nodes)
        list << node;
    return list;
}

const CloudNode* LinkServer::node(const QString& id) const
{
    return m_nodes.value(id);
}

const CloudNode* LinkServer::findNode(const QString& id) const
{
    if (!id.isEmpty())
        return m_nodes.value(id);
    // With an empty id, a single node is returned; with zero or several nodes the result is null.
    if (m_nodes.size() == 1)
        return m_nodes.begin().value();
    return nullptr;
}

void LinkServer::incomingConnection(qintptr descriptor)
{
    // Every socket is a child of the server so that the destructor can find it, and it deletes
    // itself on disconnect.
    auto* socket = new LinkSocket(true);
    socket->setParent(this);
    // A descriptor that cannot be adopted drops the connection without a word.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(m_tls);
    connect(socket, &QSslSocket::encrypted, this, [this, socket] { onEncrypted(socket); });
    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
            [](const QList<QSslError>& errors) {
                for (const QSslError& error : errors)
                    qInfo().noquote() << "link: refused a device:" << error.errorString();
            });
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    socket->startServerEncryption();
}

void LinkServer::onEncrypted(LinkSocket* socket)
{
    // The handshake only asks for a certificate; whether it is one of ours is
    // decided here, so that a refused device hears why.
    if (!m_verifier || !m_verifier(socket->peerCertificate())) {
        qInfo().noquote() << "link: refused a device certificate";
        LinkMessage refusal;
        refusal.setMessageType(LinkMessage::BadCertificate);
        post(socket, refusal);
        socket->disconnectFromHost();
        return;
    }
    // The peer id decides the role: a connection for an unknown id, or for a node whose command
    // socket is gone, becomes the command connection, and any other becomes a data connection.
    const QString id = socket->getPeerID();
    const QStringList names = socket->peerCertificate().subjectInfo(QSslCertificate::CommonName);
    const QString user = names.value(0);
    CloudNode* node = m_nodes.value(id);
    if (!node || !node->command) {
        if (!node) {
            node = new CloudNode;
            node->id = id;
            m_nodes.insert(id, node);
        }
        node->user = user;
        node->command = socket;
        // Both timers are children of the command socket, so they go with it and a new command
        // connection gets fresh ones.
        node->pingTimer = new QTimer(socket);
        connect(node->pingTimer, &QTimer::timeout, socket, [node, socket] {
            LinkMessage ping;
            ping.setMessageType(LinkMessage::Ping);
            ping.insertDataValue(QStringLiteral("ping"), ++node->pingsSent);
            post(socket, ping);
        });
        node->pingTimer->start(m_options.pingIntervalMs);
        // The first ConnectDataSockets below asks for the full quota, so asked starts at
        // maxConnections and arrived at zero.
        node->asked = m_options.maxConnections;
        node->arrived = 0;
        node->lastGrowthMs = nowMs();
        node->topUpTimer = new QTimer(socket);
        connect(node->topUpTimer, &QTimer::timeout, this, [this, node] { topUp(node); });
        node->topUpTimer->start(kTopUpIntervalMs);
        connect(socket, &LinkSocket::newMessage, this,
                [this, node](LinkSocket* s, LinkMessage* m) { onCommandMessage(node, s, m); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, id] { dropNode(id); });
        qInfo().noquote() << "link: node" << id << "of" << user << "connected";
        post(socket, connectDataSockets(m_options.maxConnections));
        emit nodeConnected(id, user);
        return;
    }
    // The channel is a child of its socket and is deleted with it.
    auto* channel = new DataChannel(socket, m_options.replyTimeoutMs, socket);
    // Each arrival counts against the connections asked for and restarts the patience clock that
    // topUp() reads.
    ++node->arrived;
    node->lastGrowthMs = nowMs();
    node->channels << channel;
    node->idle << channel;
    connect(channel, &DataChannel::closed, this, [this, id](DataChannel* closed) {
        // The node is looked up again by id because it may have been dropped and deleted since the
        // channel was made.
        CloudNode* owner = m_nodes.value(id);
        if (!owner)
            return;
        owner->channels.removeAll(closed);
        owner->idle.removeAll(closed);
    });
    connect(channel, &DataChannel::timedOut, this,
            [this, id](DataChannel*, const QString& requestType) { emit replyTimedOut(id, requestType); });
    qInfo().noquote() << "link: node" << id << "data connection" << node->channels.size();
    // A new idle channel can at once serve a caller already queued in withChannel.
    serveWaiting(node);
}

void LinkServer::onCommandMessage(CloudNode* node, LinkSocket* socket, LinkMessage* message)
{
    // Owning the message for the whole switch frees it in every case, the default one included.
    std::unique_ptr<LinkMessage> owned(message);
    switch (message->getMessageType()) {
    case LinkMessage::Ping: {
        if (!m_answerPings) {
            ++node->pingsIgnored;
            break;
        }
        LinkMessage reply;
        reply.setMessageType(LinkMessage::PingReply);
        reply.setResultCode(LinkMessage::OK);
        ++node->pingsAnswered;
        post(socket, reply);
        break;
    }
    case LinkMessage::PingReply:
        ++node->pingRepliesReceived;
        break;
    case LinkMessage::UpdateShare: {
        const QHash<QString, QVariant> data = message->getData();
        node->hostName = data.value(QStringLiteral("sharename")).toString();
        node->version = data.value(QStringLiteral("version")).toString();
        node->hostData = data;
        // Share names are the entry keys, sorted so that logs and readers see them in a stable
        // order.
        QStringList shares = message->getEntryData().keys();
        shares.sort();
        node->shares = shares;
        qInfo().noquote() << "link: node" << node->id << "host" << node->hostName << "shares"
                          << shares.join(QLatin1Char(','));
        break;
    }
    case LinkMessage::GetPublicLink:
        node->publicLinks << message->getData();
        break;
    default:
        qInfo().noquote() << "link: node" << node->id << "sent" << message->messageTypeString();
        break;
    }
}

void LinkServer::dropNode(const QString& id)
{
    // take() removes the node first, so the closed and timeout lambdas that look it up by id find
    // nothing and return.
    CloudNode* node = m_nodes.take(id);
    if (!node)
        return;
    qInfo().noquote() << "link: node" << id << "disconnected";
    for (const QPointer<DataChannel>& channel : qAsConst(node->channels)) {
        if (channel && channel->socket())
            channel->socket()->disconnectFromHost();
    }
    if (node->command && node->pingTimer)
        node->pingTimer->stop();
    if (node->command && node->topUpTimer)
        node->topUpTimer->stop();
    // The waiting list is copied before the node is deleted. Callers get null only afterwards, so
    // a callback that calls into the server finds the node already gone.
    const auto waiting = node->waiting;
    delete node;
    for (const auto& entry : waiting)
        entry.second(nullptr);
    emit nodeDisconnected(id);
}

void LinkServer::topUp(CloudNode* node)
{
    if (!node->command || node->command->state() != QAbstractSocket::ConnectedState)
        return;
    int open = 0;
    for (const QPointer<DataChannel>& channel : qAsConst(node->channels))
        open += (channel && channel->isOpen()) ? 1 : 0;
    int outstanding = node->asked - node->arrived;
    // Example: maxConnections 5, asked 5, arrived 3, and nothing new for over 10 s. The 2 still
    // due are written off and asked becomes 3; with 2 open, missing is 5 − 2 − 0 = 3.
    if (outstanding > 0 && nowMs() - node->lastGrowthMs > kChainPatienceMs) {
        node->asked = node->arrived;
        outstanding = 0;
    }
    // Connections still due are not asked for again; for example, 5 wanted, 3 open and 2
    // outstanding gives missing 0.
    const int missing = m_options.maxConnections - open - qMax(0, outstanding);
    if (missing <= 0)
        return;
    qInfo().noquote() << "link: node" << node->id << "has" << open << "data connections; asking for" << missing
                      << "more";
    node->asked += missing;
    node->lastGrowthMs = nowMs();
    post(node->command, connectDataSockets(missing));
}

void LinkServer::withChannel(const QString& id, std::function<void(DataChannel*)> use)
{
    CloudNode* node = m_nodes.value(id);
    if (!node) {
        use(nullptr);
        return;
    }
    // Idle entries are taken first in, first out, and deleted or closed ones are dropped on the
    // way.
    while (!node->idle.isEmpty()) {
        QPointer<DataChannel> channel = node->idle.takeFirst();
        if (channel && channel->isOpen()) {
            use(channel);
            return;
        }
    }
    // Each waiter gets its own serial, so the time-out below removes exactly its entry even after
    // others were served.
    const quint64 serial = ++m_nextWait;
    node->waiting.append({serial, use});
    // Nobody waits forever for a connection that never comes.
    QTimer::singleShot(m_options.replyTimeoutMs, this, [this, id, serial] {
        CloudNode* owner = m_nodes.value(id);
        if (!owner)
            return;
        for (int i = 0; i < owner->waiting.size(); ++i) {
            if (owner->waiting.at(i).first == serial) {
                // A waiter that was already served is not found here, and nothing happens.
                auto late = owner->waiting.takeAt(i).second;
                late(nullptr);
                return;
            }
        }
    });
}

void LinkServer::release(const QString& id, DataChannel* channel)
{
    CloudNode* node = m_nodes.value(id);
    // An unknown node, or a null or closed channel, is not put back; a released channel goes to
    // the back of the idle list.
    if (!node || !channel || !channel->isOpen())
        return;
    node->idle << channel;
    serveWaiting(node);
}

void LinkServer::serveWaiting(CloudNode* node)
{
    // Pairs waiters and idle channels in order until one of the lists runs out, skipping dead
    // channels.
    while (!node->waiting.isEmpty() && !node->idle.isEmpty()) {
        QPointer<DataChannel> channel = node->idle.takeFirst();
        if (!channel || !channel->isOpen())
            continue;
        auto use = node->waiting.takeFirst().second;
        use(channel);
    }
}

bool LinkServer::sendCommand(const QString& id, const LinkMessage& message)
{
    CloudNode* node = m_nodes.value(id);
    return node && post(node->command, message);
}

namespace {

// A data connection that carries a request, else any open one.
DataChannel* pickChannel(const CloudNode* node, bool busyOnly)
{
    DataChannel* open = nullptr;
    // A channel missing from idle is lent out; the first such one wins, otherwise the first open
    // idle one. Stalled channels are never picked.
    for (const QPointer<DataChannel>& channel : node->channels) {
        if (!channel || !channel->isOpen() || channel->isStalled())
            continue;
        if (!node->idle.contains(channel))
            return channel;
        if (!open)
            open = channel;
    }
    return busyOnly ? nullptr : open;
}

} // namespace

bool LinkServer::dropDataConnection(const QString& id)
{
    const CloudNode* node = m_nodes.value(id);
    DataChannel* channel = node ? pickChannel(node, false) : nullptr;
    if (!channel)
        return false;
    // abort() closes without flushing, so any pending handler gets null through the disconnect
    // path.
    channel->socket()->abort();
    return true;
}

bool LinkServer::dropCommandConnection(const QString& id)
{
    const CloudNode* node = m_nodes.value(id);
    if (!node || !node->command)
        return false;
    node->command->abort();
    return true;
}

bool LinkServer::stallDataConnection(const QString& id, int ms)
{
    const CloudNode* node = m_nodes.value(id);
    DataChannel* channel = node ? pickChannel(node, true) : nullptr;
    if (!channel)
        return false;
    // The QPointer keeps the delayed resume from touching a channel that was deleted with its
    // socket during the stall.
    QPointer<DataChannel> stalled(channel);
    channel->stall();
    QTimer::singleShot(ms, this, [stalled] {
        if (stalled)
            stalled->resume();
    });
    return true;
}
