// The link client's command connection and data-connection pool against a
// loopback TLS peer standing in for the cloud.

#include "cloudendpoint.h"
#include "cloudfixture.h"
#include "hostresource.h"
#include "linkpeer.h"
#include "tarnwickfileworker.h"
#include "tarnwicklinkclient.h"
#include "waituntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>

using namespace CloudFixture;
using TestSupport::LoopbackLinkPeer;
using TestSupport::waitUntil;

namespace {

// Builds a command message of type with data; used for everything the fake cloud sends.
LinkMessage message(LinkMessage::LinkMessageType type, const QHash<QString, QVariant>& data = {})
{
    LinkMessage m;
    m.setMessageType(type);
    m.setData(data);
    return m;
}

LinkMessage connectDataSockets(int count)
{
    // The client reads the request count from the "maxConnections" key. The tests below vary its
    // spelling and type.
    return message(LinkMessage::ConnectDataSockets, {{QStringLiteral("maxConnections"), count}});
}

/**
 * Waits for @p condition without running this thread's event loop: what the
 * link client's thread does while it is busy elsewhere. Bounded; returns the
 * condition's last value.
 */
bool holdUntil(const std::function<bool()>& condition)
{
    // Sleeps in 1 ms steps instead of processing events. Queued calls and signals meant for the
    // calling thread wait until this returns, which is how the hooks below keep the client's
    // thread from hearing of a worker's end.
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > TestSupport::DefaultWaitMs)
            return false;
        QThread::msleep(1);
    }
    return true;
}

/** Worker threads of @p client that have run to their end. */
int finishedWorkerThreads(const TarnwickLinkClient& client)
{
    // Only direct QThread children count. A thread object that has already been deleted is no
    // longer found and is not counted.
    int count = 0;
    for (QThread* thread : client.findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly))
        count += thread->isFinished() ? 1 : 0;
    return count;
}

} // namespace

// Each test makes its own fake cloud and client. The device identity and the server identity are
// made once in initTestCase, and the profile, settings and host are made fresh for each test.
// Connection numbers on the peer count up in the order they were accepted: 0 is the command
// connection, and data connections follow.
class TestCloudConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectDataSockets_withoutNumericMaxConnections_changesNothing_data();
    void connectDataSockets_withoutNumericMaxConnections_changesNothing();
    void connectDataSockets_zeroOrOne_startsExactlyOneWorkerAndAnnouncesHost_data();
    void connectDataSockets_zeroOrOne_startsExactlyOneWorkerAndAnnouncesHost();
    void connectDataSockets_three_nextWorkerOnlyAfterFirstIsConnected();
    void connectDataSockets_three_stopsAtThreeConnected();
    void workerDisconnect_lowersCountToListAndStartsNoReplacement();
    void dataConnection_resetRightAfterHandshakeWhileClientBusy_isNotCounted();
    void reconnect_oldWorkerEndingLate_leavesNewConnectionsCountsAlone();
    void connectDataSockets_repeated_opensThatManyMoreUpToTheCap();
    void switchPort_movesCommandSocketAndLaterDataSockets();
    void switchPort_withoutNumericPort_isIgnored();
    void ping_withoutReply_disconnectsAfterTimeout();
    void ping_answered_keepsLinkUp();
    void cloudPing_answeredWithPingReply();
    void shares_addAndRemoveAnnouncedWithHostRecord();
    void shares_missingPathOrTakenName_changeAndSendNothing();
    void shares_addedFromAnotherThread_arriveOnClientThread();
    void addShare_argumentForms_data();
    void addShare_argumentForms();
    void untrustedCloud_isRefusedWithClearError_data();
    void untrustedCloud_isRefusedWithClearError();
    void untrustedCloud_acceptedWithWarningWhenConfigured();
    void dataConnection_toUntrustedCloud_isRefused();
    void badCertificate_reportsDeclined();
    void connectToCloud_whileConnected_doesNothing();
    void connectToCloud_whileConnecting_startsOver();
    void disconnect_stopsWorkersAndReportsLinkDown();
    void publicLinkAndCollection_notificationsReachCloud();
    void destructor_withRunningWorkers_endsTheirThreads();

private:
    // m_settings owns the QSettings the client reads, so it has to outlive the client. cleanup()
    // resets it only after the test's local client is gone.
    std::unique_ptr<TarnwickLinkClient> makeClient(quint16 port, const QVariantMap& values = {});
    // The peer trusts only the device CA and requires a client certificate, so a connection
    // completes only when the client presents the certificate installed in the profile.
    std::unique_ptr<LoopbackLinkPeer> makePeer(const TestSupport::TlsIdentity& identity);
    std::unique_ptr<LoopbackLinkPeer> makePeer() { return makePeer(m_serverIdentity); }
    /** Connects @p client to @p peer and starts the link with @p maxConnections. */
    bool bringUp(TarnwickLinkClient& client, LoopbackLinkPeer& peer, int maxConnections);
    /** A ping round trip on the command connection: everything the cloud sent before has been handled. */
    bool sync(LoopbackLinkPeer& peer, int connection = 0);

    // The CA folder lives for the whole run, because the CA that issues every certificate is kept
    // there.
    std::unique_ptr<QTemporaryDir> m_caDir;
    std::unique_ptr<DeviceIdentity> m_identity;
    TestSupport::TlsIdentity m_serverIdentity;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<HostResource> m_host;
    QString m_profile;
};

void TestCloudConnection::initTestCase()
{
    m_caDir = std::make_unique<QTemporaryDir>();
    m_identity = std::make_unique<DeviceIdentity>(m_caDir->path());
    QVERIFY(m_identity->isValid());
    m_serverIdentity = m_identity->serverIdentity();
    QVERIFY(!m_serverIdentity.isNull());
}

void TestCloudConnection::init()
{
    // Called at both the start and the end of each test, so each test begins with the same
    // endpoint state, whatever the last one did.
    CloudEndpoint::reset();
    m_dir = std::make_unique<QTemporaryDir>();
    m_profile = m_dir->filePath(QStringLiteral("profile"));
    // A fresh profile per test, so files the client writes in one test cannot reach the next.
    QVERIFY(m_identity->install(m_profile));
    // Named "testhost": the UpdateShare checks below expect this name as "sharename".
    m_host = std::make_unique<HostResource>(QStringLiteral("testhost"), QString(), QString());
}

void TestCloudConnection::cleanup()
{
    // Settings and host go first, and the temporary folder that holds the settings file and the
    // profile goes last.
    m_settings.reset();
    m_host.reset();
    m_dir.reset();
    CloudEndpoint::reset();
}

std::unique_ptr<TarnwickLinkClient> TestCloudConnection::makeClient(quint16 port, const QVariantMap& values)
{
    QVariantMap all = values;
    all.insert(QStringLiteral("Network/port"), port);
    m_settings = makeSettings(*m_dir, m_profile, all);
    return std::make_unique<TarnwickLinkClient>(m_settings.get(), m_host.get());
}

std::unique_ptr<LoopbackLinkPeer> TestCloudConnection::makePeer(const TestSupport::TlsIdentity& identity)
{
    return std::make_unique<LoopbackLinkPeer>(identity, QList<QSslCertificate>{m_identity->ca().certificate()},
                                              QSslSocket::VerifyPeer);
}

// Waits only for the command connection, not for any worker. Callers wait for connectedWorkers()
// themselves.
bool TestCloudConnection::bringUp(TarnwickLinkClient& client, LoopbackLinkPeer& peer, int maxConnections)
{
    client.ConnectToCloud();
    if (!peer.waitForConnections(1))
        return false;
    return peer.sendMessage(
        0, message(LinkMessage::ConnectDataSockets, {{QStringLiteral("maxConnections"), maxConnections}}));
}

bool TestCloudConnection::sync(LoopbackLinkPeer& peer, int connection)
{
    // Messages the client sent before the ping may still be queued ahead of its reply.
    std::unique_ptr<LinkMessage> reply;
    // Messages the client sent earlier may be queued first; the ping's answer follows them.
    if (!peer.sendMessage(connection, message(LinkMessage::Ping)))
        return false;
    reply = peer.takeMessageOfType(LinkMessage::PingReply);
    // A reply with a result code other than OK also fails the sync.
    return reply && reply->getResultCode() == LinkMessage::OK;
}

void TestCloudConnection::connectDataSockets_withoutNumericMaxConnections_changesNothing_data()
{
    QTest::addColumn<QVariantHash>("data");
    // The key is "maxconnections", all lower case, so the expected key is absent.
    QTest::newRow("missing") << QVariantHash{{QStringLiteral("maxconnections"), 3}};
    QTest::newRow("text") << QVariantHash{{QStringLiteral("maxConnections"), QStringLiteral("three")}};
    QTest::newRow("list") << QVariantHash{{QStringLiteral("maxConnections"), QVariantList{1, 2}}};
}

void TestCloudConnection::connectDataSockets_withoutNumericMaxConnections_changesNothing()
{
    QFETCH(QVariantHash, data);
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QSignalSpy up(client.get(), &TarnwickLinkClient::linkConnected);
    client->ConnectToCloud();
    QVERIFY(peer->waitForConnections(1));
    QVERIFY(peer->sendMessage(0, message(LinkMessage::ConnectDataSockets, data)));
    QVERIFY(sync(*peer));
    // With no usable request, no worker is started, the link is not reported up, and
    // maxConnections() keeps its value of 5.
    QCOMPARE(up.count(), 0);
    QCOMPARE(client->workerCount(), 0);
    QCOMPARE(client->maxConnections(), 5);
    // The link stays in Connecting: only a valid ConnectDataSockets moves it on.
    QCOMPARE(client->linkState(), int(TarnwickLinkClient::Connecting));
    QCOMPARE(peer->connectionCount(), 1);
    QCOMPARE(peer->receivedCount(LinkMessage::UpdateShare), 0);
}

void TestCloudConnection::connectDataSockets_zeroOrOne_startsExactlyOneWorkerAndAnnouncesHost_data()
{
    QTest::addColumn<int>("maxConnections");
    // Zero is expected to behave like one: one worker.
    QTest::newRow("0") << 0;
    QTest::newRow("1") << 1;
}

void TestCloudConnection::connectDataSockets_zeroOrOne_startsExactlyOneWorkerAndAnnouncesHost()
{
    QFETCH(int, maxConnections);
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QSignalSpy up(client.get(), &TarnwickLinkClient::linkConnected);
    QVERIFY(bringUp(*client, *peer, maxConnections));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 1; }));
    // Another worker would have been started in the same step that counted this one.
    QCOMPARE(client->workerCount(), 1);
    QVERIFY(peer->waitForConnections(2));
    QCOMPARE(up.count(), 1);
    QCOMPARE(client->linkState(), int(TarnwickLinkClient::Connected));
    // The data connection presents the same client certificate as the command connection.
    QCOMPARE(peer->clientCertificate(1), peer->clientCertificate(0));

    std::unique_ptr<LinkMessage> update = peer->takeMessageOfType(LinkMessage::UpdateShare);
    QVERIFY(update);
    QCOMPARE(update->getData().value(QStringLiteral("sharename")).toString(), QStringLiteral("testhost"));
    QCOMPARE(update->getData().value(QStringLiteral("version")).toString(), QStringLiteral("2.1.5.1298"));
    // The first announcement names the host and carries no "addfolder".
    QVERIFY(!update->getData().contains(QStringLiteral("addfolder")));
}

void TestCloudConnection::connectDataSockets_three_nextWorkerOnlyAfterFirstIsConnected()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    client->ConnectToCloud();
    QVERIFY(peer->waitForConnections(1));
    // The first data connection never completes its handshake.
    peer->setAcceptMode(LoopbackLinkPeer::AcceptMode::NoHandshake);
    QVERIFY(peer->sendMessage(0, message(LinkMessage::ConnectDataSockets, {{QStringLiteral("maxConnections"), 3}})));
    // Connection 1 is accepted but its handshake never finishes.
    QVERIFY(waitUntil([&] { return peer->connectionCount() == 2; }));
    // After the round trip, any request the client started from ConnectDataSockets has been
    // handled. There is still one worker and no second connection, so the next worker waits for
    // the first to connect.
    QVERIFY(sync(*peer));
    QCOMPARE(client->workerCount(), 1);
    QCOMPARE(client->connectedWorkers(), 0);
    QCOMPARE(peer->connectionCount(), 2);
}

void TestCloudConnection::connectDataSockets_three_stopsAtThreeConnected()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QVERIFY(bringUp(*client, *peer, 3));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 3; }));
    QCOMPARE(client->workerCount(), 3);
    QCOMPARE(client->maxConnections(), 3);
    // Four connections: the command connection plus three data connections.
    QVERIFY(peer->waitForConnections(4));
    QVERIFY(sync(*peer));
    QCOMPARE(peer->connectionCount(), 4);
}

void TestCloudConnection::workerDisconnect_lowersCountToListAndStartsNoReplacement()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QVERIFY(bringUp(*client, *peer, 3));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 3; }));
    // Resets connection 2, the second data connection.
    peer->abortConnection(2);
    QVERIFY(waitUntil([&] { return client->workerCount() == 2; }));
    QCOMPARE(client->connectedWorkers(), 2);
    QVERIFY(sync(*peer));
    // Still four connections: no replacement was opened. The other two data connections stay open.
    QCOMPARE(peer->connectionCount(), 4);
    QVERIFY(peer->isOpen(1));
    QVERIFY(peer->isOpen(3));
    QCOMPARE(client->linkState(), int(TarnwickLinkClient::Connected));
}

void TestCloudConnection::dataConnection_resetRightAfterHandshakeWhileClientBusy_isNotCounted()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    TarnwickLinkClient* raw = client.get();
    LoopbackLinkPeer* cloud = peer.get();
    int reports = 0;
    bool wentAwayFirst = false;
    // The hook reports worker events to the test. The waits below rely on it running where
    // holdUntil keeps the client's thread from processing further events.
    client->setWorkerEventHook([&](TarnwickLinkClient::WorkerEvent event) {
        // Acts only on the second Connected report, that is the second data connection.
        if (event != TarnwickLinkClient::WorkerEvent::Connected || ++reports != 2)
            return;
        // The second data connection finished its handshake. Before this
        // thread hears of it, the cloud resets it and its worker and thread
        // are gone.
        cloud->abortConnection(2);
        // Waits, without processing events, until that worker has been removed and its thread has
        // finished. The Connected report then reaches a client whose worker is already gone.
        wentAwayFirst = holdUntil([&] { return raw->workerCount() == 1 && finishedWorkerThreads(*raw) == 1; });
    });
    QVERIFY(bringUp(*client, *peer, 2));
    QVERIFY(waitUntil([&] { return reports == 2; }));
    QVERIFY(wentAwayFirst);
    QVERIFY(sync(*peer));
    QVERIFY(peer->waitForClosed(2));
    QVERIFY(peer->isOpen(1));
    // The late Connected report is not counted: one connected worker and one worker, and the link
    // stays Connected.
    QCOMPARE(client->connectedWorkers(), 1);
    QCOMPARE(client->workerCount(), 1);
    QCOMPARE(client->linkState(), int(TarnwickLinkClient::Connected));
}

void TestCloudConnection::reconnect_oldWorkerEndingLate_leavesNewConnectionsCountsAlone()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QSemaphore oldWorkerMayEnd;
    // Set just before the old link is closed, so that only the old worker's end is held.
    std::atomic<bool> holdNextEnd{false};
    std::atomic<bool> oldWorkerHeld{false};
    QPointer<QThread> oldThread;
    bool releaseAtNextConnect = false;
    bool oldWorkerEnded = false;
    client->setWorkerEventHook([&](TarnwickLinkClient::WorkerEvent event) {
        if (event == TarnwickLinkClient::WorkerEvent::Ended) {
            // exchange() clears the flag, so only the first Ended event after it was set is held,
            // not later ones.
            if (holdNextEnd.exchange(false)) {
                oldWorkerHeld = true;
                // Blocks the thread running the hook for the Ended event, up to DefaultWaitMs,
                // until the release below.
                oldWorkerMayEnd.tryAcquire(1, TestSupport::DefaultWaitMs);
            }
            return;
        }
        // Connected events before the reconnect pass through untouched.
        if (!releaseAtNextConnect)
            return;
        releaseAtNextConnect = false;
        // The new connection's first data socket is up and not yet counted:
        // the old connection's worker ends now.
        oldWorkerMayEnd.release();
        // Waits without processing events until the old worker's thread has finished. QPointer
        // becomes null if the thread object was deleted.
        oldWorkerEnded = holdUntil([&] { return !oldThread || oldThread->isFinished(); });
    });

    QVERIFY(bringUp(*client, *peer, 1));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 1; }));
    // One worker, one direct QThread child: that is the old connection's thread.
    const QList<QThread*> threads = client->findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(threads.size(), 1);
    oldThread = threads.first();

    QSignalSpy down(client.get(), &TarnwickLinkClient::linkDisconnected);
    holdNextEnd = true;
    // Closing command connection 0 brings the link down while the old worker's end is still being
    // held.
    peer->closeConnection(0);
    QVERIFY(waitUntil([&] { return down.count() == 1 && oldWorkerHeld; }));

    client->ConnectToCloud();
    // Three connections: the old command connection, its data connection, and the new command
    // connection, number 2.
    QVERIFY(peer->waitForConnections(3));
    releaseAtNextConnect = true;
    // The request goes on the new command connection, number 2.
    QVERIFY(peer->sendMessage(2, connectDataSockets(2)));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 2; }));
    QVERIFY(oldWorkerEnded);
    QVERIFY(sync(*peer, 2));
    // Both data connections the cloud asked for are there.
    QCOMPARE(peer->connectionCount(), 5);
    QVERIFY(peer->isOpen(3));
    QVERIFY(peer->isOpen(4));
    QCOMPARE(client->connectedWorkers(), 2);
    QCOMPARE(client->workerCount(), 2);
}

void TestCloudConnection::connectDataSockets_repeated_opensThatManyMoreUpToTheCap()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QVERIFY(bringUp(*client, *peer, 3));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 3; }));

    // Each request asks for that many more.
    QVERIFY(peer->sendMessage(0, connectDataSockets(3)));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 6; }));
    QCOMPARE(client->maxConnections(), 6);

    // Set before the send so the warning is expected. With 6 connected and a cap of 32, 6 + 40
    // would be 46, so 32 − 6 = 26 are opened.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("asked for 40 more data connections; opening 26")));
    QVERIFY(peer->sendMessage(0, connectDataSockets(40)));
    // 60 s, because the 26 connections open one after another.
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 32; }, 60000));

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("asked for 5 more data connections; opening 0")));
    // At 32 the cap leaves room for 0 more.
    QVERIFY(peer->sendMessage(0, connectDataSockets(5)));
    QVERIFY(sync(*peer));
    QVERIFY(sync(*peer));
    QCOMPARE(client->connectedWorkers(), 32);
    QCOMPARE(client->workerCount(), 32);
    QCOMPARE(client->maxConnections(), 32);
    // 33 connections: the command connection plus 32 data connections.
    QCOMPARE(peer->connectionCount(), 33);
}

void TestCloudConnection::switchPort_movesCommandSocketAndLaterDataSockets()
{
    auto first = makePeer();
    auto second = makePeer();
    auto client = makeClient(first->port());
    QVERIFY(bringUp(*client, *first, 1));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 1; }));

    // "fuseport" carries the new port as a number.
    QVERIFY(
        first->sendMessage(0, message(LinkMessage::SwitchPort, {{QStringLiteral("fuseport"), int(second->port())}})));
    QVERIFY(first->waitForClosed(0));
    QVERIFY(second->waitForConnections(1));
    // cloudPort() is static, and the tests read it from the class.
    QCOMPARE(TarnwickLinkClient::cloudPort(), second->port());
    // The workers of the old connection are stopped.
    QVERIFY(first->waitForClosed(1));

    QVERIFY(second->sendMessage(0, message(LinkMessage::ConnectDataSockets, {{QStringLiteral("maxConnections"), 1}})));
    QVERIFY(second->waitForConnections(2));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 1; }));
    // Still two connections on the first peer: the new data connection went to the second.
    QCOMPARE(first->connectionCount(), 2);
}

void TestCloudConnection::switchPort_withoutNumericPort_isIgnored()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QVERIFY(bringUp(*client, *peer, 1));
    // A non-numeric port is ignored: the command connection stays on the first peer and
    // cloudPort() does not change.
    QVERIFY(
        peer->sendMessage(0, message(LinkMessage::SwitchPort, {{QStringLiteral("fuseport"), QStringLiteral("high")}})));
    QVERIFY(sync(*peer));
    QVERIFY(peer->isOpen(0));
    QCOMPARE(TarnwickLinkClient::cloudPort(), peer->port());
}

void TestCloudConnection::ping_withoutReply_disconnectsAfterTimeout()
{
    auto peer = makePeer();
    // The peer does not answer the client's pings, so the 300 ms timeout runs out.
    peer->setAutoPingReply(false);
    auto client = makeClient(peer->port());
    client->setPingInterval(50);
    client->setPingTimeout(300);
    QSignalSpy down(client.get(), &TarnwickLinkClient::linkDisconnected);
    QVERIFY(bringUp(*client, *peer, 1));
    // At least one ping was sent before the link went down.
    QVERIFY(peer->takeMessageOfType(LinkMessage::Ping));
    QVERIFY(waitUntil([&] { return down.count() == 1; }));
    QVERIFY(peer->waitForClosed(0));
    QCOMPARE(client->linkState(), int(TarnwickLinkClient::Disconnected));
    // Once the link is down the client keeps no command socket.
    QVERIFY(!client->commandSocket());
}

void TestCloudConnection::ping_answered_keepsLinkUp()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    client->setPingInterval(50);
    client->setPingTimeout(1000);
    QSignalSpy down(client.get(), &TarnwickLinkClient::linkDisconnected);
    QVERIFY(bringUp(*client, *peer, 1));
    // Twice the time-out and more: only the replies keep the link.
    QVERIFY(peer->waitForReceived(40, LinkMessage::Ping));
    QCOMPARE(down.count(), 0);
    QVERIFY(peer->isOpen(0));
    QCOMPARE(client->linkState(), int(TarnwickLinkClient::Connected));
}

void TestCloudConnection::cloudPing_answeredWithPingReply()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    client->ConnectToCloud();
    QVERIFY(peer->waitForConnections(1));
    // A ping from the cloud, with extra data, gets a PingReply with OK.
    std::unique_ptr<LinkMessage> reply = peer->request(0, message(LinkMessage::Ping, {{QStringLiteral("ping"), 4}}));
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), LinkMessage::PingReply);
    QCOMPARE(reply->getResultCode(), LinkMessage::OK);
}

void TestCloudConnection::shares_addAndRemoveAnnouncedWithHostRecord()
{
    QTemporaryDir share;
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QVERIFY(bringUp(*client, *peer, 1));
    // Takes the host announcement from bringUp, so the next take finds the add.
    QVERIFY(peer->takeMessageOfType(LinkMessage::UpdateShare));

    client->AddLocalShare(QStringLiteral("docs"), share.path());
    // The share is stored under its absolute path.
    QCOMPARE(TarnwickLinkClient::shares().value(QStringLiteral("docs")), QFileInfo(share.path()).absoluteFilePath());
    std::unique_ptr<LinkMessage> added = peer->takeMessageOfType(LinkMessage::UpdateShare);
    QVERIFY(added);
    QCOMPARE(added->getData().value(QStringLiteral("addfolder")).toString(), QStringLiteral("docs"));
    QCOMPARE(added->getData().value(QStringLiteral("sharename")).toString(), QStringLiteral("testhost"));
    QCOMPARE(added->getData().value(QStringLiteral("version")).toString(), QStringLiteral("2.1.5.1298"));
    // The host's entry data in the message already lists the new share.
    QVERIFY(added->getEntryData().contains(QStringLiteral("docs")));

    client->RemoveLocalShare(QStringLiteral("docs"));
    QVERIFY(!TarnwickLinkClient::shares().contains(QStringLiteral("docs")));
    std::unique_ptr<LinkMessage> removed = peer->takeMessageOfType(LinkMessage::UpdateShare);
    QVERIFY(removed);
    QCOMPARE(removed->getData().value(QStringLiteral("removefolder")).toString(), QStringLiteral("docs"));
    QCOMPARE(removed->getData().value(QStringLiteral("sharename")).toString(), QStringLiteral("testhost"));
    QVERIFY(!removed->getData().contains(QStringLiteral("addfolder")));
    // After removal neither "addfolder" nor the share's entry is in the message.
    QVERIFY(!removed->getEntryData().contains(QStringLiteral("docs")));
}

void TestCloudConnection::shares_missingPathOrTakenName_changeAndSendNothing()
{
    QTemporaryDir share;
    QTemporaryDir other;
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    // Added before the link is up, so its only announcement is in the host record that bringUp
    // triggers.
    client->AddLocalShare(QStringLiteral("docs"), share.path());
    QVERIFY(bringUp(*client, *peer, 1));
    QVERIFY(peer->takeMessageOfType(LinkMessage::UpdateShare));

    // Three calls that are all expected to change nothing: a missing folder, a name already taken,
    // and a name never added.
    client->AddLocalShare(QStringLiteral("gone"), m_dir->filePath(QStringLiteral("no-such-folder")));
    client->AddLocalShare(QStringLiteral("docs"), other.path());
    client->RemoveLocalShare(QStringLiteral("never-added"));
    QVERIFY(sync(*peer));
    // The single UpdateShare is the one taken after bringUp.
    QCOMPARE(peer->receivedCount(LinkMessage::UpdateShare), 1);
    QCOMPARE(TarnwickLinkClient::shares().keys(), QStringList(QStringLiteral("docs")));
    QCOMPARE(TarnwickLinkClient::shares().value(QStringLiteral("docs")), QFileInfo(share.path()).absoluteFilePath());
}

void TestCloudConnection::shares_addedFromAnotherThread_arriveOnClientThread()
{
    QTemporaryDir share;
    // Port 1 is never connected: share handling is checked without any link.
    auto client = makeClient(1);
    TarnwickLinkClient* target = client.get();
    const QString path = share.path();
    std::unique_ptr<QThread> thread(
        QThread::create([target, path] { target->AddLocalShare(QStringLiteral("docs"), path); }));
    thread->start();
    QVERIFY(thread->wait(TestSupport::DefaultWaitMs));
    QVERIFY(waitUntil([] { return TarnwickLinkClient::shares().contains(QStringLiteral("docs")); }));
    // The host's entry data is updated as well.
    QVERIFY(m_host->getEntryData().contains(QStringLiteral("docs")));
}

void TestCloudConnection::addShare_argumentForms_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    // %1 becomes the temporary folder. In "name:path" the part before the colon is the share's
    // name.
    QTest::newRow("name:path") << QStringLiteral("photos:%1/Pictures") << QStringLiteral("photos")
                               << QStringLiteral("Pictures");
    // With only a path, the folder's last component becomes the name.
    QTest::newRow("path only") << QStringLiteral("%1/Music") << QStringLiteral("Music") << QStringLiteral("Music");
}

void TestCloudConnection::addShare_argumentForms()
{
    QFETCH(QString, argument);
    QFETCH(QString, name);
    QFETCH(QString, folder);
    // Created first: a missing folder is not shared, as the previous test expects.
    QVERIFY(QDir(m_dir->path()).mkpath(folder));
    auto client = makeClient(1);
    client->AddShare(argument.arg(m_dir->path()));
    QCOMPARE(TarnwickLinkClient::shares().keys(), QStringList(name));
    QCOMPARE(TarnwickLinkClient::shares().value(name), QDir(m_dir->path()).filePath(folder));
}

void TestCloudConnection::untrustedCloud_isRefusedWithClearError_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("certificate from another CA") << QStringLiteral("ca");
    QTest::newRow("certificate for another host") << QStringLiteral("host");
}

void TestCloudConnection::untrustedCloud_isRefusedWithClearError()
{
    QFETCH(QString, kind);
    QTemporaryDir otherCaDir;
    DevCa otherCa;
    QString error;
    QVERIFY(otherCa.open(otherCaDir.path(), &error));
    TestSupport::TlsIdentity identity;
    if (kind == QLatin1String("ca")) {
        QSslCertificate certificate;
        QSslKey key;
        QVERIFY(otherCa.issueServer({QStringLiteral("localhost"), QStringLiteral("127.0.0.1")}, &certificate, &key));
        identity = identityOf(certificate, key);
    } else {
        // Signed by the right CA but for a host name the client does not connect to.
        identity = m_identity->serverIdentity({QStringLiteral("elsewhere.example")});
    }
    auto peer = makePeer(identity);
    auto client = makeClient(peer->port());
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    QSignalSpy failures(client.get(), &TarnwickLinkClient::connectionError);
    QSignalSpy up(client.get(), &TarnwickLinkClient::linkConnected);
    int asked = 0;
    // The handler leaves the bool untouched, so the client refuses. The test expects it to be
    // asked exactly once.
    connect(client.get(), &TarnwickLinkClient::sslError, this, [&](QList<QSslError>, bool&) { ++asked; });

    client->ConnectToCloud();
    QVERIFY(waitUntil([&] { return failures.count() > 0; }));
    QCOMPARE(asked, 1);
    QCOMPARE(errors.count(), 1);
    QVERIFY2(errors.first().first().toString().startsWith(QLatin1String("The cloud's certificate was refused")),
             qPrintable(errors.first().first().toString()));
    // The peer never saw a completed handshake.
    QCOMPARE(peer->encryptedCount(), 0);
    QCOMPARE(up.count(), 0);
    // The device did nothing wrong: its identity stays.
    QCOMPARE(client->deviceId(), QString::fromLatin1(DeviceIdentity::DeviceId));
}

void TestCloudConnection::untrustedCloud_acceptedWithWarningWhenConfigured()
{
    auto peer = makePeer(m_identity->serverIdentity({QStringLiteral("elsewhere.example")}));
    // The same host-mismatch certificate is accepted when the setting is on. The test expects
    // exactly one warning, though both the command and data connections meet it.
    auto client = makeClient(peer->port(), {{QStringLiteral("Network/TreatSslErrorsAsWarnings"), true}});
    QSignalSpy warnings(client.get(), &TarnwickLinkClient::sslWarning);
    QVERIFY(bringUp(*client, *peer, 1));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 1; }));
    QCOMPARE(warnings.count(), 1);
}

void TestCloudConnection::dataConnection_toUntrustedCloud_isRefused()
{
    // What a data connection meets when someone in between answers in the
    // cloud's place: a certificate for another host.
    auto impostor = makePeer(m_identity->serverIdentity({QStringLiteral("elsewhere.example")}));
    auto client = makeClient(impostor->port());
    // Loads the device certificate from the profile so the worker can present it.
    QVERIFY(client->setupSSL());
    // Created without a parent: ending its thread disposes of it.
    auto* worker = new TarnwickFileWorker(m_host.get());
    // The worker's signals are emitted on its own thread: counted there, read here.
    std::atomic<int> connected{0};
    std::atomic<int> gone{0};
    std::atomic<bool> destroyed{false};
    // Using worker as context makes these lambdas run on the worker's thread, hence the atomics.
    connect(worker, &TarnwickFileWorker::linkConnected, worker, [&connected] { ++connected; });
    connect(worker, &TarnwickFileWorker::linkDisconnected, worker, [&gone] { ++gone; });
    // No context object: the lambda runs on whichever thread deletes the worker.
    connect(worker, &QObject::destroyed, [&destroyed] { destroyed = true; });
    QThread* thread = TarnwickFileWorker::startInThread(worker, this);
    // The worker reports its link as gone without ever reporting it connected.
    QVERIFY(waitUntil([&] { return gone == 1; }));
    QCOMPARE(connected.load(), 0);
    QCOMPARE(impostor->encryptedCount(), 0);
    // Ending the thread disposes of the worker, on the worker's thread.
    thread->quit();
    QVERIFY(thread->wait(TestSupport::DefaultWaitMs));
    QVERIFY(destroyed);
    // Deleted only after wait() has returned.
    delete thread;
}

void TestCloudConnection::badCertificate_reportsDeclined()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    client->ConnectToCloud();
    QVERIFY(peer->waitForConnections(1));
    QVERIFY(peer->sendMessage(0, message(LinkMessage::BadCertificate)));
    QVERIFY(waitUntil([&] { return errors.count() == 1; }));
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Certificate declined by server"));
}

void TestCloudConnection::connectToCloud_whileConnected_doesNothing()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QVERIFY(bringUp(*client, *peer, 1));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 1; }));
    client->ConnectToCloud();
    QVERIFY(sync(*peer));
    // Still two connections and one worker: the second ConnectToCloud opened nothing.
    QCOMPARE(peer->connectionCount(), 2);
    QVERIFY(peer->isOpen(0));
    QCOMPARE(client->workerCount(), 1);
}

void TestCloudConnection::connectToCloud_whileConnecting_startsOver()
{
    auto peer = makePeer();
    // The handshake stalls: the client stays in Connecting.
    peer->setAcceptMode(LoopbackLinkPeer::AcceptMode::NoHandshake);
    auto client = makeClient(peer->port());
    client->ConnectToCloud();
    QVERIFY(waitUntil([&] { return peer->connectionCount() == 1; }));
    QCOMPARE(client->linkState(), int(TarnwickLinkClient::Connecting));
    // Connections accepted from now on handshake normally.
    peer->setAcceptMode(LoopbackLinkPeer::AcceptMode::Handshake);
    client->ConnectToCloud();
    // The stalled connection 0 is closed and a new one takes its place.
    QVERIFY(peer->waitForClosed(0));
    QVERIFY(peer->waitForConnections(1));
    QCOMPARE(peer->connectionCount(), 2);
    QVERIFY(peer->isOpen(1));
}

void TestCloudConnection::disconnect_stopsWorkersAndReportsLinkDown()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QSignalSpy down(client.get(), &TarnwickLinkClient::linkDisconnected);
    QVERIFY(bringUp(*client, *peer, 2));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 2; }));
    // All three connections are expected to close, with no workers left and one linkDisconnected.
    client->DisconnectFromCloud();
    QVERIFY(waitUntil([&] { return down.count() == 1; }));
    QVERIFY(peer->waitForClosed(0));
    QVERIFY(peer->waitForClosed(1));
    QVERIFY(peer->waitForClosed(2));
    QCOMPARE(client->workerCount(), 0);
    QCOMPARE(client->connectedWorkers(), 0);
    QCOMPARE(client->linkState(), int(TarnwickLinkClient::Disconnected));
}

void TestCloudConnection::publicLinkAndCollection_notificationsReachCloud()
{
    QTemporaryDir collection;
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QVERIFY(bringUp(*client, *peer, 1));
    // The notification goes out as a GetPublicLink message. Its data carries the link, the item
    // path and linkData.
    client->publicLinkAdded(QStringLiteral("/testhost/docs/a.txt"), QStringLiteral("/shared/abc"),
                            QVariantHash{{QStringLiteral("expires"), 3}});
    std::unique_ptr<LinkMessage> link = peer->takeMessageOfType(LinkMessage::GetPublicLink);
    QVERIFY(link);
    QCOMPARE(link->getResultCode(), LinkMessage::OK);
    QCOMPARE(link->getData().value(QStringLiteral("link")).toString(), QStringLiteral("/shared/abc"));
    QCOMPARE(link->getData().value(QStringLiteral("itemPath")).toString(), QStringLiteral("/testhost/docs/a.txt"));
    QCOMPARE(link->getData().value(QStringLiteral("linkData")).toHash().value(QStringLiteral("expires")).toInt(), 3);

    // The notification goes out as a CollectionChanged message carrying the collection path.
    client->collectionChanged(QStringLiteral("/testhost/docs"), collection.path());
    std::unique_ptr<LinkMessage> changed = peer->takeMessageOfType(LinkMessage::CollectionChanged);
    QVERIFY(changed);
    QCOMPARE(changed->getData().value(QStringLiteral("collectionPath")).toString(), QStringLiteral("/testhost/docs"));
}

void TestCloudConnection::destructor_withRunningWorkers_endsTheirThreads()
{
    auto peer = makePeer();
    auto client = makeClient(peer->port());
    QVERIFY(bringUp(*client, *peer, 3));
    QVERIFY(waitUntil([&] { return client->connectedWorkers() == 3; }));
    // Destroying the client closes all four connections: the command connection and three data
    // connections.
    client.reset();
    for (int connection = 0; connection < 4; ++connection)
        QVERIFY(peer->waitForClosed(connection));
}

// No GUI application is needed; the tests run on a QCoreApplication event loop.
QTEST_GUILESS_MAIN(TestCloudConnection)
#include "tst_cloudconnection.moc"
