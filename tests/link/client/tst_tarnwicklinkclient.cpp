// Device provisioning of the link client: sign-in over the REST interface,
// the files it leaves in the profile, and loading them for the link.

#include "cloudfixture.h"
#include "devcloud.h"
#include "deviceprovisioner.h"
#include "hostresource.h"
#include "httpserver.h"
#include "sslhelper.h"
#include "tarnwicklinkclient.h"
#include "waituntil.h"

#include <QDir>
#include <QMutex>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

using namespace CloudFixture;

namespace {

// Every message logged while it exists, from any thread.
class LogCapture
{
public:
    LogCapture()
    {
        s_self = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (LogCapture* self = s_self) {
            QMutexLocker lock(&self->m_mutex);
            self->m_lines << message;
        }
    }

    static inline LogCapture* s_self = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

// Starts a sign-in and waits for its end: whether it succeeded. True when
// nothing needed asking (the identity of these credentials is complete).
bool signInAndWait(TarnwickLinkClient* client, const QString& user, const QString& password)
{
    QSignalSpy started(client, &TarnwickLinkClient::signInStarted);
    QSignalSpy finished(client, &TarnwickLinkClient::signInFinished);
    if (!client->authRequested(user, password))
        return false;
    if (started.isEmpty())
        return true;
    if (finished.isEmpty() && !finished.wait(60000))
        return false;
    return finished.first().first().toBool();
}

QByteArray desEncrypted(const QByteArray& pem, const QByteArray& pass)
{
    SslHelper::enableLegacyCiphers();
    BIO* in = BIO_new_mem_buf(pem.constData(), pem.size());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>(pass.constData()));
    BIO_free(in);
    BIO* out = BIO_new(BIO_s_mem());
    QByteArray result;
    if (key
        && PEM_write_bio_PrivateKey_traditional(out, key, EVP_des_cbc(),
                                                reinterpret_cast<const unsigned char*>(pass.constData()), pass.size(),
                                                nullptr, nullptr)
               == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        result = QByteArray(data, int(size));
    }
    BIO_free(out);
    EVP_PKEY_free(key);
    return result;
}

} // namespace

class TestTarnwickLinkClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signIn_freshDevice_writesPrivateIdentityReportsStepsInOrderAndConnects();
    void signIn_otherCredentials_replacesKeyAndCertificateAndConnects();
    void signIn_wrongPassword_authorizationErrorRestoresPreviousDeviceId();
    void signIn_wrongPasswordAfterSignIn_keepsIdentityFilesAndReconnects();
    void signIn_secondWhileFirstRuns_refusedAtOnceAndLinkWaitsForFirst();
    void setCloudHost_chosenServer_isAskedOverRestAndLinkedTo();
    void rest_requestsCarryExactAuthorizationAndMultipartBody();
    void rest_replyWithoutMarkerHeader_countsAsFailure();
    void rest_serverThatNeverAnswers_failsAfterTimeout();
    void rest_untrustedCertificate_refusedUnlessWarningsAccepted_data();
    void rest_untrustedCertificate_refusedUnlessWarningsAccepted();
    void setupSSL_undecryptableKey_reportsPrivateKeyAccessErrorAndKeepsFiles();
    void setupSSL_caFileWithoutCertificate_errorLoadingServerCA();
    void setupSSL_desKeyOfOlderNode_loads();
    void connect_withoutIdentity_loginRequired();
    void createAccount_newUser_provisionsAndConnects();
    void createAccount_existingUser_failsWithoutIdentity();
    void resetDeviceId_forgetsIdentityButKeepsCa();
    void deviceKey_isBase64OfIdUserAndPassword();

private:
    std::unique_ptr<TarnwickLinkClient> makeClient(const QVariantMap& values = {});
    std::unique_ptr<DevCloud> startCloud(const QStringList& users);

    std::unique_ptr<QTemporaryDir> m_caDir;
    std::unique_ptr<DeviceIdentity> m_identity;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<HostResource> m_host;
    QString m_profile;
    QString m_cloudData;
};

void TestTarnwickLinkClient::initTestCase()
{
    m_caDir = std::make_unique<QTemporaryDir>();
    m_identity = std::make_unique<DeviceIdentity>(m_caDir->path());
    QVERIFY(m_identity->isValid());
}

void TestTarnwickLinkClient::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_profile = m_dir->filePath(QStringLiteral("profile"));
    m_cloudData = m_dir->filePath(QStringLiteral("cloud"));
    m_host = std::make_unique<HostResource>(QStringLiteral("testhost"), QString(), QString());
}

void TestTarnwickLinkClient::cleanup()
{
    m_settings.reset();
    m_host.reset();
    m_dir.reset();
}

std::unique_ptr<TarnwickLinkClient> TestTarnwickLinkClient::makeClient(const QVariantMap& values)
{
    m_settings = makeSettings(*m_dir, m_profile, values);
    return std::make_unique<TarnwickLinkClient>(m_settings.get(), m_host.get());
}

std::unique_ptr<DevCloud> TestTarnwickLinkClient::startCloud(const QStringList& users)
{
    DevCloudOptions options;
    options.dataDir = m_cloudData;
    options.usersFile = QDir(m_cloudData).filePath(QStringLiteral("users"));
    options.linkPort = 0;
    options.restPort = 0;
    options.apiPort = 0;
    options.maxConnections = 1;
    options.users = users;
    auto cloud = std::make_unique<DevCloud>(options);
    QString error;
    if (!cloud->start(&error))
        qWarning() << error;
    return cloud;
}

void TestTarnwickLinkClient::signIn_freshDevice_writesPrivateIdentityReportsStepsInOrderAndConnects()
{
    auto cloud = startCloud({QStringLiteral("alice:s3cr3t-pw")});
    QVERIFY(cloud->restPort() != 0);
    LogCapture log;
    auto client = makeClient(
        {{QStringLiteral("Network/port"), cloud->linkPort()},
         {QStringLiteral("Network/restPort"), cloud->restPort()},
         {QStringLiteral("Network/restCA"), QDir(m_cloudData).filePath(QStringLiteral("ca.crt"))}});
    QCOMPARE(unixMode(m_profile), 0700);
    QSignalSpy statuses(client.get(), &TarnwickLinkClient::PrivateKeyStatus);
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    QSignalSpy accounts(client.get(), &TarnwickLinkClient::accountCreated);
    QSignalSpy ok(client.get(), &TarnwickLinkClient::SslOK);
    QSignalSpy connected(client.get(), &TarnwickLinkClient::linkConnected);

    QVERIFY(signInAndWait(client.get(), QStringLiteral("alice"), QStringLiteral("s3cr3t-pw")));
    QVERIFY(TestSupport::waitUntil([&] { return connected.count() == 1; }));
    QCOMPARE(errors.count(), 0);

    QStringList texts;
    for (const QList<QVariant>& status : qAsConst(statuses))
        texts << status.first().toString();
    QCOMPARE(texts, QStringList({QStringLiteral("Generating private key..."), QStringLiteral("Requesting server CA..."),
                                 QStringLiteral("Requesting certificate..."), QStringLiteral("Loading private key..."),
                                 QStringLiteral("Connecting...")}));
    QCOMPARE(accounts.count(), 1);
    QCOMPARE(accounts.first().value(0).toString(), QStringLiteral("localhost"));
    QCOMPARE(accounts.first().value(1).toString(), QStringLiteral("alice"));
    QCOMPARE(ok.count(), 1);
    QCOMPARE(ok.first().value(0).toString(), QStringLiteral("alice"));

    const QString deviceId = client->deviceId();
    QCOMPARE(deviceId.size(), 10);
    QCOMPARE(QSet<QChar>(deviceId.begin(), deviceId.end()).size(), 10);
    QCOMPARE(readFile(QDir(m_profile).filePath(QStringLiteral("device.id"))), deviceId.toUtf8() + '\n');
    const QString deviceKey = DeviceProvisioner::deviceKeyFor(deviceId, QStringLiteral("alice"),
                                                              QStringLiteral("s3cr3t-pw"));
    QCOMPARE(readFile(QDir(m_profile).filePath(QStringLiteral("device.key"))), deviceKey.toUtf8() + '\n');
    QCOMPARE(unixMode(QDir(m_profile).filePath(QStringLiteral("device.id"))), 0600);
    QCOMPARE(unixMode(QDir(m_profile).filePath(QStringLiteral("device.key"))), 0600);
    QCOMPARE(unixMode(client->keyFile()), 0600);
    QCOMPARE(unixMode(QFileInfo(client->keyFile()).absolutePath()), 0700);
    QVERIFY(readFile(client->keyFile()).contains("DEK-Info: AES-256-CBC,"));
    QCOMPARE(readFile(client->caFile()), readFile(QDir(m_cloudData).filePath(QStringLiteral("ca.crt"))));
    const QList<QSslCertificate> certificate = QSslCertificate::fromPath(client->certFile());
    QCOMPARE(certificate.size(), 1);
    QCOMPARE(certificate.first().subjectInfo(QSslCertificate::CommonName), QStringList(QStringLiteral("alice")));

    // Neither the password nor the device key may reach a log line.
    for (const QString& line : log.lines()) {
        QVERIFY2(!line.contains(QLatin1String("s3cr3t-pw")), qPrintable(line));
        QVERIFY2(!line.contains(deviceKey), qPrintable(line));
    }

    // Signed in already: the same credentials send nothing, even with no cloud to ask.
    cloud.reset();
    statuses.clear();
    QVERIFY(client->authRequested(QStringLiteral("alice"), QStringLiteral("s3cr3t-pw")));
    QCOMPARE(statuses.count(), 0);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(client->deviceId(), deviceId);
}

void TestTarnwickLinkClient::signIn_otherCredentials_replacesKeyAndCertificateAndConnects()
{
    auto cloud = startCloud({QStringLiteral("alice:pw1"), QStringLiteral("bob:pw2")});
    auto client = makeClient(
        {{QStringLiteral("Network/port"), cloud->linkPort()},
         {QStringLiteral("Network/restPort"), cloud->restPort()},
         {QStringLiteral("Network/restCA"), QDir(m_cloudData).filePath(QStringLiteral("ca.crt"))}});
    QSignalSpy connected(client.get(), &TarnwickLinkClient::linkConnected);
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    QVERIFY(signInAndWait(client.get(), QStringLiteral("alice"), QStringLiteral("pw1")));
    QVERIFY(TestSupport::waitUntil([&] { return connected.count() == 1; }));
    const QByteArray firstKey = readFile(client->keyFile());

    client->DisconnectFromCloud();
    QVERIFY(TestSupport::waitUntil([&] { return client->linkState() == TarnwickLinkClient::Disconnected; }));
    // A new device key cannot open the old key: it is replaced, not left to fail later.
    QVERIFY(signInAndWait(client.get(), QStringLiteral("bob"), QStringLiteral("pw2")));
    QVERIFY(TestSupport::waitUntil([&] { return connected.count() == 2; }));
    QCOMPARE(errors.count(), 0);
    QVERIFY(readFile(client->keyFile()) != firstKey);
    QCOMPARE(QSslCertificate::fromPath(client->certFile()).value(0).subjectInfo(QSslCertificate::CommonName),
             QStringList(QStringLiteral("bob")));
    QCOMPARE(client->userName(), QStringLiteral("bob"));
}

void TestTarnwickLinkClient::signIn_wrongPassword_authorizationErrorRestoresPreviousDeviceId()
{
    QVERIFY(m_identity->install(m_profile));
    auto cloud = startCloud({QStringLiteral("alice:right")});
    auto client = makeClient(
        {{QStringLiteral("Network/port"), cloud->linkPort()},
         {QStringLiteral("Network/restPort"), cloud->restPort()},
         {QStringLiteral("Network/restCA"), QDir(m_cloudData).filePath(QStringLiteral("ca.crt"))}});
    QCOMPARE(client->deviceId(), QString::fromLatin1(DeviceIdentity::DeviceId));
    client->clearDeviceId();
    QVERIFY(client->deviceId().isEmpty());
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);

    QVERIFY(!signInAndWait(client.get(), QStringLiteral("alice"), QStringLiteral("wrong")));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Authorization error"));
    QCOMPARE(client->deviceId(), QString::fromLatin1(DeviceIdentity::DeviceId));
    QCOMPARE(readFile(QDir(m_profile).filePath(QStringLiteral("device.id"))), QByteArray("ABCDEFGHIJ\n"));
}

void TestTarnwickLinkClient::signIn_wrongPasswordAfterSignIn_keepsIdentityFilesAndReconnects()
{
    auto cloud = startCloud({QStringLiteral("alice:right")});
    auto client = makeClient(
        {{QStringLiteral("Network/port"), cloud->linkPort()},
         {QStringLiteral("Network/restPort"), cloud->restPort()},
         {QStringLiteral("Network/restCA"), QDir(m_cloudData).filePath(QStringLiteral("ca.crt"))}});
    QSignalSpy connected(client.get(), &TarnwickLinkClient::linkConnected);
    QVERIFY(signInAndWait(client.get(), QStringLiteral("alice"), QStringLiteral("right")));
    QVERIFY(TestSupport::waitUntil([&] { return connected.count() == 1; }));
    const QString deviceId = client->deviceId();
    const QMap<QString, QByteArray> identity = snapshot(m_profile);
    QVERIFY(identity.contains(QStringLiteral("device.key")) && identity.contains(QStringLiteral("ssl/user.crt")));

    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    QVERIFY(!signInAndWait(client.get(), QStringLiteral("alice"), QStringLiteral("wrong")));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Authorization error"));
    QCOMPARE(snapshot(m_profile), identity);
    QCOMPARE(client->deviceId(), deviceId);
    // Back on the link with the identity it had.
    QVERIFY(TestSupport::waitUntil([&] { return connected.count() == 2; }));
    QCOMPARE(client->linkState(), int(TarnwickLinkClient::Connected));
    QCOMPARE(client->deviceId(), deviceId);
}

void TestTarnwickLinkClient::signIn_secondWhileFirstRuns_refusedAtOnceAndLinkWaitsForFirst()
{
    auto cloud = startCloud({QStringLiteral("alice:pw1"), QStringLiteral("bob:pw2")});
    auto client = makeClient(
        {{QStringLiteral("Network/port"), cloud->linkPort()},
         {QStringLiteral("Network/restPort"), cloud->restPort()},
         {QStringLiteral("Network/restCA"), QDir(m_cloudData).filePath(QStringLiteral("ca.crt"))}});
    QSignalSpy connected(client.get(), &TarnwickLinkClient::linkConnected);
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    QSignalSpy accounts(client.get(), &TarnwickLinkClient::accountCreated);
    QStringList statuses;
    bool secondAnswer = true;
    bool socketMeanwhile = false;
    connect(client.get(), &TarnwickLinkClient::PrivateKeyStatus, this, [&](const QString& status) {
        statuses << status;
        if (status != QLatin1String("Requesting server CA..."))
            return;
        // A second sign-in and a connect request while the cloud is asked.
        secondAnswer = client->authRequested(QStringLiteral("bob"), QStringLiteral("pw2"));
        client->ConnectToCloud();
        socketMeanwhile = client->commandSocket() != nullptr;
    });

    QVERIFY(signInAndWait(client.get(), QStringLiteral("alice"), QStringLiteral("pw1")));
    QVERIFY(!secondAnswer);
    QVERIFY(!socketMeanwhile);
    QVERIFY2(statuses.contains(QStringLiteral("A sign-in is under way")), qPrintable(statuses.join(QLatin1Char('|'))));
    QVERIFY(TestSupport::waitUntil([&] { return connected.count() == 1; }));
    QCOMPARE(errors.count(), 0);
    QCOMPARE(accounts.count(), 1);
    QCOMPARE(accounts.first().value(1).toString(), QStringLiteral("alice"));
    QCOMPARE(client->userName(), QStringLiteral("alice"));
    QCOMPARE(readFile(QDir(m_profile).filePath(QStringLiteral("device.id"))), client->deviceId().toUtf8() + '\n');
}

void TestTarnwickLinkClient::setCloudHost_chosenServer_isAskedOverRestAndLinkedTo()
{
    auto cloud = startCloud({QStringLiteral("alice:pw")});
    // The system configuration names a host where no cloud answers.
    auto client = makeClient(
        {{QStringLiteral("Network/host"), QStringLiteral("127.0.0.2")},
         {QStringLiteral("Network/port"), cloud->linkPort()},
         {QStringLiteral("Network/restPort"), cloud->restPort()},
         {QStringLiteral("Network/restCA"), QDir(m_cloudData).filePath(QStringLiteral("ca.crt"))}});
    QCOMPARE(client->restUrl().host(), QStringLiteral("127.0.0.2"));
    client->setCloudHost(QString());
    QCOMPARE(TarnwickLinkClient::cloudHost(), QStringLiteral("127.0.0.2"));

    client->setCloudHost(QStringLiteral("localhost"));
    QCOMPARE(TarnwickLinkClient::cloudHost(), QStringLiteral("localhost"));
    QCOMPARE(client->restUrl().host(), QStringLiteral("localhost"));
    QCOMPARE(client->restUrl().port(), int(cloud->restPort()));
    QSignalSpy accounts(client.get(), &TarnwickLinkClient::accountCreated);
    QSignalSpy connected(client.get(), &TarnwickLinkClient::linkConnected);
    QVERIFY(signInAndWait(client.get(), QStringLiteral("alice"), QStringLiteral("pw")));
    QCOMPARE(accounts.count(), 1);
    QCOMPARE(accounts.first().value(0).toString(), QStringLiteral("localhost"));
    QVERIFY(TestSupport::waitUntil([&] { return connected.count() == 1; }));
    QCOMPARE(client->commandSocket()->peerName(), QStringLiteral("localhost"));
}

void TestTarnwickLinkClient::rest_requestsCarryExactAuthorizationAndMultipartBody()
{
    RecordingRest rest(*m_identity);
    QVERIFY(rest.isListening());
    auto client = makeClient(
        {{QStringLiteral("Network/port"), 1},
         {QStringLiteral("Network/restPort"), rest.port()},
         {QStringLiteral("Network/restCA"), QDir(m_caDir->path()).filePath(QStringLiteral("ca.crt"))}});
    QSignalSpy accounts(client.get(), &TarnwickLinkClient::accountCreated);
    QVERIFY(signInAndWait(client.get(), QStringLiteral("J\u00f6rg"), QStringLiteral("p:w")));
    QCOMPARE(accounts.count(), 1);

    QCOMPARE(rest.seen.size(), 3);
    QCOMPARE(rest.seen.at(0).path, QStringLiteral("/rest/checkauth"));
    QCOMPARE(rest.seen.at(0).authorization, "basic:" + QByteArray("J\xc3\xb6rg:p:w").toBase64());
    QVERIFY(rest.seen.at(0).body.isEmpty());
    const QByteArray device = "device:" + client->deviceId().toUtf8();
    QCOMPARE(rest.seen.at(1).path, QStringLiteral("/rest/getca"));
    QCOMPARE(rest.seen.at(1).authorization, device);
    QCOMPARE(rest.seen.at(2).path, QStringLiteral("/rest/signcsr"));
    QCOMPARE(rest.seen.at(2).authorization, device);
    QCOMPARE(rest.seen.at(2).contentType, QByteArray("multipart/form-data; boundary=9JDS5X15AV649ZV579P"));

    const QByteArray body = rest.seen.at(2).body;
    const int csrStart = body.indexOf("-----BEGIN CERTIFICATE REQUEST-----");
    const int csrEnd = body.indexOf("-----END CERTIFICATE REQUEST-----\n") + 34;
    QVERIFY(csrStart > 0 && csrEnd > csrStart);
    const QByteArray csr = body.mid(csrStart, csrEnd - csrStart);
    const QByteArray expected = "--9JDS5X15AV649ZV579P\r\n"
                                "Content-Disposition: form-data; name=\"csr\"\r\n\r\n"
                              + csr
                              + "\r\n"
                                "--9JDS5X15AV649ZV579P\r\n"
                                "Content-Disposition: form-data; name=\"user\"\r\n\r\n"
                                "J\xc3\xb6rg\r\n"
                                "--9JDS5X15AV649ZV579P--\r\n";
    QCOMPARE(body, expected);
}

void TestTarnwickLinkClient::rest_replyWithoutMarkerHeader_countsAsFailure()
{
    RecordingRest rest(*m_identity);
    rest.withMarkers = false;
    auto client = makeClient(
        {{QStringLiteral("Network/restPort"), rest.port()},
         {QStringLiteral("Network/restCA"), QDir(m_caDir->path()).filePath(QStringLiteral("ca.crt"))}});
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    QVERIFY(!signInAndWait(client.get(), QStringLiteral("alice"), QStringLiteral("pw")));
    QCOMPARE(rest.seen.size(), 1);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Authorization error"));
    QVERIFY(!QFile::exists(QDir(m_profile).filePath(QStringLiteral("device.id"))));
}

void TestTarnwickLinkClient::rest_serverThatNeverAnswers_failsAfterTimeout()
{
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket*> held;
    connect(&silent, &QTcpServer::newConnection, this, [&] { held << silent.nextPendingConnection(); });
    auto client = makeClient({{QStringLiteral("Network/restPort"), silent.serverPort()}});
    client->setRestTimeout(300);
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    QVERIFY(!signInAndWait(client.get(), QStringLiteral("alice"), QStringLiteral("pw")));
    QVERIFY(!held.isEmpty());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Authorization error"));
}

void TestTarnwickLinkClient::rest_untrustedCertificate_refusedUnlessWarningsAccepted_data()
{
    QTest::addColumn<bool>("treatAsWarnings");
    QTest::newRow("verified") << false;
    QTest::newRow("TreatSslErrorsAsWarnings") << true;
}

void TestTarnwickLinkClient::rest_untrustedCertificate_refusedUnlessWarningsAccepted()
{
    QFETCH(bool, treatAsWarnings);
    RecordingRest rest(*m_identity);
    // No Network/restCA: the fake's CA is nobody the system trusts.
    auto client = makeClient({{QStringLiteral("Network/restPort"), rest.port()},
                              {QStringLiteral("Network/TreatSslErrorsAsWarnings"), treatAsWarnings}});
    int asked = 0;
    connect(client.get(), &TarnwickLinkClient::sslError, this, [&](QList<QSslError>, bool& ignore) {
        ++asked;
        ignore = false;
    });
    QSignalSpy warnings(client.get(), &TarnwickLinkClient::sslWarning);
    const bool signedIn = signInAndWait(client.get(), QStringLiteral("alice"), QStringLiteral("pw"));
    QCOMPARE(signedIn, treatAsWarnings);
    QCOMPARE(asked, treatAsWarnings ? 0 : 1);
    QCOMPARE(warnings.isEmpty(), !treatAsWarnings);
    QCOMPARE(rest.seen.isEmpty(), !treatAsWarnings);
}

void TestTarnwickLinkClient::setupSSL_undecryptableKey_reportsPrivateKeyAccessErrorAndKeepsFiles()
{
    QVERIFY(m_identity->install(m_profile));
    // A device key that does not open the key file.
    QVERIFY(writeFile(QDir(m_profile).filePath(QStringLiteral("device.key")), "c29tZXRoaW5nIGVsc2U=\n"));
    auto client = makeClient();
    const QByteArray key = readFile(client->keyFile());
    const QByteArray certificate = readFile(client->certFile());
    QVERIFY(!key.isEmpty());
    QVERIFY(!certificate.isEmpty());
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    QVERIFY(!client->setupSSL());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Private key access error"));
    // Only a successful sign-in replaces the identity.
    QCOMPARE(readFile(client->keyFile()), key);
    QCOMPARE(readFile(client->certFile()), certificate);
    QVERIFY(QFile::exists(client->caFile()));
}

void TestTarnwickLinkClient::setupSSL_caFileWithoutCertificate_errorLoadingServerCA()
{
    QVERIFY(m_identity->install(m_profile));
    QVERIFY(writeFile(QDir(m_profile).filePath(QStringLiteral("ssl/rootCA.crt")), "no certificate here\n"));
    auto client = makeClient();
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    QSignalSpy ok(client.get(), &TarnwickLinkClient::SslOK);
    QVERIFY(!client->setupSSL());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Error loading server CA"));
    QCOMPARE(ok.count(), 0);
}

void TestTarnwickLinkClient::setupSSL_desKeyOfOlderNode_loads()
{
    QVERIFY(m_identity->install(m_profile));
    const QByteArray des = desEncrypted(m_identity->keyPem(), DeviceIdentity::DeviceId);
    QVERIFY(des.contains("DEK-Info: DES-CBC,"));
    QVERIFY(writeFile(QDir(m_profile).filePath(QStringLiteral("ssl/user.key")), des));
    auto client = makeClient();
    QSignalSpy ok(client.get(), &TarnwickLinkClient::SslOK);
    QVERIFY(client->setupSSL());
    QCOMPARE(ok.count(), 1);
    QCOMPARE(ok.first().value(0).toString(), QStringLiteral("alice"));
    QCOMPARE(ok.first().value(1).toString(), QString::fromLatin1(DeviceIdentity::DeviceId));
    const QSslConfiguration configuration = TarnwickLinkClient::sslConfiguration();
    QVERIFY(!configuration.privateKey().isNull());
    QCOMPARE(configuration.peerVerifyMode(), QSslSocket::VerifyPeer);
    QCOMPARE(configuration.caCertificates(), QList<QSslCertificate>{m_identity->ca().certificate()});
}

void TestTarnwickLinkClient::connect_withoutIdentity_loginRequired()
{
    auto client = makeClient();
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    client->ConnectToCloud();
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Login is required"));
    QVERIFY(!client->commandSocket());
}

void TestTarnwickLinkClient::createAccount_newUser_provisionsAndConnects()
{
    auto cloud = startCloud({});
    auto client = makeClient(
        {{QStringLiteral("Network/host"), QStringLiteral("elsewhere.example")},
         {QStringLiteral("Network/port"), cloud->linkPort()},
         {QStringLiteral("Network/restPort"), cloud->restPort()},
         {QStringLiteral("Network/restCA"), QDir(m_cloudData).filePath(QStringLiteral("ca.crt"))}});
    QSignalSpy accounts(client.get(), &TarnwickLinkClient::accountCreated);
    QSignalSpy connected(client.get(), &TarnwickLinkClient::linkConnected);
    QSignalSpy finished(client.get(), &TarnwickLinkClient::signInFinished);
    QVERIFY(client->createAccountRequested(QStringLiteral("localhost"), QStringLiteral("carol"), QStringLiteral("pw"),
                                           "user=carol&password=pw"));
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.first().first().toBool(), true);
    QCOMPARE(TarnwickLinkClient::cloudHost(), QStringLiteral("localhost"));
    QCOMPARE(client->restUrl().host(), QStringLiteral("localhost"));
    QCOMPARE(accounts.count(), 1);
    QCOMPARE(accounts.first().value(1).toString(), QStringLiteral("carol"));
    QVERIFY(TestSupport::waitUntil([&] { return connected.count() == 1; }));
    // The account is the cloud's now: its users file has it.
    QVERIFY(readFile(QDir(m_cloudData).filePath(QStringLiteral("users"))).startsWith("carol:"));
}

void TestTarnwickLinkClient::createAccount_existingUser_failsWithoutIdentity()
{
    auto cloud = startCloud({QStringLiteral("carol:old")});
    auto client = makeClient(
        {{QStringLiteral("Network/port"), cloud->linkPort()},
         {QStringLiteral("Network/restPort"), cloud->restPort()},
         {QStringLiteral("Network/restCA"), QDir(m_cloudData).filePath(QStringLiteral("ca.crt"))}});
    QSignalSpy finished(client.get(), &TarnwickLinkClient::signInFinished);
    QVERIFY(client->createAccountRequested(QStringLiteral("localhost"), QStringLiteral("carol"), QStringLiteral("pw"),
                                           "user=carol&password=pw"));
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.first().first().toBool(), false);
    QVERIFY(!QFile::exists(QDir(m_profile).filePath(QStringLiteral("device.id"))));
    QVERIFY(!QFile::exists(client->keyFile()));
}

void TestTarnwickLinkClient::resetDeviceId_forgetsIdentityButKeepsCa()
{
    QVERIFY(m_identity->install(m_profile));
    RecordingRest rest(*m_identity);
    auto client = makeClient(
        {{QStringLiteral("Network/restPort"), rest.port()},
         {QStringLiteral("Network/restCA"), QDir(m_caDir->path()).filePath(QStringLiteral("ca.crt"))}});
    QSignalSpy errors(client.get(), &TarnwickLinkClient::PrivateKeyError);
    client->ResetDeviceId();
    // The cloud is told, but nobody waits for its answer.
    QVERIFY(TestSupport::waitUntil([&] { return rest.seen.size() == 1; }));
    QCOMPARE(rest.seen.first().path, QStringLiteral("/rest/removekey"));
    QCOMPARE(rest.seen.first().authorization, QByteArray("device:ABCDEFGHIJ"));
    QVERIFY(client->deviceId().isEmpty());
    QVERIFY(!QFile::exists(QDir(m_profile).filePath(QStringLiteral("device.id"))));
    QVERIFY(!QFile::exists(client->keyFile()));
    QVERIFY(!QFile::exists(client->certFile()));
    QVERIFY(QFile::exists(client->caFile()));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Login is required"));
}

void TestTarnwickLinkClient::deviceKey_isBase64OfIdUserAndPassword()
{
    QCOMPARE(
        DeviceProvisioner::deviceKeyFor(QStringLiteral("ABCDEFGHIJ"), QStringLiteral("alice"), QStringLiteral("pw")),
        QStringLiteral("QUJDREVGR0hJSjphbGljZTpwdw=="));
    QCOMPARE(DeviceProvisioner::deviceKeyFor(QStringLiteral("a"), QStringLiteral("\u00e9"), QString()),
             QString::fromLatin1(QByteArray("a:\xc3\xa9:").toBase64()));
}

QTEST_GUILESS_MAIN(TestTarnwickLinkClient)
#include "tst_tarnwicklinkclient.moc"
