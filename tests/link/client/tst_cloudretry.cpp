// The client controller and the link client wired as the desktop node wires
// them, against a loopback TLS peer standing in for the cloud: what the
// controller's retries do to connections in progress, and what a failed
// handshake does to the device's identity.

#include "cloudendpoint.h"
#include "cloudfixture.h"
#include "hostresource.h"
#include "linkpeer.h"
#include "tarnwicklinkclient.h"
#include "twkclient.h"
#include "waituntil.h"

#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace CloudFixture;
using TestSupport::LoopbackLinkPeer;
using TestSupport::waitUntil;

namespace {

// Tests the client controller's retries against a loopback TLS peer, with the controller and link
// client joined by the same signal wiring the desktop node uses. initTestCase creates one device
// identity and server identity for the whole run. init installs that identity into a fresh profile
// folder for each test, and cleanup destroys objects before the things they were built from. Each
// test makes a peer, calls makeNode with the peer's port and then calls signIn. The peer's accept
// mode decides whether it completes the TLS handshake, answers in plain text or never handshakes.
// RetryMs is the controller's retry period and also scales the tests' waits.
constexpr int RetryMs = 100;

// Builds the message the cloud sends on a command connection to ask for data connections; the
// count travels under the maxConnections key.
LinkMessage connectDataSockets(int count)
{
    LinkMessage m;
    m.setMessageType(LinkMessage::ConnectDataSockets);
    m.setData({{QStringLiteral("maxConnections"), count}});
    return m;
}

/** The connections of the desktop node between controller and link client that a connection involves. */
void wire(TarnwickClient* c, TarnwickLinkClient* l)
{
    // Link-client signals reach the controller as direct connections, so the controller's state
    // follows each link event as soon as it is emitted.
    QObject::connect(l, &TarnwickLinkClient::linkConnected, c, &TarnwickClient::linkConnected);
    QObject::connect(l, &TarnwickLinkClient::linkDisconnected, c, &TarnwickClient::linkDisconnected);
    QObject::connect(l, &TarnwickLinkClient::connectionError, c, &TarnwickClient::connectionError);
    QObject::connect(l, &TarnwickLinkClient::sslError, c, &TarnwickClient::sslError);
    QObject::connect(l, &TarnwickLinkClient::PrivateKeyError, c, &TarnwickClient::pkiError);
    QObject::connect(l, &TarnwickLinkClient::PrivateKeyStatus, c, &TarnwickClient::pkiStatusChange);
    QObject::connect(l, &TarnwickLinkClient::SslOK, c, &TarnwickClient::certLoaded);
    // Queued, so a connect or disconnect ordered by the controller runs from the event loop after
    // the controller's current slot has returned, never re-entrantly inside it.
    QObject::connect(c, &TarnwickClient::connectCloud, l, &TarnwickLinkClient::ConnectToCloud, Qt::QueuedConnection);
    QObject::connect(c, &TarnwickClient::disconnectCloud, l, &TarnwickLinkClient::DisconnectFromCloud,
                     Qt::QueuedConnection);
}

// Reads the first argument of the i-th recorded emission back as a socket error; it relies on the
// spied signal carrying that enum first.
QAbstractSocket::SocketError errorAt(const QSignalSpy& spy, int i)
{
    return qvariant_cast<QAbstractSocket::SocketError>(spy.at(i).at(0));
}

} // namespace

class TestCloudRetry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cloudAskingLateForDataSockets_keepsItsOneCommandConnection();
    void handshakeFailure_thenGoodCloud_connectsAgainWithTheSameIdentity();
    void stalledHandshake_givenUpAfterConnectTimeoutAndRetried();

private:
    // The peer presents the server identity and, through VerifyPeer, requires a client certificate
    // issued by the device CA.
    std::unique_ptr<LoopbackLinkPeer> makePeer();
    /** The link client for @p port and a controller wired to it, retrying every RetryMs. */
    void makeNode(quint16 port);
    /** Every file of the profile folder, path → bytes. */
    QMap<QString, QByteArray> profileFiles() const;

    std::unique_ptr<QTemporaryDir> m_caDir;
    std::unique_ptr<DeviceIdentity> m_identity;
    TestSupport::TlsIdentity m_serverIdentity;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_profile;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<QSettings> m_userStore;
    std::unique_ptr<HostResource> m_host;
    std::unique_ptr<TarnwickLinkClient> m_link;
    std::unique_ptr<TarnwickClient> m_controller;
};

void TestCloudRetry::initTestCase()
{
    // Test mode keeps standard-path lookups out of the real user locations for the whole run.
    QStandardPaths::setTestModeEnabled(true);
    m_caDir = std::make_unique<QTemporaryDir>();
    m_identity = std::make_unique<DeviceIdentity>(m_caDir->path());
    QVERIFY(m_identity->isValid());
    m_serverIdentity = m_identity->serverIdentity();
    QVERIFY(!m_serverIdentity.isNull());
}

void TestCloudRetry::init()
{
    // The endpoint state is reset before and after every test, so no test inherits another's.
    CloudEndpoint::reset();
    m_dir = std::make_unique<QTemporaryDir>();
    m_profile = m_dir->filePath(QStringLiteral("profile"));
    // Installs the device certificate and keys into the profile that makeNode's settings point at.
    QVERIFY(m_identity->install(m_profile));
    m_host = std::make_unique<HostResource>(QStringLiteral("testhost"), QString(), QString());
}

void TestCloudRetry::cleanup()
{
    // Teardown order: the controller and link client go first, then the settings and host they
    // were given pointers to, and the temporary folder last.
    m_controller.reset();
    m_link.reset();
    m_userStore.reset();
    m_settings.reset();
    m_host.reset();
    m_dir.reset();
    CloudEndpoint::reset();
}

std::unique_ptr<LoopbackLinkPeer> TestCloudRetry::makePeer()
{
    return std::make_unique<LoopbackLinkPeer>(m_serverIdentity, QList<QSslCertificate>{m_identity->ca().certificate()},
                                              QSslSocket::VerifyPeer);
}

void TestCloudRetry::makeNode(quint16 port)
{
    // The link client reads the peer's port from these settings, so makeNode must run after the
    // peer exists.
    m_settings = makeSettings(*m_dir, m_profile, {{QStringLiteral("Network/port"), port}});
    m_userStore = std::make_unique<QSettings>(m_dir->filePath(QStringLiteral("user.conf")), QSettings::IniFormat);
    m_link = std::make_unique<TarnwickLinkClient>(m_settings.get(), m_host.get());
    m_controller = std::make_unique<TarnwickClient>(m_userStore.get(), m_host.get());
    m_controller->setRetryInterval(RetryMs);
    wire(m_controller.get(), m_link.get());
}

QMap<QString, QByteArray> TestCloudRetry::profileFiles() const
{
    QMap<QString, QByteArray> files;
    // Hidden files and subdirectories are included, so the snapshot covers every installed file,
    // not only the top level.
    QDirIterator it(m_profile, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, readFile(path));
    }
    return files;
}

void TestCloudRetry::cloudAskingLateForDataSockets_keepsItsOneCommandConnection()
{
    auto peer = makePeer();
    makeNode(peer->port());
    m_controller->signIn();
    // signIn makes the controller emit connectCloud, which reaches the link client through the
    // queued wiring.
    QVERIFY(peer->waitForConnections(1));
    // The cloud drops the first connection: from here on the controller retries.
    peer->closeConnection(0);
    QVERIFY(peer->waitForConnections(2));

    // The cloud takes eight retry periods to ask for the data connections.
    QTest::qWait(8 * RetryMs);
    // A count of exactly 2 shows that no retry opened another connection while connection 1 was
    // still in progress.
    QCOMPARE(peer->connectionCount(), 2);
    QVERIFY(peer->isOpen(1));
    QVERIFY(peer->sendMessage(1, connectDataSockets(1)));
    QVERIFY(waitUntil([&] { return m_controller->state() == Tarnwick::Connected; }));
    // Connection 2 is the data connection that was asked for; the command connection stays at
    // index 1.
    QVERIFY(peer->waitForConnections(3));
    QCOMPARE(peer->connectionCount(), 3);
    QVERIFY(peer->isOpen(1));
    // Once Connected, the controller holds no pending retry.
    QVERIFY(!m_controller->isRetryScheduled());
}

void TestCloudRetry::handshakeFailure_thenGoodCloud_connectsAgainWithTheSameIdentity()
{
    auto peer = makePeer();
    // PlainReply answers without TLS, so the first attempt's handshake fails.
    peer->setAcceptMode(LoopbackLinkPeer::AcceptMode::PlainReply);
    makeNode(peer->port());
    const QMap<QString, QByteArray> before = profileFiles();
    // The snapshot must contain the installed identity (at least four files) for the later
    // equality check to mean something.
    QVERIFY(before.size() >= 4);
    QSignalSpy failures(m_link.get(), &TarnwickLinkClient::connectionError);
    QSignalSpy userMustAct(m_link.get(), &TarnwickLinkClient::PrivateKeyError);

    m_controller->signIn();
    QVERIFY(waitUntil([&] { return failures.count() > 0; }));
    QCOMPARE(errorAt(failures, 0), QAbstractSocket::SslHandshakeFailedError);
    // From now on the peer handshakes, so the controller's next retry can succeed without another
    // signIn.
    peer->setAcceptMode(LoopbackLinkPeer::AcceptMode::Handshake);

    // The controller's retry reaches the good cloud; nobody signs in.
    QVERIFY(peer->waitForConnections(1));
    // The command connection; the data connection it asks for comes after it.
    const int command = peer->connectionCount() - 1;
    QVERIFY(peer->sendMessage(command, connectDataSockets(1)));
    QVERIFY(waitUntil([&] { return m_controller->state() == Tarnwick::Connected; }));
    // The handshake failure did not report a private-key problem that would need the user to act.
    QCOMPARE(userMustAct.count(), 0);
    QCOMPARE(m_link->deviceId(), QString::fromLatin1(DeviceIdentity::DeviceId));
    // Byte-for-byte equal profile files: the failed handshake neither rewrote nor regenerated the
    // identity.
    QCOMPARE(profileFiles(), before);
    // The peer saw the same device certificate that was installed before the failure.
    QCOMPARE(peer->clientCertificate(command).toPem(), m_identity->certPem());
}

void TestCloudRetry::stalledHandshake_givenUpAfterConnectTimeoutAndRetried()
{
    auto peer = makePeer();
    // NoHandshake accepts the TCP connection but never answers the TLS handshake, so the attempt
    // stalls.
    peer->setAcceptMode(LoopbackLinkPeer::AcceptMode::NoHandshake);
    makeNode(peer->port());
    // 8 × 100 ms = 800 ms, so several retry periods pass before the stalled attempt times out.
    m_link->setConnectTimeout(8 * RetryMs);
    QSignalSpy failures(m_link.get(), &TarnwickLinkClient::connectionError);

    m_controller->signIn();
    QVERIFY(waitUntil([&] { return failures.count() > 0; }));
    QCOMPARE(errorAt(failures, 0), QAbstractSocket::SocketTimeoutError);
    // Until then the retries left the stalled attempt alone.
    QCOMPARE(peer->connectionCount(), 1);
    // After the timeout the link client itself closes the stalled socket.
    QVERIFY(peer->waitForClosed(0));
    // The timeout leaves the controller in Connecting with another retry scheduled instead of
    // giving up.
    QCOMPARE(int(m_controller->state()), int(Tarnwick::Connecting));
    QVERIFY(m_controller->isRetryScheduled());

    peer->setAcceptMode(LoopbackLinkPeer::AcceptMode::Handshake);
    QVERIFY(peer->waitForConnections(1));
    QVERIFY(peer->sendMessage(peer->connectionCount() - 1, connectDataSockets(1)));
    QVERIFY(waitUntil([&] { return m_controller->state() == Tarnwick::Connected; }));
}

QTEST_GUILESS_MAIN(TestCloudRetry)
#include "tst_cloudretry.moc"
