#pragma once

#include "linkmessage.h"
#include "testcertificates.h"
#include "waituntil.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QSslSocket>

#include <functional>
#include <memory>

class QThread;

namespace TestSupport {

class LinkPeerServer;
struct LinkPeerState;

/**
 * A loopback TLS peer that speaks link messages: stands in for the cloud in
 * network tests.
 *
 * It listens on 127.0.0.1 (port chosen by the system) and runs in a thread of
 * its own, so code under test may block in writes on the test's thread
 * without starving it. Every public function may be called from the test's
 * thread; functions that wait run the caller's event loop (bounded by their
 * time-out), so objects under test on that thread keep working meanwhile.
 *
 * Connections are numbered 0, 1, 2, ... in the order they are accepted. Each
 * incoming frame is decoded with the link library's frame assembler; the peer
 * keeps the raw bytes received per connection, counts messages by type and
 * queues every message (except Ping when auto-answered) for takeMessage().
 *
 * Fault hooks: refuse connections after accepting them, accept without ever
 * starting TLS, abort a connection after a number of messages, send raw bytes
 * (broken frames, partial frames), close or abort a connection, answer with a
 * delay. A responder function may answer messages automatically.
 *
 * @code
 *   TestSupport::LoopbackLinkPeer peer;                 // own CA, cert for localhost / 127.0.0.1 / ::1
 *   socket.setSslConfiguration(peer.clientConfiguration(peer.authority().issueClient("device")));
 *   socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), peer.port());
 *   QVERIFY(peer.waitForConnections(1));
 *   LinkMessage request;  request.setMessageType(LinkMessage::FileInfo); ...
 *   std::unique_ptr<LinkMessage> reply = peer.request(0, request);
 *   QVERIFY(reply);
 * @endcode
 */
class LoopbackLinkPeer
{
public:
    /** What happens to an accepted TCP connection. */
    enum class AcceptMode {
        Handshake,   ///< start TLS at once (normal)
        Close,       ///< close it at once: a server that refuses the node
        NoHandshake, ///< keep it open but never start TLS: a handshake that stalls
        PlainReply   ///< answer in clear text (an HTTP error) instead of TLS: a handshake that fails
    };

    /**
     * Answers messages on the peer's thread. Return true to send @p reply on
     * the same connection (after the reply delay, if one is set). The message
     * is queued for takeMessage() either way.
     */
    using Responder = std::function<bool(int connection, const LinkMessage& message, LinkMessage* reply)>;

    /** A peer with a CA of its own and a server certificate for localhost, 127.0.0.1 and ::1. */
    LoopbackLinkPeer();
    /**
     * A peer presenting @p server. With @p clientCas given it checks client
     * certificates against them; @p mode as in serverConfiguration().
     */
    explicit LoopbackLinkPeer(const TlsIdentity& server, const QList<QSslCertificate>& clientCas = {},
                              QSslSocket::PeerVerifyMode mode = QSslSocket::QueryPeer);
    ~LoopbackLinkPeer();
    LoopbackLinkPeer(const LoopbackLinkPeer&) = delete;
    LoopbackLinkPeer& operator=(const LoopbackLinkPeer&) = delete;

    /** Whether the peer is listening. */
    bool isListening() const;
    QHostAddress address() const { return QHostAddress(QHostAddress::LocalHost); }
    quint16 port() const;

    /** The CA made by the default constructor (invalid for a peer given its identity). */
    const TestCertificateAuthority& authority() const;
    /** The certificate the peer presents. */
    QSslCertificate serverCertificate() const;
    /** Lower-case hex MD5 of serverCertificate()'s PEM: the sender ID the node gives the peer's messages. */
    QString serverPeerId() const;
    /** A client configuration trusting authority() and presenting @p identity when it is not null. */
    QSslConfiguration clientConfiguration(const TlsIdentity& identity = TlsIdentity()) const;

    // --- behaviour ---------------------------------------------------------------
    void setAcceptMode(AcceptMode mode);
    /** Answer Ping with PingReply carrying the same data (default on). Auto-answered pings are counted, not queued. */
    void setAutoPingReply(bool enabled);
    /** Answer messages with @p responder (null: no automatic answers besides pings). */
    void setResponder(Responder responder);
    /** Delay of automatic answers in milliseconds (default 0). */
    void setReplyDelay(int msec);
    /** Abort each connection once it has received @p count messages (0: never, the default). */
    void setAbortAfterMessages(int count);
    /**
     * Keep every byte received for receivedBytes() (on, the default); off for
     * long runs whose memory is measured.
     */
    void setKeepReceivedBytes(bool keep);

    // --- connections ---------------------------------------------------------------
    /** TCP connections accepted so far. */
    int connectionCount() const;
    /** Connections whose TLS handshake completed. */
    int encryptedCount() const;
    /** Whether connection @p connection is still open. */
    bool isOpen(int connection) const;
    /** Waits until @p count connections have completed the handshake. */
    bool waitForConnections(int count, int timeoutMs = DefaultWaitMs);
    /** Waits until connection @p connection is closed (by either side). */
    bool waitForClosed(int connection, int timeoutMs = DefaultWaitMs);
    /** The certificate the node presented on @p connection (null when none). */
    QSslCertificate clientCertificate(int connection) const;
    /** TLS errors the peer saw on @p connection. */
    QList<QSslError> sslErrors(int connection) const;
    /** Whether the peer's frame assembler gave up on @p connection (length out of range). */
    bool hadProtocolError(int connection) const;
    /** Gracefully closes @p connection. */
    void closeConnection(int connection);
    /** Resets @p connection at once. */
    void abortConnection(int connection);

    // --- sending -------------------------------------------------------------------
    /** Sends @p message as one frame; false when the connection is not open. Returns once the bytes are handed to TLS. */
    bool sendMessage(int connection, const LinkMessage& message);
    /** Sends arbitrary bytes, flushed as their own TLS records; false when the connection is not open. */
    bool sendRaw(int connection, const QByteArray& bytes);

    // --- receiving -----------------------------------------------------------------
    /** Messages received on all connections (@p type Null) or of @p type only. */
    int receivedCount(LinkMessage::LinkMessageType type = LinkMessage::Null) const;
    /** Messages received on @p connection. */
    int receivedCountOn(int connection) const;
    /** Every byte received on @p connection, decrypted (raw handshake bytes while TLS never started). */
    QByteArray receivedBytes(int connection) const;
    /** Waits until receivedCount(@p type) reaches @p count. */
    bool waitForReceived(int count, LinkMessage::LinkMessageType type = LinkMessage::Null,
                         int timeoutMs = DefaultWaitMs);
    /**
     * The oldest queued message from any connection (@p connection -1) or from
     * @p connection, removed from the queue; waits for one. Null on time-out.
     * The message belongs to the caller's thread.
     */
    std::unique_ptr<LinkMessage> takeMessage(int connection = -1, int timeoutMs = DefaultWaitMs);
    /** Like takeMessage() but for the oldest queued message of @p type; others stay queued. */
    std::unique_ptr<LinkMessage> takeMessageOfType(LinkMessage::LinkMessageType type, int timeoutMs = DefaultWaitMs);
    /** Sends @p message on @p connection and takes the first message that arrives on it afterwards. */
    std::unique_ptr<LinkMessage> request(int connection, const LinkMessage& message, int timeoutMs = DefaultWaitMs);
    /** Messages waiting in the queue. */
    int queuedCount() const;

private:
    void start(const QSslConfiguration& configuration);
    bool runOnPeer(const std::function<bool()>& action) const;

    std::unique_ptr<TestCertificateAuthority> m_authority;
    QSslCertificate m_serverCertificate;
    std::shared_ptr<LinkPeerState> m_state;
    QThread* m_thread = nullptr;
    LinkPeerServer* m_server = nullptr;
};

} // namespace TestSupport
