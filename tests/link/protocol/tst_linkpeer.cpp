#include "linkmessage.h"
#include "linkpeer.h"
#include "linksocket.h"
#include "testcertificates.h"
#include "waituntil.h"

#include <QSignalSpy>
#include <QSslCipher>
#include <QSslKey>
#include <QTest>

#include <memory>

using TestSupport::CertificateRequest;
using TestSupport::LoopbackLinkPeer;
using TestSupport::TestCertificateAuthority;
using TestSupport::TlsIdentity;
using TestSupport::waitUntil;

Q_DECLARE_METATYPE(QSslError::SslError)

namespace {

// Connects a plain QSslSocket and waits until it is encrypted or has failed.
struct Attempt
{
    Attempt(const QSslConfiguration& configuration, const QString& host, quint16 port)
    {
        socket.setSslConfiguration(configuration);
        QObject::connect(&socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors),
                         [this](const QList<QSslError>& list) { errors += list; });
        QObject::connect(&socket, &QAbstractSocket::disconnected, [this] { ended = true; });
        QObject::connect(&socket, &QAbstractSocket::errorOccurred, [this] { ended = true; });
        socket.connectToHostEncrypted(host, port);
        finished = waitUntil([this] { return socket.isEncrypted() || ended; });
    }

    bool hasError(QSslError::SslError error) const
    {
        for (const QSslError& e : errors) {
            if (e.error() == error)
                return true;
        }
        return false;
    }

    QSslSocket socket;
    QList<QSslError> errors;
    bool ended = false;
    bool finished = false;
};

LinkMessage message(LinkMessage::LinkMessageType type, int id)
{
    LinkMessage m;
    m.setMessageType(type);
    m.insertDataValue(QStringLiteral("ID"), id);
    return m;
}

} // namespace

class TestLinkPeer : public QObject
{
    Q_OBJECT

private slots:
    void generatedCertificates_describeWhatWasAsked();
    void serverCertificate_verifiesForLoopbackNames_data();
    void serverCertificate_verifiesForLoopbackNames();
    void certificateFromOtherCa_failsVerification();
    void certificateForOtherHost_failsHostCheck();
    void expiredCertificate_failsVerification();
    void clientCertificate_seenByPeer();
    void requiredClientCertificateMissing_handshakeFails();
    void acceptModeClose_dropsConnection();
    void acceptModeNoHandshake_neverEncrypts();
    void ping_answeredAutomaticallyAndNotQueued();
    void responder_answersAndRequestTakesReply();
    void abortAfterMessages_closesConnection();
};

void TestLinkPeer::generatedCertificates_describeWhatWasAsked()
{
    TestCertificateAuthority ca(QStringLiteral("Test Root"));
    QVERIFY(ca.isValid());
    QCOMPARE(ca.certificate().subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("Test Root")});
    QVERIFY(ca.certificate().isSelfSigned());

    const TlsIdentity server = ca.issueServer({QStringLiteral("node.test"), QStringLiteral("10.1.2.3")});
    QVERIFY(!server.isNull());
    QCOMPARE(server.certificate.issuerInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("Test Root")});
    QCOMPARE(server.certificate.subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("node.test")});
    const auto names = server.certificate.subjectAlternativeNames();
    QVERIFY(names.values(QSsl::DnsEntry).contains(QStringLiteral("node.test")));
    QVERIFY(names.values(QSsl::IpAddressEntry).contains(QStringLiteral("10.1.2.3")));
    QCOMPARE(server.key.algorithm(), QSsl::Ec);
    QCOMPARE(server.key.type(), QSsl::PrivateKey);

    CertificateRequest rsa;
    rsa.commonName = QStringLiteral("device-1");
    rsa.client = true;
    rsa.keyType = TestSupport::TestKeyType::Rsa2048;
    const TlsIdentity client = ca.issue(rsa);
    QCOMPARE(client.key.algorithm(), QSsl::Rsa);
    QCOMPARE(client.key.length(), 2048);
    QVERIFY(client.keyPem.startsWith("-----BEGIN PRIVATE KEY-----"));
}

void TestLinkPeer::serverCertificate_verifiesForLoopbackNames_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("IPv4 address") << QStringLiteral("127.0.0.1");
    QTest::newRow("localhost") << QStringLiteral("localhost");
}

void TestLinkPeer::serverCertificate_verifiesForLoopbackNames()
{
    QFETCH(QString, host);
    LoopbackLinkPeer peer;
    Attempt attempt(peer.clientConfiguration(), host, peer.port());
    QVERIFY(attempt.finished);
    QVERIFY2(attempt.socket.isEncrypted(), qPrintable(attempt.socket.errorString()));
    QVERIFY(attempt.errors.isEmpty());
    QCOMPARE(attempt.socket.peerCertificate(), peer.serverCertificate());
    QVERIFY(peer.waitForConnections(1));
}

void TestLinkPeer::certificateFromOtherCa_failsVerification()
{
    LoopbackLinkPeer peer;
    TestCertificateAuthority other(QStringLiteral("Other CA"));
    Attempt attempt(TestSupport::clientConfiguration({other.certificate()}), QStringLiteral("127.0.0.1"), peer.port());
    QVERIFY(attempt.finished);
    QVERIFY(!attempt.socket.isEncrypted());
    QVERIFY(attempt.hasError(QSslError::UnableToGetLocalIssuerCertificate)
            || attempt.hasError(QSslError::CertificateUntrusted));
    QCOMPARE(peer.encryptedCount(), 0);
}

void TestLinkPeer::certificateForOtherHost_failsHostCheck()
{
    TestCertificateAuthority ca;
    LoopbackLinkPeer peer(ca.issueServer({QStringLiteral("cloud.elsewhere.test")}));
    Attempt attempt(TestSupport::clientConfiguration({ca.certificate()}), QStringLiteral("127.0.0.1"), peer.port());
    QVERIFY(attempt.finished);
    QVERIFY(!attempt.socket.isEncrypted());
    QVERIFY(attempt.hasError(QSslError::HostNameMismatch));
    QVERIFY(!attempt.hasError(QSslError::UnableToGetLocalIssuerCertificate));
}

void TestLinkPeer::expiredCertificate_failsVerification()
{
    TestCertificateAuthority ca;
    CertificateRequest request;
    request.hostNames = QStringList{QStringLiteral("127.0.0.1")};
    request.server = true;
    request.validFromDays = -30;
    request.validToDays = -1;
    LoopbackLinkPeer peer(ca.issue(request));
    Attempt attempt(TestSupport::clientConfiguration({ca.certificate()}), QStringLiteral("127.0.0.1"), peer.port());
    QVERIFY(attempt.finished);
    QVERIFY(!attempt.socket.isEncrypted());
    QVERIFY(attempt.hasError(QSslError::CertificateExpired));
}

void TestLinkPeer::clientCertificate_seenByPeer()
{
    LoopbackLinkPeer peer;
    const TlsIdentity device = peer.authority().issueClient(QStringLiteral("device-42"));
    Attempt attempt(peer.clientConfiguration(device), QStringLiteral("127.0.0.1"), peer.port());
    QVERIFY(attempt.socket.isEncrypted());
    QVERIFY(peer.waitForConnections(1));
    QCOMPARE(peer.clientCertificate(0), device.certificate);
}

void TestLinkPeer::requiredClientCertificateMissing_handshakeFails()
{
    TestCertificateAuthority ca;
    LoopbackLinkPeer peer(ca.issueServer(), {ca.certificate()}, QSslSocket::VerifyPeer);
    Attempt attempt(TestSupport::clientConfiguration({ca.certificate()}), QStringLiteral("127.0.0.1"), peer.port());
    QVERIFY(waitUntil([&] { return attempt.ended; }));
    QVERIFY(peer.waitForClosed(0));
    QCOMPARE(peer.encryptedCount(), 0);

    // The same peer accepts a device certificate from its CA.
    Attempt good(TestSupport::clientConfiguration({ca.certificate()}, ca.issueClient(QStringLiteral("device"))),
                 QStringLiteral("127.0.0.1"), peer.port());
    QVERIFY(good.socket.isEncrypted());
    QVERIFY(peer.waitForConnections(1));
}

void TestLinkPeer::acceptModeClose_dropsConnection()
{
    LoopbackLinkPeer peer;
    peer.setAcceptMode(LoopbackLinkPeer::AcceptMode::Close);
    Attempt attempt(peer.clientConfiguration(), QStringLiteral("127.0.0.1"), peer.port());
    QVERIFY(attempt.finished);
    QVERIFY(attempt.ended);
    QVERIFY(!attempt.socket.isEncrypted());
    QCOMPARE(peer.connectionCount(), 1);
    QCOMPARE(peer.encryptedCount(), 0);
}

void TestLinkPeer::acceptModeNoHandshake_neverEncrypts()
{
    LoopbackLinkPeer peer;
    peer.setAcceptMode(LoopbackLinkPeer::AcceptMode::NoHandshake);
    QSslSocket socket;
    socket.setSslConfiguration(peer.clientConfiguration());
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), peer.port());
    // The client hello reached the peer, which never answers it.
    QVERIFY(waitUntil([&] { return !peer.receivedBytes(0).isEmpty(); }));
    QCoreApplication::processEvents();
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    QVERIFY(!socket.isEncrypted());
    QVERIFY(peer.isOpen(0));
    QCOMPARE(peer.encryptedCount(), 0);
}

void TestLinkPeer::ping_answeredAutomaticallyAndNotQueued()
{
    LoopbackLinkPeer peer;
    LinkSocket socket(true);
    std::unique_ptr<LinkMessage> reply;
    QObject::connect(&socket, &LinkSocket::newMessage, [&](LinkSocket*, LinkMessage* m) { reply.reset(m); });
    socket.setSslConfiguration(peer.clientConfiguration());
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), peer.port());
    QVERIFY(waitUntil([&] { return socket.isEncrypted(); }));
    LinkMessage ping;
    ping.setMessageType(LinkMessage::Ping);
    ping.insertDataValue(QStringLiteral("ping"), 7);
    QVERIFY(socket.writeMessage(ping, 3000));
    QVERIFY(waitUntil([&] { return bool(reply); }));
    QCOMPARE(reply->getMessageType(), LinkMessage::PingReply);
    QCOMPARE(reply->getResultCode(), LinkMessage::OK);
    QCOMPARE(reply->getData().value(QStringLiteral("ping")).toInt(), 8);
    QCOMPARE(peer.receivedCount(LinkMessage::Ping), 1);
    QCOMPARE(peer.queuedCount(), 0);
}

void TestLinkPeer::responder_answersAndRequestTakesReply()
{
    LoopbackLinkPeer peer;
    // The peer answers UpdateShare by itself; the node answers FileInfo.
    peer.setResponder([](int, const LinkMessage& m, LinkMessage* reply) {
        if (m.getMessageType() != LinkMessage::UpdateShare)
            return false;
        reply->setMessageType(LinkMessage::UpdateShare);
        reply->setResultCode(LinkMessage::OK);
        return true;
    });
    LinkSocket socket(true);
    int answered = 0;
    int acknowledged = 0;
    QObject::connect(&socket, &LinkSocket::newMessage, [&](LinkSocket* s, LinkMessage* m) {
        std::unique_ptr<LinkMessage> owned(m);
        if (m->getMessageType() == LinkMessage::UpdateShare) {
            ++acknowledged;
            return;
        }
        LinkMessage reply(*m);
        reply.setResultCode(LinkMessage::OK);
        reply.insertDataValue(QStringLiteral("answered"), ++answered);
        s->writeMessage(reply, 3000);
    });
    socket.setSslConfiguration(peer.clientConfiguration());
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), peer.port());
    QVERIFY(peer.waitForConnections(1));

    QVERIFY(socket.writeMessage(message(LinkMessage::UpdateShare, 1), 3000));
    QVERIFY(waitUntil([&] { return acknowledged == 1; }));
    std::unique_ptr<LinkMessage> share = peer.takeMessageOfType(LinkMessage::UpdateShare);
    QVERIFY(share);

    for (int i = 1; i <= 3; ++i) {
        std::unique_ptr<LinkMessage> reply = peer.request(0, message(LinkMessage::FileInfo, 10 + i));
        QVERIFY(reply);
        QCOMPARE(reply->getData().value(QStringLiteral("ID")).toInt(), 10 + i);
        QCOMPARE(reply->getData().value(QStringLiteral("answered")).toInt(), i);
        QCOMPARE(reply->getSenderID(), QString());
    }
    QCOMPARE(peer.receivedCount(), 4);
    QCOMPARE(peer.receivedCount(LinkMessage::FileInfo), 3);
    QCOMPARE(peer.receivedCountOn(0), 4);
    QCOMPARE(peer.queuedCount(), 0);
}

void TestLinkPeer::abortAfterMessages_closesConnection()
{
    LoopbackLinkPeer peer;
    peer.setAbortAfterMessages(2);
    LinkSocket socket(true);
    socket.setSslConfiguration(peer.clientConfiguration());
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), peer.port());
    QVERIFY(waitUntil([&] { return socket.isEncrypted(); }));
    QVERIFY(socket.writeMessage(message(LinkMessage::FileInfo, 1), 3000));
    QVERIFY(peer.waitForReceived(1));
    QVERIFY(peer.isOpen(0));
    QVERIFY(socket.writeMessage(message(LinkMessage::FileInfo, 2), 3000));
    QVERIFY(peer.waitForClosed(0));
    QVERIFY(waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
    QCOMPARE(peer.receivedCount(), 2);
}

QTEST_GUILESS_MAIN(TestLinkPeer)
#include "tst_linkpeer.moc"
