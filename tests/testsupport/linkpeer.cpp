/*
 * Runs a TLS server on its own thread that stands in for the remote end of a link, so tests can
 * connect to it, watch what it receives and script its replies. LoopbackLinkPeer is the test
 * thread's side: it owns the thread, a test certificate authority and a LinkPeerServer. It reaches
 * the server either through runOnPeer, which blocks until a function has run on the peer thread,
 * or through the shared LinkPeerState under its mutex. The server records each accepted socket
 * there, assembles incoming bytes into messages, answers pings or asks the responder, and queues
 * received messages for the take and request calls.
 */
#include "linkpeer.h"

#include "linkframeassembler.h"

#include <QCryptographicHash>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <deque>

namespace TestSupport {

// One record per accepted socket, in acceptance order; its index is the connection number tests
// pass. raw holds received bytes, and messages counts decoded messages.
struct LinkPeerConnectionRecord
{
    bool encrypted = false;
    bool open = true;
    bool protocolError = false;
    QByteArray raw;
    int messages = 0;
    QSslCertificate client;
    QList<QSslError> errors;
};

struct LinkPeerQueued
{
    int connection = 0;
    // Taken from nextSequence, which rises with every queued message. request uses it to skip
    // messages queued before its own send.
    quint64 sequence = 0;
    std::unique_ptr<LinkMessage> message;
};

// Everything both threads look at, behind one mutex.
struct LinkPeerState
{
    mutable QMutex mutex;
    QVector<LinkPeerConnectionRecord> connections;
    std::deque<LinkPeerQueued> queue;
    quint64 nextSequence = 0;
    // Counts decoded messages per type; total counts all types together.
    QHash<qint32, int> typeCounts;
    int total = 0;
    // Read once per accepted socket, so a change affects only connections accepted afterwards.
    LoopbackLinkPeer::AcceptMode acceptMode = LoopbackLinkPeer::AcceptMode::Handshake;
    bool autoPing = true;
    LoopbackLinkPeer::Responder responder;
    int replyDelay = 0;
    // Zero or less never aborts; a positive value aborts a connection once it has delivered that
    // many messages.
    int abortAfter = 0;
    bool keepRaw = true;
};

// Lives on the peer's thread; owns the sockets.
class LinkPeerServer : public QTcpServer
{
public:
    LinkPeerServer(std::shared_ptr<LinkPeerState> state, const QSslConfiguration& configuration)
        : m_state(std::move(state))
        , m_configuration(configuration)
    {
    }

    // Returns null for an index out of range or for a socket already deleted, since the QPointer
    // clears itself.
    QSslSocket* socket(int connection) const
    {
        if (connection < 0 || connection >= int(m_connections.size()))
            return nullptr;
        return m_connections[size_t(connection)].socket.data();
    }

    bool send(int connection, const QByteArray& bytes)
    {
        QSslSocket* s = socket(connection);
        if (!s || s->state() != QAbstractSocket::ConnectedState)
            return false;
        // A short write counts as failure. flush pushes the bytes out without waiting for the
        // event loop.
        if (s->write(bytes) != bytes.size())
            return false;
        s->flush();
        return true;
    }

    void shutDown()
    {
        close();
        for (auto& connection : m_connections) {
            if (connection.socket)
                connection.socket->abort();
            // Deleting a null pointer does nothing, so entries whose socket is already gone pass
            // harmlessly.
            delete connection.socket.data();
        }
        m_connections.clear();
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* s = new QSslSocket(this);
        if (!s->setSocketDescriptor(descriptor)) {
            delete s;
            return;
        }
        int index = 0;
        LoopbackLinkPeer::AcceptMode mode;
        {
            QMutexLocker lock(&m_state->mutex);
            // Both this list and m_connections grow by one per accepted socket, so the index names
            // the same connection in each.
            index = m_state->connections.size();
            m_state->connections.append(LinkPeerConnectionRecord());
            mode = m_state->acceptMode;
        }
        m_connections.push_back(Connection{s, std::make_unique<LinkFrameAssembler>()});

        // The handlers capture the index rather than a reference into connections, because later
        // appends can move the records.
        connect(s, &QSslSocket::encrypted, this, [this, s, index] {
            QMutexLocker lock(&m_state->mutex);
            m_state->connections[index].encrypted = true;
            m_state->connections[index].client = s->peerCertificate();
        });
        connect(s, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                [this, index](const QList<QSslError>& errors) {
                    QMutexLocker lock(&m_state->mutex);
                    m_state->connections[index].errors += errors;
                });
        connect(s, &QAbstractSocket::stateChanged, this, [this, index](QAbstractSocket::SocketState state) {
            if (state != QAbstractSocket::UnconnectedState)
                return;
            QMutexLocker lock(&m_state->mutex);
            m_state->connections[index].open = false;
        });
        connect(s, &QIODevice::readyRead, this, [this, index] { readConnection(index); });

        switch (mode) {
        case LoopbackLinkPeer::AcceptMode::Handshake:
            s->setSslConfiguration(m_configuration);
            s->startServerEncryption();
            break;
        case LoopbackLinkPeer::AcceptMode::Close:
            // Close accepts the TCP connection and then drops it without any TLS.
            s->disconnectFromHost();
            break;
        // NoHandshake leaves the socket open and plain, so whatever the client sends is only
        // recorded in raw.
        case LoopbackLinkPeer::AcceptMode::NoHandshake:
            break;
        case LoopbackLinkPeer::AcceptMode::PlainReply:
            // What a portal or a web server on the wrong port sends back to a TLS client hello.
            s->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        }
    }

private:
    struct Connection
    {
        QPointer<QSslSocket> socket;
        std::unique_ptr<LinkFrameAssembler> assembler;
    };

    void readConnection(int index)
    {
        Connection& connection = m_connections[size_t(index)];
        QSslSocket* s = connection.socket;
        if (!s)
            return;
        const QByteArray bytes = s->readAll();
        {
            QMutexLocker lock(&m_state->mutex);
            // The handshake's bytes are kept either way: tests look at them.
            if (m_state->keepRaw || !s->isEncrypted())
                m_state->connections[index].raw += bytes;
        }
        // Without TLS the bytes are the node's handshake, not frames.
        if (!s->isEncrypted())
            return;
        // Bytes the assembler rejects mark the record and drop the connection at once, without
        // reading further.
        if (!connection.assembler->append(bytes)) {
            {
                QMutexLocker lock(&m_state->mutex);
                m_state->connections[index].protocolError = true;
            }
            s->abort();
            return;
        }
        // One read can carry several frames, so messages are taken until none remain. Each is
        // wrapped so that this code owns it.
        while (LinkMessage* message = connection.assembler->takeMessage())
            handle(index, std::unique_ptr<LinkMessage>(message));
    }

    void handle(int index, std::unique_ptr<LinkMessage> message)
    {
        const LinkMessage::LinkMessageType type = message->getMessageType();
        bool autoPing = false;
        LoopbackLinkPeer::Responder responder;
        int delay = 0;
        int abortAfter = 0;
        int received = 0;
        {
            // Settings are copied under the lock, so the responder and the reply run without the
            // mutex held.
            QMutexLocker lock(&m_state->mutex);
            ++m_state->typeCounts[type];
            ++m_state->total;
            received = ++m_state->connections[index].messages;
            autoPing = m_state->autoPing;
            responder = m_state->responder;
            delay = m_state->replyDelay;
            abortAfter = m_state->abortAfter;
        }

        // With autoPing on, pings are answered here and never queued. Every other message is
        // queued whether or not the responder replied.
        if (autoPing && type == LinkMessage::Ping) {
            bool isNumber = false;
            // The reply echoes the received "ping" value plus one, so 5 gives 6. A missing or
            // non-numeric value gives 0.
            const int ping = message->getData().value(QStringLiteral("ping")).toInt(&isNumber);
            LinkMessage pong;
            pong.setMessageType(LinkMessage::PingReply);
            pong.setResultCode(LinkMessage::OK);
            pong.insertDataValue(QStringLiteral("ping"), isNumber ? ping + 1 : 0);
            sendReply(index, pong.toFrame(), delay);
        } else {
            LinkMessage reply;
            const bool answer = responder && responder(index, *message, &reply);
            // The queue is read from the test's thread.
            message->moveToThread(nullptr);
            {
                QMutexLocker lock(&m_state->mutex);
                // Queued under the lock together with the next sequence number, so sequence order
                // matches arrival order.
                m_state->queue.push_back(LinkPeerQueued{index, m_state->nextSequence++, std::move(message)});
            }
            if (answer)
                sendReply(index, reply.toFrame(), delay);
        }

        // Counts this connection's messages including the one just handled. For example,
        // abortAfter 2 drops the socket right after handling the second message.
        if (abortAfter > 0 && received >= abortAfter) {
            if (QSslSocket* s = socket(index))
                s->abort();
        }
    }

    void sendReply(int index, const QByteArray& frame, int delay)
    {
        if (delay <= 0) {
            send(index, frame);
            return;
        }
        // The delayed send runs on this server's thread. send re-checks the socket then, so a
        // connection closed in the meantime gets nothing.
        QTimer::singleShot(delay, this, [this, index, frame] { send(index, frame); });
    }

    std::shared_ptr<LinkPeerState> m_state;
    QSslConfiguration m_configuration;
    std::vector<Connection> m_connections;
};

LoopbackLinkPeer::LoopbackLinkPeer()
    : m_authority(std::make_unique<TestCertificateAuthority>())
{
    // The default peer issues its server certificate from its own authority, so
    // clientConfiguration's trust list matches it.
    const TlsIdentity server = m_authority->issueServer();
    m_serverCertificate = server.certificate;
    start(serverConfiguration(server));
}

LoopbackLinkPeer::LoopbackLinkPeer(const TlsIdentity& server, const QList<QSslCertificate>& clientCas,
                                   QSslSocket::PeerVerifyMode mode)
    : m_authority(std::make_unique<TestCertificateAuthority>())
    , m_serverCertificate(server.certificate)
{
    start(serverConfiguration(server, clientCas, mode));
}

LoopbackLinkPeer::~LoopbackLinkPeer()
{
    // The server and its sockets belong to the peer thread, so they are shut down and deleted
    // there before the thread is stopped.
    if (m_server) {
        LinkPeerServer* server = m_server;
        runOnPeer([server] {
            server->shutDown();
            delete server;
            return true;
        });
    }
    // quit only ends the event loop; wait blocks until the thread has finished before it is
    // deleted.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

void LoopbackLinkPeer::start(const QSslConfiguration& configuration)
{
    // The server is created here and moved before the thread starts, so its slots and sockets run
    // on the peer thread. listen runs there too, on port 0 so the system picks a free port that
    // port() reads back.
    m_state = std::make_shared<LinkPeerState>();
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("LoopbackLinkPeer"));
    m_server = new LinkPeerServer(m_state, configuration);
    m_server->moveToThread(m_thread);
    m_thread->start();
    LinkPeerServer* server = m_server;
    runOnPeer([server] { return server->listen(QHostAddress::LocalHost, 0); });
}

bool LoopbackLinkPeer::runOnPeer(const std::function<bool()>& action) const
{
    bool result = false;
    // The blocking call hands over through Qt's event queue and a semaphore
    // inside Qt, neither of which a thread sanitizer sees. The stages make
    // both hand-overs visible: what the caller built (the action, often on
    // its stack) before the peer runs it, and the peer's end of the call
    // before the caller's frame is gone.
    enum Stage { Posted = 1, Done = 2 };
    std::atomic<int> stage{0};
    stage.store(Posted, std::memory_order_release);
    // BlockingQueuedConnection keeps the caller waiting until the lambda has finished on the
    // server's thread, which is why it may capture locals by reference. Calling this from the peer
    // thread itself would deadlock.
    QMetaObject::invokeMethod(
        m_server,
        [&result, &action, &stage] {
            if (stage.load(std::memory_order_acquire) != Posted)
                return;
            result = action();
            stage.store(Done, std::memory_order_release);
        },
        Qt::BlockingQueuedConnection);
    // If the lambda never ran, stage is not Done and false is returned rather than the untouched
    // result.
    if (stage.load(std::memory_order_acquire) != Done)
        return false;
    return result;
}

bool LoopbackLinkPeer::isListening() const
{
    LinkPeerServer* server = m_server;
    return runOnPeer([server] { return server->isListening(); });
}

quint16 LoopbackLinkPeer::port() const
{
    quint16 port = 0;
    LinkPeerServer* server = m_server;
    runOnPeer([server, &port] {
        port = server->serverPort();
        return true;
    });
    return port;
}

const TestCertificateAuthority& LoopbackLinkPeer::authority() const
{
    return *m_authority;
}

QSslCertificate LoopbackLinkPeer::serverCertificate() const
{
    return m_serverCertificate;
}

QString LoopbackLinkPeer::serverPeerId() const
{
    // The id is the hex MD5 of the server certificate's PEM text.
    return QString::fromLatin1(QCryptographicHash::hash(m_serverCertificate.toPem(), QCryptographicHash::Md5).toHex());
}

QSslConfiguration LoopbackLinkPeer::clientConfiguration(const TlsIdentity& identity) const
{
    // The client trusts only this peer's own authority certificate.
    return TestSupport::clientConfiguration({m_authority->certificate()}, identity);
}

void LoopbackLinkPeer::setAcceptMode(AcceptMode mode)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->acceptMode = mode;
}

void LoopbackLinkPeer::setAutoPingReply(bool enabled)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->autoPing = enabled;
}

void LoopbackLinkPeer::setResponder(Responder responder)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->responder = std::move(responder);
}

void LoopbackLinkPeer::setReplyDelay(int msec)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->replyDelay = msec;
}

void LoopbackLinkPeer::setAbortAfterMessages(int count)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->abortAfter = count;
}

void LoopbackLinkPeer::setKeepReceivedBytes(bool keep)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->keepRaw = keep;
}

int LoopbackLinkPeer::connectionCount() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->connections.size();
}

int LoopbackLinkPeer::encryptedCount() const
{
    QMutexLocker lock(&m_state->mutex);
    int count = 0;
    for (const auto& connection : m_state->connections)
        count += connection.encrypted ? 1 : 0;
    return count;
}

bool LoopbackLinkPeer::isOpen(int connection) const
{
    QMutexLocker lock(&m_state->mutex);
    // Out-of-range or negative indexes report closed rather than failing.
    return connection >= 0 && connection < m_state->connections.size() && m_state->connections[connection].open;
}

bool LoopbackLinkPeer::waitForConnections(int count, int timeoutMs)
{
    // This counts finished TLS handshakes, not TCP accepts, so connections in Close, NoHandshake
    // or PlainReply mode never satisfy it.
    return waitUntil([this, count] { return encryptedCount() >= count; }, timeoutMs);
}

bool LoopbackLinkPeer::waitForClosed(int connection, int timeoutMs)
{
    return waitUntil(
        [this, connection] {
            QMutexLocker lock(&m_state->mutex);
            // False until a record with that index exists, so a connection that has not yet been
            // accepted does not count as closed.
            return connection < m_state->connections.size() && !m_state->connections[connection].open;
        },
        timeoutMs);
}

QSslCertificate LoopbackLinkPeer::clientCertificate(int connection) const
{
    QMutexLocker lock(&m_state->mutex);
    return connection >= 0 && connection < m_state->connections.size() ? m_state->connections[connection].client
                                                                       : QSslCertificate();
}

QList<QSslError> LoopbackLinkPeer::sslErrors(int connection) const
{
    QMutexLocker lock(&m_state->mutex);
    return connection >= 0 && connection < m_state->connections.size() ? m_state->connections[connection].errors
                                                                       : QList<QSslError>();
}

bool LoopbackLinkPeer::hadProtocolError(int connection) const
{
    QMutexLocker lock(&m_state->mutex);
    return connection >= 0 && connection < m_state->connections.size()
        && m_state->connections[connection].protocolError;
}

void LoopbackLinkPeer::closeConnection(int connection)
{
    LinkPeerServer* server = m_server;
    runOnPeer([server, connection] {
        if (QSslSocket* s = server->socket(connection))
            s->disconnectFromHost();
        return true;
    });
}

void LoopbackLinkPeer::abortConnection(int connection)
{
    LinkPeerServer* server = m_server;
    runOnPeer([server, connection] {
        if (QSslSocket* s = server->socket(connection))
            s->abort();
        return true;
    });
}

bool LoopbackLinkPeer::sendMessage(int connection, const LinkMessage& message)
{
    return sendRaw(connection, message.toFrame());
}

bool LoopbackLinkPeer::sendRaw(int connection, const QByteArray& bytes)
{
    LinkPeerServer* server = m_server;
    return runOnPeer([server, connection, bytes] { return server->send(connection, bytes); });
}

int LoopbackLinkPeer::receivedCount(LinkMessage::LinkMessageType type) const
{
    QMutexLocker lock(&m_state->mutex);
    // LinkMessage::Null stands for all types together.
    return type == LinkMessage::Null ? m_state->total : m_state->typeCounts.value(type);
}

int LoopbackLinkPeer::receivedCountOn(int connection) const
{
    QMutexLocker lock(&m_state->mutex);
    return connection >= 0 && connection < m_state->connections.size() ? m_state->connections[connection].messages : 0;
}

QByteArray LoopbackLinkPeer::receivedBytes(int connection) const
{
    QMutexLocker lock(&m_state->mutex);
    return connection >= 0 && connection < m_state->connections.size() ? m_state->connections[connection].raw
                                                                       : QByteArray();
}

bool LoopbackLinkPeer::waitForReceived(int count, LinkMessage::LinkMessageType type, int timeoutMs)
{
    return waitUntil([this, count, type] { return receivedCount(type) >= count; }, timeoutMs);
}

namespace {

// Takes the first queued message that @p matches accepts, as a copy owned by
// the calling thread.
std::unique_ptr<LinkMessage> takeMatching(LinkPeerState& state,
                                          const std::function<bool(const LinkPeerQueued&)>& matches, int timeoutMs)
{
    std::unique_ptr<LinkMessage> taken;
    waitUntil(
        [&] {
            QMutexLocker lock(&state.mutex);
            // The scan runs oldest first, so the earliest matching message is taken.
            for (auto it = state.queue.begin(); it != state.queue.end(); ++it) {
                if (matches(*it)) {
                    taken = std::move(it->message);
                    state.queue.erase(it);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    if (!taken)
        return nullptr;
    // A new LinkMessage is copy-constructed on the calling thread, and the queued original is
    // destroyed on return. A timeout yields null.
    return std::make_unique<LinkMessage>(*taken);
}

} // namespace

std::unique_ptr<LinkMessage> LoopbackLinkPeer::takeMessage(int connection, int timeoutMs)
{
    // A negative connection matches messages from any connection.
    return takeMatching(
        *m_state,
        [connection](const LinkPeerQueued& queued) { return connection < 0 || queued.connection == connection; },
        timeoutMs);
}

std::unique_ptr<LinkMessage> LoopbackLinkPeer::takeMessageOfType(LinkMessage::LinkMessageType type, int timeoutMs)
{
    return takeMatching(
        *m_state, [type](const LinkPeerQueued& queued) { return queued.message->getMessageType() == type; }, timeoutMs);
}

std::unique_ptr<LinkMessage> LoopbackLinkPeer::request(int connection, const LinkMessage& message, int timeoutMs)
{
    quint64 after = 0;
    {
        QMutexLocker lock(&m_state->mutex);
        // The sequence is read before sending, so a reply cannot be queued ahead of this snapshot
        // and then missed.
        after = m_state->nextSequence;
    }
    if (!sendMessage(connection, message))
        return nullptr;
    return takeMatching(
        *m_state,
        [connection, after](const LinkPeerQueued& queued) {
            // Matches the first message on that connection queued at or after the snapshot. Pings
            // answered by autoPing never appear here.
            return queued.connection == connection && queued.sequence >= after;
        },
        timeoutMs);
}

int LoopbackLinkPeer::queuedCount() const
{
    QMutexLocker lock(&m_state->mutex);
    return int(m_state->queue.size());
}

} // namespace TestSupport
