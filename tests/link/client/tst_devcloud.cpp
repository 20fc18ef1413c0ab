// The reference cloud's own promises, in-process with a real link client:
// its JSON API drives the node's files, its REST interface signs only after
// a credentials check, and its link server admits only its own devices.

#include "cloudendpoint.h"
#include "cloudfixture.h"
#include "devcloud.h"
#include "deviceprovisioner.h"
#include "hostresource.h"
#include "tarnwicklinkclient.h"
#include "waituntil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace CloudFixture;

namespace {

// Tests the DevCloud reference cloud in-process: its JSON API over plain HTTP, its REST interface
// over TLS, and its link server, with a real TarnwickLinkClient acting as a node. initTestCase
// creates a device identity whose CA folder also serves as the cloud's data folder, so the cloud's
// CA is the one that signed the device. init starts a fresh cloud for each test on ports chosen at
// bind time, with one user and two data connections per node. connectNode installs the identity,
// connects the client with one share named docs, and polls the node list until both data
// connections are open; most tests start with it. send makes one request and waits for it,
// collecting status, body and headers into a Reply. The fault tests use the link server's drop and
// stall hooks, then watch the node list and the client's worker counts.
struct Reply
{
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Makes one blocking request by running a local event loop until the reply finishes or
// DefaultWaitMs passes. On timeout the Reply stays at status 0 with an empty body and no headers,
// which no assertion accepts.
Reply send(QNetworkAccessManager& network, const QByteArray& verb, const QUrl& url, const QByteArray& body = {},
           const QList<QPair<QByteArray, QByteArray>>& headers = {}, const QList<QSslCertificate>& cas = {})
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    for (const auto& header : headers)
        request.setRawHeader(header.first, header.second);
    // Given CAs replace the default trust list for this request, so the TLS check accepts the test
    // CA's server certificate.
    if (!cas.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(cas);
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = network.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(TestSupport::DefaultWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    Reply result;
    // Status and body are read only from a finished reply; a timed-out one yields the empty Reply.
    if (reply->isFinished()) {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
        result.headers = reply->rawHeaderPairs();
    }
    // abort stops a request still in flight before the reply is deleted.
    reply->abort();
    reply->deleteLater();
    return result;
}

} // namespace

class TestDevCloud : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void nodes_listsUserHostSharesAndDataConnections();
    void fileCalls_changeTheShare_data();
    void fileCalls_changeTheShare();
    void statAndList_describeItems();
    void missingItem_is404AndUnknownNode_is404();
    void publicLink_createAndRemove_answered();
    void signCsr_withoutCredentialsCheck_isForbidden();
    void linkServer_deviceFromAnotherCa_isNotAdmitted();
    void faults_droppedDataConnection_isGone();
    void faults_droppedDataConnection_isAskedForAgain();
    void faults_stalledReading_holdsTheReplyThenDeliversItWhole();
    void faults_cloudGoneMidTransfer_endsQuietly();

private:
    // The call carries both path and query, for example "/stat?path=/docs/a.txt".
    QString api(const QString& call) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_cloud->apiPort()).arg(call);
    }
    bool connectNode();
    int openDataConnections();
    /** Starts downloading a file of @p size bytes from the share; the reply's body collects in @p body. */
    QNetworkReply* startDownload(int size, QByteArray* expected, QByteArray* body);

    std::unique_ptr<QTemporaryDir> m_caDir;
    std::unique_ptr<DeviceIdentity> m_identity;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DevCloud> m_cloud;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<HostResource> m_host;
    std::unique_ptr<TarnwickLinkClient> m_client;
    QNetworkAccessManager m_network;
    QString m_share;
};

void TestDevCloud::initTestCase()
{
    m_caDir = std::make_unique<QTemporaryDir>();
    // The cloud uses the CA that signed the device: it is the cloud's own.
    m_identity = std::make_unique<DeviceIdentity>(m_caDir->path());
    QVERIFY(m_identity->isValid());
}

void TestDevCloud::init()
{
    CloudEndpoint::reset();
    m_dir = std::make_unique<QTemporaryDir>();
    DevCloudOptions options;
    options.dataDir = m_caDir->path();
    options.usersFile = m_dir->filePath(QStringLiteral("users"));
    // Port 0 lets the system choose free ports; the chosen ones are read back through linkPort,
    // restPort and apiPort.
    options.linkPort = 0;
    options.restPort = 0;
    options.apiPort = 0;
    // Two data connections per node, which is the count connectNode waits for.
    options.maxConnections = 2;
    options.users = QStringList{QStringLiteral("alice:pw")};
    m_cloud = std::make_unique<DevCloud>(options);
    QString error;
    QVERIFY2(m_cloud->start(&error), qPrintable(error));
    m_share = m_dir->filePath(QStringLiteral("share"));
    QVERIFY(QDir().mkpath(m_share));
}

void TestDevCloud::cleanup()
{
    // The client goes before the cloud, and the folder holding the cloud's files is removed after
    // the cloud.
    m_client.reset();
    m_host.reset();
    m_settings.reset();
    m_cloud.reset();
    m_dir.reset();
    CloudEndpoint::reset();
}

bool TestDevCloud::connectNode()
{
    const QString profile = m_dir->filePath(QStringLiteral("profile"));
    // The profile lives in the per-test folder, so each test installs the identity again.
    if (!m_identity->install(profile))
        return false;
    m_settings = makeSettings(*m_dir, profile, {{QStringLiteral("Network/port"), m_cloud->linkPort()}});
    m_host = std::make_unique<HostResource>(QStringLiteral("testhost"), QString(), QString());
    m_client = std::make_unique<TarnwickLinkClient>(m_settings.get(), m_host.get());
    m_client->AddLocalShare(QStringLiteral("docs"), m_share);
    m_client->ConnectToCloud();
    // Each poll issues a fresh GET, so success needs the node registered and both of its data
    // connections up.
    return TestSupport::waitUntil([this] {
        const QJsonArray nodes
            = send(m_network, "GET", api(QStringLiteral("/nodes"))).json().value(QStringLiteral("nodes")).toArray();
        return nodes.size() == 1 && nodes.first().toObject().value(QStringLiteral("dataConnections")).toInt() == 2;
    });
}

void TestDevCloud::nodes_listsUserHostSharesAndDataConnections()
{
    QVERIFY(connectNode());
    const QJsonObject node = send(m_network, "GET", api(QStringLiteral("/nodes")))
                                 .json()
                                 .value(QStringLiteral("nodes"))
                                 .toArray()
                                 .first()
                                 .toObject();
    QCOMPARE(node.value(QStringLiteral("user")).toString(), QStringLiteral("alice"));
    QCOMPARE(node.value(QStringLiteral("host")).toString(), QStringLiteral("testhost"));
    QCOMPARE(node.value(QStringLiteral("version")).toString(), QStringLiteral("2.1.5.1298"));
    QVERIFY(node.value(QStringLiteral("shares")).toArray().contains(QStringLiteral("docs")));
    // The node is known by the MD5 of its device certificate.
    const QByteArray pem = m_identity->certPem();
    // The expected id is the hex MD5 of the certificate's PEM after a round trip through
    // QSslCertificate, which normalizes the PEM text before hashing.
    QCOMPARE(
        node.value(QStringLiteral("id")).toString(),
        QString::fromLatin1(QCryptographicHash::hash(QSslCertificate(pem).toPem(), QCryptographicHash::Md5).toHex()));
}

void TestDevCloud::fileCalls_changeTheShare_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    // In before and after, entries ending in "/" are folders; after lists every entry under the
    // share, sorted and relative to it.
    QTest::newRow("mkdir") << QStringLiteral("/mkdir?path=/docs/new") << QStringList{}
                           << QStringList{QStringLiteral("new/")};
    QTest::newRow("copy") << QStringLiteral("/copy?path=/docs/a.txt&dest=/docs/b.txt")
                          << QStringList{QStringLiteral("a.txt")}
                          << QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")};
    QTest::newRow("move") << QStringLiteral("/move?path=/docs/a.txt&dest=/docs/sub/a.txt")
                          << QStringList{QStringLiteral("a.txt"), QStringLiteral("sub/")}
                          << QStringList{QStringLiteral("sub/"), QStringLiteral("sub/a.txt")};
    QTest::newRow("rename") << QStringLiteral("/rename?path=/docs/a.txt&newName=/docs/c.txt")
                            << QStringList{QStringLiteral("a.txt")} << QStringList{QStringLiteral("c.txt")};
    QTest::newRow("remove forced") << QStringLiteral("/remove?path=/docs/sub&forced=1")
                                   << QStringList{QStringLiteral("sub/"), QStringLiteral("sub/a.txt")} << QStringList{};
}

void TestDevCloud::fileCalls_changeTheShare()
{
    QFETCH(QString, call);
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    // The share is filled before the node connects, so the cloud sees these items from the start.
    for (const QString& item : qAsConst(before)) {
        if (item.endsWith(QLatin1Char('/')))
            QVERIFY(QDir(m_share).mkpath(item));
        else
            QVERIFY(writeFile(QDir(m_share).filePath(item), "content of " + item.toUtf8()));
    }
    QVERIFY(connectNode());
    const Reply reply = send(m_network, "POST", api(call));
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.json().value(QStringLiteral("ok")).toBool());

    QStringList found;
    // The walk is recursive and marks folders with "/"; for the move row it finds "sub/" and
    // "sub/a.txt", which sorted equal the expected list.
    QDirIterator it(m_share, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        found << QDir(m_share).relativeFilePath(path) + (it.fileInfo().isDir() ? QStringLiteral("/") : QString());
    }
    found.sort();
    QCOMPARE(found, after);
}

void TestDevCloud::statAndList_describeItems()
{
    QVERIFY(writeFile(QDir(m_share).filePath(QStringLiteral("a.txt")), "12345"));
    QVERIFY(connectNode());
    const Reply stat = send(m_network, "GET", api(QStringLiteral("/stat?path=/docs/a.txt")));
    QCOMPARE(stat.status, 200);
    // "12345" is 5 bytes; stat of a file describes it under data and leaves entries empty.
    QCOMPARE(stat.json().value(QStringLiteral("data")).toObject().value(QStringLiteral("size")).toInt(), 5);
    QVERIFY(stat.json().value(QStringLiteral("entries")).toObject().isEmpty());
    const Reply list = send(m_network, "GET", api(QStringLiteral("/list?path=/docs")));
    QCOMPARE(list.status, 200);
    QVERIFY(list.json().value(QStringLiteral("entries")).toObject().contains(QStringLiteral("a.txt")));
}

void TestDevCloud::missingItem_is404AndUnknownNode_is404()
{
    QVERIFY(connectNode());
    QCOMPARE(send(m_network, "GET", api(QStringLiteral("/stat?path=/docs/none"))).status, 404);
    QCOMPARE(send(m_network, "GET", api(QStringLiteral("/download?path=/docs/none"))).status, 404);
    // A node id the cloud does not know gives 404, like a missing item.
    QCOMPARE(send(m_network, "GET", api(QStringLiteral("/stat?node=0000&path=/docs"))).status, 404);
    // mkdir with GET gives 405, while the same call with POST succeeds in the file-call test.
    QCOMPARE(send(m_network, "GET", api(QStringLiteral("/mkdir?path=/docs/x"))).status, 405);
}

void TestDevCloud::publicLink_createAndRemove_answered()
{
    QVERIFY(writeFile(QDir(m_share).filePath(QStringLiteral("a.txt")), "x"));
    QVERIFY(connectNode());
    // The requested days are echoed under linkData.
    const Reply link = send(m_network, "POST", api(QStringLiteral("/link?path=/docs/a.txt")), "{\"days\":3}");
    QCOMPARE(link.status, 200);
    const QJsonObject data = link.json().value(QStringLiteral("data")).toObject();
    QVERIFY(data.contains(QStringLiteral("link")));
    QCOMPARE(data.value(QStringLiteral("linkData")).toObject().value(QStringLiteral("days")).toInt(), 3);
    QCOMPARE(send(m_network, "POST", api(QStringLiteral("/unlink?path=/docs/a.txt"))).status, 200);
}

void TestDevCloud::signCsr_withoutCredentialsCheck_isForbidden()
{
    const QList<QSslCertificate> cas{m_identity->ca().certificate()};
    const QString rest = QStringLiteral("https://localhost:%1").arg(m_cloud->restPort());
    // The CSR body carries only a PEM header, and the device authorization is a device token, not
    // checked user credentials; the cloud refuses to sign with 403.
    const QByteArray body = DeviceProvisioner::csrRequestBody("-----BEGIN CERTIFICATE REQUEST-----\n",
                                                              QStringLiteral("alice"));
    const QByteArray type = "multipart/form-data; boundary=" + DeviceProvisioner::csrBoundary();
    const Reply refused = send(m_network, "POST", rest + QStringLiteral("/rest/signcsr"), body,
                               {{"authorization", "device:ABCDEFGHIJ"}, {"content-type", type}}, cas);
    QCOMPARE(refused.status, 403);

    // The same device authorization is enough to fetch the CA, which comes back in the body and is
    // named by a cafile header.
    const Reply ca = send(m_network, "POST", rest + QStringLiteral("/rest/getca"), {},
                          {{"authorization", "device:ABCDEFGHIJ"}}, cas);
    QCOMPARE(ca.status, 200);
    QCOMPARE(QSslCertificate::fromData(ca.body).value(0), m_identity->ca().certificate());
    QVERIFY(std::any_of(ca.headers.begin(), ca.headers.end(), [](const auto& h) { return h.first == "cafile"; }));

    // A wrong password gives 401 and no authentication-success header.
    const Reply wrong = send(m_network, "POST", rest + QStringLiteral("/rest/checkauth"), {},
                             {{"authorization", "basic:" + QByteArray("alice:nope").toBase64()}}, cas);
    QCOMPARE(wrong.status, 401);
    QVERIFY(std::none_of(wrong.headers.begin(), wrong.headers.end(),
                         [](const auto& h) { return h.first == "authentication-success"; }));
}

void TestDevCloud::linkServer_deviceFromAnotherCa_isNotAdmitted()
{
    QTemporaryDir otherCa;
    // A device issued by a different CA than the cloud's own.
    DeviceIdentity stranger(otherCa.path());
    QVERIFY(stranger.isValid());
    const QString profile = m_dir->filePath(QStringLiteral("profile"));
    QVERIFY(stranger.install(profile));
    // The stranger trusts this cloud; the cloud does not trust the stranger.
    QVERIFY(writeFile(QDir(profile).filePath(QStringLiteral("ssl/rootCA.crt")), m_identity->ca().certificatePem()));
    m_settings = makeSettings(*m_dir, profile, {{QStringLiteral("Network/port"), m_cloud->linkPort()}});
    m_host = std::make_unique<HostResource>(QStringLiteral("testhost"), QString(), QString());
    m_client = std::make_unique<TarnwickLinkClient>(m_settings.get(), m_host.get());
    QSignalSpy errors(m_client.get(), &TarnwickLinkClient::PrivateKeyError);
    QSignalSpy down(m_client.get(), &TarnwickLinkClient::linkDisconnected);
    QSignalSpy up(m_client.get(), &TarnwickLinkClient::linkConnected);
    m_client->ConnectToCloud();
    // Waits for the disconnect; a successful link would have emitted linkConnected first.
    QVERIFY(TestSupport::waitUntil([&] { return down.count() > 0; }));
    QCOMPARE(up.count(), 0);
    // The refusal is reported once, as a private-key error with the server-declined text.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Certificate declined by server"));
    // The refused device never appears as a node.
    QVERIFY(send(m_network, "GET", api(QStringLiteral("/nodes")))
                .json()
                .value(QStringLiteral("nodes"))
                .toArray()
                .isEmpty());
}

int TestDevCloud::openDataConnections()
{
    const QJsonArray nodes
        = send(m_network, "GET", api(QStringLiteral("/nodes"))).json().value(QStringLiteral("nodes")).toArray();
    // Returns −1 when no node is registered, which lets callers tell "node gone" from "zero
    // connections".
    return nodes.isEmpty() ? -1 : nodes.first().toObject().value(QStringLiteral("dataConnections")).toInt();
}

QNetworkReply* TestDevCloud::startDownload(int size, QByteArray* expected, QByteArray* body)
{
    expected->resize(size);
    // A position-dependent byte pattern (byte 1 is (7919 >> 3) & 0xFF = 221), so reordered,
    // repeated or missing chunks fail the comparison.
    for (int i = 0; i < size; ++i)
        (*expected)[i] = char((quint32(i) * 7919U) >> 3);
    if (!writeFile(QDir(m_share).filePath(QStringLiteral("big.bin")), *expected))
        return nullptr;
    QNetworkReply* reply = m_network.get(QNetworkRequest(QUrl(api(QStringLiteral("/download?path=/docs/big.bin")))));
    // The body is collected on every readyRead, because 24 MiB arrive in many pieces.
    connect(reply, &QIODevice::readyRead, this, [reply, body] { *body += reply->readAll(); });
    return reply;
}

void TestDevCloud::faults_droppedDataConnection_isGone()
{
    // Dropping a data connection of an unknown node is refused.
    QVERIFY(!m_cloud->linkServer()->dropDataConnection(QStringLiteral("0000")));
    QVERIFY(connectNode());
    const QString id = m_cloud->linkServer()->findNode(QString())->id;
    QVERIFY(m_cloud->linkServer()->dropDataConnection(id));
    // The cloud's count falls below 2 once a data connection is dropped.
    QVERIFY(TestSupport::waitUntil([this] { return openDataConnections() < 2; }));
    QVERIFY(m_cloud->linkServer()->dropCommandConnection(id));
    // Dropping the command connection removes the node entirely.
    QVERIFY(TestSupport::waitUntil([this] { return openDataConnections() == -1; }));
}

void TestDevCloud::faults_droppedDataConnection_isAskedForAgain()
{
    QVERIFY(connectNode());
    const QString id = m_cloud->linkServer()->findNode(QString())->id;
    QVERIFY(m_cloud->linkServer()->dropDataConnection(id));
    // The client notices the lost worker and drops to one connected.
    QVERIFY(TestSupport::waitUntil([this] { return m_client->connectedWorkers() == 1; }));
    // The node does not replace it by itself; the cloud asks for one more.
    QVERIFY(TestSupport::waitUntil([this] { return openDataConnections() == 2; }));
    QVERIFY(TestSupport::waitUntil([this] { return m_client->connectedWorkers() == 2; }));
    QCOMPARE(m_client->workerCount(), 2);
    // maxConnections adds up the requests: 2 at connect plus the 1 asked for again.
    QCOMPARE(m_client->maxConnections(), 3);
    QCOMPARE(m_client->linkState(), int(TarnwickLinkClient::Connected));
}

void TestDevCloud::faults_stalledReading_holdsTheReplyThenDeliversItWhole()
{
    QVERIFY(connectNode());
    const QString id = m_cloud->linkServer()->findNode(QString())->id;
    // Nothing carries a request yet: there is nothing to stall.
    QVERIFY(!m_cloud->linkServer()->stallDataConnection(id, 1000));
    QByteArray expected;
    QByteArray body;
    QNetworkReply* reply = startDownload(24 * 1024 * 1024, &expected, &body);
    QVERIFY(reply);
    // Polls until the download's data is actually moving, then stalls it for 1500 ms.
    QVERIFY(TestSupport::waitUntil([&] { return m_cloud->linkServer()->stallDataConnection(id, 1500); }));
    QElapsedTimer stalled;
    stalled.start();
    // Three default waits allow for the stall plus the 24 MiB transfer.
    QVERIFY(TestSupport::waitUntil([reply] { return reply->isFinished(); }, TestSupport::DefaultWaitMs * 3));
    body += reply->readAll();
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // The timer starts only after the stall is accepted, so at least 1400 of the 1500 ms must have
    // passed.
    QVERIFY2(stalled.elapsed() >= 1400, qPrintable(QString::number(stalled.elapsed())));
    QCOMPARE(body.size(), expected.size());
    // The whole file arrives intact despite the pause.
    QVERIFY(body == expected);
    reply->deleteLater();
}

void TestDevCloud::faults_cloudGoneMidTransfer_endsQuietly()
{
    // A cloud stopped while a node's reply is on its way must not call into
    // its own parts as they are torn down (the sanitizers watch this).
    QVERIFY(connectNode());
    const QString id = m_cloud->linkServer()->findNode(QString())->id;
    QByteArray expected;
    QByteArray body;
    QNetworkReply* reply = startDownload(24 * 1024 * 1024, &expected, &body);
    QVERIFY(reply);
    // A 60 s stall keeps the reply in flight while the cloud is destroyed on the next line.
    QVERIFY(TestSupport::waitUntil([&] { return m_cloud->linkServer()->stallDataConnection(id, 60000); }));
    m_cloud.reset();
    QVERIFY(TestSupport::waitUntil([reply] { return reply->isFinished(); }));
    // The reply ends with an error and less than the full body instead of hanging.
    QVERIFY(reply->error() != QNetworkReply::NoError);
    QVERIFY(body.size() < expected.size());
    reply->deleteLater();
}

QTEST_GUILESS_MAIN(TestDevCloud)
#include "tst_devcloud.moc"
