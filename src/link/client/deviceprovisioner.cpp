/*
 * Gives the device its identity for the cloud: an id and device key kept in the profile folder,
 * plus a private key, CA and certificate at the paths in Files. signIn() or createAccount() starts
 * a chain of REST steps: credentials or account, then a kept or new private key, the CA when none
 * is readable, and a certificate through a CSR. Only one request runs at a time. m_step says which
 * answer is awaited, m_reply which reply counts, and m_requestLimit aborts a reply that takes too
 * long. Everything new waits in m_pending until storeIdentity() writes it all; a failure reloads
 * what is on disk.
 */
#include "deviceprovisioner.h"

#include "cloudendpoint.h"
#include "sslhelper.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QSslKey>

#include <memory>
#include <vector>

namespace {

const char DeviceIdFile[] = "device.id";
const char DeviceKeyFile[] = "device.key";

// Empty when the file can't be opened; otherwise the first line, trimmed of its newline and
// surrounding whitespace.
QString firstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readLine()).trimmed();
}

bool isReadable(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly);
}

// Decides whether an existing private key is kept: it must load as a PEM RSA private key with the
// device key as its passphrase. Legacy ciphers are switched on first when SslHelper says the PEM
// needs them.
bool keyOpens(const QByteArray& pem, const QString& deviceKey)
{
    if (pem.isEmpty())
        return false;
    if (SslHelper::needsLegacyCipher(pem))
        SslHelper::enableLegacyCiphers();
    return !QSslKey(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, deviceKey.toLatin1()).isNull();
}

// Checks both the CA and the certificate replies: at least one PEM certificate must parse.
bool holdsCertificate(const QByteArray& pem)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    return !certificates.isEmpty() && !certificates.first().isNull();
}

// One file of the identity as it is to be after the sign-in.
struct IdentityFile
{
    QString path;
    QByteArray content;
    bool secret = false;
};

// Puts @p content back at @p path, or removes the file when @p existed is false.
void restoreFile(const QString& path, bool existed, const QByteArray& content)
{
    // Used to undo commits that were already made when a later one fails.
    if (!existed) {
        QFile::remove(path);
        return;
    }
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit())
        return;
    qCritical() << "Unable to restore" << path;
}

} // namespace

DeviceProvisioner::DeviceProvisioner(const Files& files, const QUrl& restUrl, QObject* parent)
    : QObject(parent)
    , m_files(files)
    , m_restUrl(restUrl)
{
    // Single-shot: each send() restarts it, and its timeout aborts the current reply.
    m_requestLimit.setSingleShot(true);
    connect(&m_requestLimit, &QTimer::timeout, this, &DeviceProvisioner::requestTimedOut);
    // Logs the loaded id and key source only here; later reloads pass false.
    loadDeviceId(true);
}

DeviceProvisioner::~DeviceProvisioner()
{
    // A reply still running must not come back into a half-destroyed object.
    if (m_network)
        m_network->disconnect(this);
}

QNetworkAccessManager* DeviceProvisioner::network()
{
    // Made on the first request: a network access manager loads the bearer
    // plugins and asks the system's network services over D-Bus, megabytes
    // that a device which is already provisioned never needs.
    if (!m_network) {
        m_network = new QNetworkAccessManager(this);
        // Every reply of this manager comes through requestFinished(), including the /removekey
        // posts that no step waits for.
        connect(m_network, &QNetworkAccessManager::finished, this, &DeviceProvisioner::requestFinished);
        connect(m_network, &QNetworkAccessManager::sslErrors, this, &DeviceProvisioner::onSslErrors);
    }
    return m_network;
}

SslHelper* DeviceProvisioner::keyGenerator()
{
    // Made when a key is due: it initialises OpenSSL's ciphers, digests and
    // error texts, which a device that is already provisioned never needs.
    if (!m_keyGenerator)
        m_keyGenerator = new SslHelper(this);
    return m_keyGenerator;
}

// --- device identity -----------------------------------------------------------------

QString DeviceProvisioner::deviceKeyFor(const QString& deviceId, const QString& userName, const QString& password)
{
    // The key is base64 of "id:user:password" in UTF-8; for id "ab", user "u" and password "p"
    // that is "YWI6dTpw".
    return QString::fromLatin1(
        (deviceId + QLatin1Char(':') + userName + QLatin1Char(':') + password).toUtf8().toBase64());
}

QString DeviceProvisioner::randomKey(int count)
{
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString key;
    // Characters never repeat, so at most 62 can be drawn; count is capped at the alphabet size,
    // and zero or less gives an empty key.
    count = qMin(count, int(alphabet.size()));
    while (key.size() < count) {
        // A 32-bit system random value modulo the alphabet size picks the character; one already
        // in the key is drawn again.
        const QChar c = alphabet.at(int(QRandomGenerator::system()->generate() % quint32(alphabet.size())));
        if (!key.contains(c))
            key.append(c);
    }
    return key;
}

void DeviceProvisioner::loadDeviceId(bool report)
{
    m_deviceId.clear();
    const QString idPath = QDir(m_files.profilePath).filePath(QLatin1String(DeviceIdFile));
    if (QFile::exists(idPath)) {
        m_deviceId = firstLine(idPath);
        if (report)
            qDebug() << "Device Id:" << m_deviceId;
    }
    // Records the id as read, so that a later sign-in knows which device it replaces, even after
    // clearDeviceId().
    m_savedDeviceId = m_deviceId;
    const QString keyPath = QDir(m_files.profilePath).filePath(QLatin1String(DeviceKeyFile));
    QFile keyFile(keyPath);
    if (keyFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        m_deviceKey = QString::fromUtf8(keyFile.readLine()).trimmed();
        if (report)
            qDebug() << "Device key loaded from" << keyPath;
    } else {
        // Without a key file the device was provisioned without credentials, and its key is its id
        // (storeIdentity() writes no key file then).
        m_deviceKey = m_deviceId;
    }
}

bool DeviceProvisioner::hasIdentity() const
{
    // The id alone is not enough: the private key, CA and certificate files must also open for
    // reading.
    return !m_deviceId.isEmpty() && isReadable(m_files.keyFile) && isReadable(m_files.caFile)
        && isReadable(m_files.certFile);
}

void DeviceProvisioner::clearDeviceId()
{
    // The running sign-in decides what the identity becomes.
    if (isBusy())
        return;
    // Cleared twice, the id to restore is still the one from before the first time.
    if (!m_deviceId.isEmpty())
        m_savedDeviceId = m_deviceId;
    m_deviceId.clear();
}

void DeviceProvisioner::forgetIdentity()
{
    m_deviceId.clear();
    m_deviceKey.clear();
}

bool DeviceProvisioner::isDeviceId(const QString& key) const
{
    // An empty key never matches, even while the id is empty.
    return !key.isEmpty() && key == m_deviceId;
}

void DeviceProvisioner::removeUserKey()
{
    if (QFile::exists(m_files.certFile))
        QFile::remove(m_files.certFile);
    if (QFile::exists(m_files.keyFile))
        QFile::remove(m_files.keyFile);
}

void DeviceProvisioner::resetDeviceId()
{
    cancel();
    if (!m_deviceId.isEmpty()) {
        // Only logged when it comes back: nothing here depends on the cloud's answer.
        QUrl url = restUrlFor(QStringLiteral("/removekey"));
        // The removal goes to the cloud host, whatever host the REST url names.
        url.setHost(CloudEndpoint::cloudHost());
        // Posted after cancel(), outside send(), so requestFinished() only logs its answer.
        post(url, "device:" + m_deviceId.toUtf8(), QByteArray());
    }
    m_deviceId.clear();
    m_deviceKey.clear();
    QFile::remove(QDir(m_files.profilePath).filePath(QLatin1String(DeviceIdFile)));
    QFile::remove(QDir(m_files.profilePath).filePath(QLatin1String(DeviceKeyFile)));
    // With the private key and certificate removed, hasIdentity() is false and the next sign-in
    // has to make a new key.
    removeUserKey();
    emit error(tr("Login is required"));
    qDebug() << "Device reset";
}

// --- REST ---------------------------------------------------------------------------

QUrl DeviceProvisioner::restUrlFor(const QString& suffix) const
{
    QUrl url = m_restUrl;
    QString path = url.path();
    // Trailing slashes are dropped so that a base path "/rest/" and suffix "/getca" give
    // "/rest/getca" rather than "/rest//getca".
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + suffix);
    return url;
}

QByteArray DeviceProvisioner::csrBoundary()
{
    // The same value ends up in the content type of the /signcsr request and in the body built
    // below, so that the two always agree.
    return QByteArrayLiteral("9JDS5X15AV649ZV579P");
}

QByteArray DeviceProvisioner::csrRequestBody(const QByteArray& csr, const QString& userName)
{
    const QByteArray boundary = csrBoundary();
    QByteArray body;
    // Two form fields, csr and then user, each opened by a boundary line; the closing boundary
    // ends with two dashes.
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"csr\"\r\n\r\n";
    body += csr + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"user\"\r\n\r\n";
    body += userName.toUtf8() + "\r\n";
    body += "--" + boundary + "--\r\n";
    return body;
}

QNetworkReply* DeviceProvisioner::post(const QUrl& url, const QByteArray& authorization, const QByteArray& body,
                                       const QByteArray& contentType)
{
    QNetworkRequest request(url);
    request.setRawHeader("authorization", authorization);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      contentType.isEmpty() ? QByteArrayLiteral("application/x-www-form-urlencoded") : contentType);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The default TLS settings, plus any CA certificates set for the REST host.
    if (!m_restCaCertificates.isEmpty())
        tls.addCaCertificates(m_restCaCertificates);
    request.setSslConfiguration(tls);
    request.setTransferTimeout(m_restTimeout);
    return network()->post(request, body);
}

void DeviceProvisioner::send(Step step, QNetworkReply* reply)
{
    m_step = step;
    // Only this reply answers the step; a reply of a post not passed to send() is ignored by
    // requestFinished().
    m_reply = reply;
    // A cloud that never answers fails the step instead of holding the sign-in forever.
    m_requestLimit.start(m_restTimeout);
}

void DeviceProvisioner::requestTimedOut()
{
    // abort() makes the reply finish with an error, so requestFinished() fails the step through
    // its marker.
    if (m_reply)
        m_reply->abort();
}

DeviceProvisioner::Marker DeviceProvisioner::markerOf(QNetworkReply* reply)
{
    // Any network or HTTP error gives None, whatever headers came back, so the step fails.
    if (reply->error() != QNetworkReply::NoError) {
        const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
        qDebug() << "REST error:" << (name ? name : "") << reply->errorString();
        qDebug() << "Response code:" << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return Marker::None;
    }
    // Headers are tested in this order and the first one present decides the marker.
    if (reply->hasRawHeader("cafile")) {
        qDebug() << "CA received";
        return Marker::CaFile;
    }
    if (reply->hasRawHeader("certfile")) {
        qDebug() << "Certificate received";
        return Marker::CertFile;
    }
    if (reply->hasRawHeader("authentication-success")) {
        qDebug() << "Authorization succeeded";
        return Marker::AuthenticationSuccess;
    }
    if (reply->hasRawHeader("accountcreated-success")) {
        qDebug() << "Account created";
        return Marker::AccountCreated;
    }
    return Marker::None;
}

void DeviceProvisioner::requestFinished(QNetworkReply* reply)
{
    // Queued for deletion before any return, so that stray replies are freed too. The marker is
    // taken before the check so that their errors are still logged.
    reply->deleteLater();
    const Marker marker = markerOf(reply);
    // A reply that is not the current one, such as a /removekey post or one left behind by
    // cancel(), stops here.
    if (reply != m_reply.data() || m_step == Step::Idle)
        return;
    m_reply = nullptr;
    m_requestLimit.stop();
    // Each step is answered by its own marker; any other reply fails it.
    switch (m_step) {
    case Step::CheckingCredentials:
        credentialsChecked(marker == Marker::AuthenticationSuccess);
        break;
    case Step::CreatingAccount:
        accountAnswered(marker == Marker::AccountCreated);
        break;
    case Step::FetchingCa:
        // The body is read only in the two fetch steps, whose payload is PEM.
        caAnswered(marker == Marker::CaFile, reply->readAll());
        break;
    case Step::FetchingCertificate:
        certificateAnswered(marker == Marker::CertFile, reply->readAll());
        break;
    case Step::Idle:
        break;
    }
}

void DeviceProvisioner::onSslErrors(QNetworkReply* reply, QList<QSslError> errors)
{
    for (const QSslError& error : qAsConst(errors))
        qWarning() << "SSL notice:" << error.errorString();
    // With this setting, every SSL error is ignored and reported through sslWarning(). Otherwise a
    // receiver of sslError() may set ignore to true; left false, the request fails.
    if (m_treatSslErrorsAsWarnings) {
        qDebug() << "Ingoring SSL error";
        reply->ignoreSslErrors();
        emit sslWarning(errors);
        return;
    }
    bool ignore = false;
    emit sslError(errors, ignore);
    if (ignore)
        reply->ignoreSslErrors();
}

// --- provisioning ---------------------------------------------------------------------

DeviceProvisioner::SignInStart DeviceProvisioner::signIn(const QString& userName, const QString& password)
{
    if (isBusy()) {
        qDebug() << "A sign-in is under way";
        return SignInStart::Busy;
    }
    // Signed in already with these credentials, and the identity is complete.
    if (!m_deviceKey.isEmpty() && !m_deviceId.isEmpty() && m_deviceKey == deviceKeyFor(m_deviceId, userName, password)
        && QFile::exists(m_files.keyFile) && QFile::exists(m_files.certFile))
        return SignInStart::AlreadySignedIn;

    prepareIdentity(userName, password);
    m_pending.withCredentials = true;
    qDebug() << "Checking auth for" << userName;
    QUrl url = m_restUrl;
    // The path is set outright, unlike restUrlFor(), so any base path of the REST url is replaced
    // for this request.
    url.setPath(QStringLiteral("/rest/checkauth"));
    // Basic credentials are base64 of "user:password"; the new device key is not sent in this
    // step.
    const QByteArray credentials = (userName + QLatin1Char(':') + password).toUtf8().toBase64();
    send(Step::CheckingCredentials, post(url, "basic:" + credentials, QByteArray()));
    emit provisioningStarted();
    return SignInStart::Started;
}

bool DeviceProvisioner::createAccount(const QString& server, const QString& userName, const QString& password,
                                      const QByteArray& postData)
{
    if (isBusy()) {
        qDebug() << "A sign-in is under way";
        return false;
    }
    // Unlike signIn(), withCredentials stays false, so a later failure reports no second
    // certificate error.
    prepareIdentity(userName, password);
    QUrl url = restUrlFor(QStringLiteral("/adduser"));
    // The account is created on @p server. The cloud host and the REST host switch to it only once
    // the account exists (accountAnswered()).
    url.setHost(server);
    send(Step::CreatingAccount, post(url, "device:" + m_deviceId.toUtf8(), postData));
    m_pendingServer = server;
    emit provisioningStarted();
    return true;
}

void DeviceProvisioner::prepareIdentity(const QString& userName, const QString& password)
{
    m_pending = PendingIdentity();
    m_pending.userName = userName;
    // The new device id and key are made now so that the password need not
    // be kept while the cloud answers; nothing is stored before it has.
    m_pending.deviceId = randomKey(10);
    // Without a user name the device signs in as itself: the user name and the key are both the
    // new id, and no key file is written.
    if (userName.isEmpty()) {
        m_pending.userName = m_pending.deviceId;
        m_pending.deviceKey = m_pending.deviceId;
    } else {
        m_pending.deviceKey = deviceKeyFor(m_pending.deviceId, userName, password);
    }
}

void DeviceProvisioner::credentialsChecked(bool ok)
{
    if (!ok) {
        qDebug() << "Auth error";
        endWithError({tr("Authorization error")});
        return;
    }
    qDebug() << "Generating device key...";
    continueWithKey();
}

void DeviceProvisioner::accountAnswered(bool ok)
{
    if (!ok) {
        // An empty list: the failure is reported only through finished(false).
        endWithError({});
        return;
    }
    CloudEndpoint::setCloudHost(m_pendingServer);
    m_restUrl.setHost(m_pendingServer);
    qDebug() << "Generating device key...";
    continueWithKey();
}

void DeviceProvisioner::continueWithKey()
{
    m_step = Step::FetchingCa;
    // A key that opens under the new device key is kept with its
    // certificate; one sealed under an earlier device key could never be
    // opened again and is replaced, with the certificate made for it.
    QFile existingKey(m_files.keyFile);
    // Both the open and the passphrase check must succeed; a missing or unreadable key file also
    // leads to a new key.
    if (existingKey.open(QIODevice::ReadOnly) && keyOpens(existingKey.readAll(), m_pending.deviceKey)) {
        existingKey.close();
    } else {
        existingKey.close();
        emit status(tr("Generating private key..."));
        qDebug() << "Generating private key...";
        QByteArray pem;
        // A 2048-bit key sealed with the pending device key; it stays in m_pending until
        // storeIdentity() writes it.
        if (!keyGenerator()->genPrivateKeyToBytes(2048, m_pending.deviceKey.toLocal8Bit().constData(), pem)) {
            qCritical() << "Unable to generate private key!";
            failCertificateStep(tr("Can't generate certificate sign request"));
            return;
        }
        m_pending.keyPem = pem;
        m_pending.newKey = true;
    }
    // The CA is fetched only when no readable CA file exists; a readable one is kept as it is.
    if (!isReadable(m_files.caFile)) {
        requestCa();
        return;
    }
    requestCertificate();
}

void DeviceProvisioner::requestCa()
{
    qDebug() << "Requesting server CA...";
    emit status(tr("Requesting server CA..."));
    send(Step::FetchingCa,
         post(restUrlFor(QStringLiteral("/getca")), "device:" + m_pending.deviceId.toUtf8(), QByteArray()));
}

void DeviceProvisioner::caAnswered(bool ok, const QByteArray& body)
{
    // A CA that holds no certificate would only fail at the next connection.
    if (!ok || !holdsCertificate(body)) {
        failCertificateStep(tr("Can't get server CA"));
        return;
    }
    m_pending.caPem = body;
    requestCertificate();
}

void DeviceProvisioner::requestCertificate()
{
    m_step = Step::FetchingCertificate;
    // A kept key with a readable certificate needs no new certificate, so the new id and key are
    // stored at once. A new key always gets a certificate signed for it.
    if (!m_pending.newKey && isReadable(m_files.certFile)) {
        completeIdentity();
        return;
    }
    qDebug() << "Requesting certificate...";
    QByteArray keyPem = m_pending.keyPem;
    if (!m_pending.newKey) {
        // A kept key is read back from disk because m_pending holds only newly made keys.
        QFile existingKey(m_files.keyFile);
        if (existingKey.open(QIODevice::ReadOnly))
            keyPem = existingKey.readAll();
    }
    bool ok = false;
    const QByteArray csr = keyGenerator()->genCSRFromKey(ok, keyPem, m_pending.deviceKey.toLocal8Bit().constData(),
                                                         m_pending.userName);
    // Either sign of failure ends the sign-in before anything has been written.
    if (!ok || csr.isEmpty()) {
        qDebug() << "Can't generate CSR";
        failCertificateStep(tr("Can't generate certificate sign request"));
        return;
    }
    emit status(tr("Requesting certificate..."));
    send(Step::FetchingCertificate,
         post(restUrlFor(QStringLiteral("/signcsr")), "device:" + m_pending.deviceId.toUtf8(),
              csrRequestBody(csr, m_pending.userName), "multipart/form-data; boundary=" + csrBoundary()));
}

void DeviceProvisioner::certificateAnswered(bool ok, const QByteArray& body)
{
    if (!ok || !holdsCertificate(body)) {
        failCertificateStep(tr("Certificate request error"));
        return;
    }
    m_pending.certPem = body;
    completeIdentity();
}

void DeviceProvisioner::completeIdentity()
{
    // Written before any member changes, so a failed store leaves the old identity both in memory
    // and on disk; endWithError() reloads it.
    if (!storeIdentity()) {
        failCertificateStep(tr("Certificate request error"));
        return;
    }
    // Taken before m_savedDeviceId is overwritten: the id last loaded or stored, even when
    // clearDeviceId() emptied m_deviceId.
    const QString replacedId = m_savedDeviceId;
    const bool withCredentials = m_pending.withCredentials;
    m_deviceId = m_pending.deviceId;
    m_savedDeviceId = m_deviceId;
    m_deviceKey = m_pending.deviceKey;
    m_userName = m_pending.userName;
    m_pending = PendingIdentity();
    m_step = Step::Idle;

    // The cloud may forget the device this one replaces; its answer changes nothing here.
    if (!replacedId.isEmpty() && replacedId != m_deviceId) {
        QUrl url = restUrlFor(QStringLiteral("/removekey"));
        url.setHost(CloudEndpoint::cloudHost());
        post(url, "device:" + replacedId.toUtf8(), QByteArray());
    }
    emit accountCreated(CloudEndpoint::cloudHost(), m_userName);
    if (withCredentials)
        qDebug() << "Auth OK, connecting";
    emit provisioned();
    emit finished(true);
}

bool DeviceProvisioner::storeIdentity()
{
    const QDir profile(m_files.profilePath);
    const QString idPath = profile.filePath(QLatin1String(DeviceIdFile));
    const QString keyPath = profile.filePath(QLatin1String(DeviceKeyFile));
    std::vector<IdentityFile> files;
    // Id and key files end in a newline, which firstLine() and loadDeviceId() trim when they read
    // them back. Secret files get owner-only permissions.
    files.push_back({idPath, m_pending.deviceId.toUtf8() + '\n', true});
    // Without credentials the device id is the key: no key file.
    if (m_pending.deviceKey != m_pending.deviceId)
        files.push_back({keyPath, m_pending.deviceKey.toUtf8() + '\n', true});
    // Only a newly made key and a fetched CA or certificate are written; files kept from before
    // stay untouched.
    if (m_pending.newKey)
        files.push_back({m_files.keyFile, m_pending.keyPem, true});
    if (!m_pending.caPem.isEmpty())
        files.push_back({m_files.caFile, m_pending.caPem, false});
    if (!m_pending.certPem.isEmpty())
        files.push_back({m_files.certFile, m_pending.certPem, false});

    // Every file is written beside the one it replaces first; the old ones
    // are replaced only once all new ones are complete.
    std::vector<std::unique_ptr<QSaveFile>> staged;
    for (const IdentityFile& file : files) {
        auto save = std::make_unique<QSaveFile>(file.path);
        // A failure while staging returns before any commit, so no existing file has changed.
        if (!save->open(QIODevice::WriteOnly)) {
            qWarning() << "Unable to save" << file.path << save->errorString();
            return false;
        }
        if (file.secret)
            save->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (save->write(file.content) != file.content.size()) {
            qWarning() << "Unable to save" << file.path << save->errorString();
            return false;
        }
        staged.push_back(std::move(save));
    }

    // What is replaced, to put back should a rename fail halfway.
    std::vector<std::pair<bool, QByteArray>> previous;
    // Old contents are read after all staging succeeded and before the first commit replaces
    // anything.
    for (const IdentityFile& file : files) {
        QFile old(file.path);
        const bool existed = old.open(QIODevice::ReadOnly);
        previous.emplace_back(existed, existed ? old.readAll() : QByteArray());
    }
    for (size_t i = 0; i < staged.size(); ++i) {
        if (staged[i]->commit())
            continue;
        qWarning() << "Unable to save" << files[i].path << staged[i]->errorString();
        // If the third of four commits fails, the first two files are put back as they were, or
        // removed when they did not exist before.
        for (size_t j = 0; j < i; ++j)
            restoreFile(files[j].path, previous[j].first, previous[j].second);
        return false;
    }
    // A key file left from an earlier sign-in with credentials would be read on the next load;
    // removing it makes loadDeviceId() use the id as the key.
    if (m_pending.deviceKey == m_pending.deviceId)
        QFile::remove(keyPath);
    qInfo() << "Saving device id" << m_pending.deviceId << "to" << idPath;
    if (m_pending.deviceKey != m_pending.deviceId)
        qInfo() << "Saving device key to" << keyPath;
    return true;
}

void DeviceProvisioner::failCertificateStep(const QString& message)
{
    QStringList errors{message};
    // A sign-in whose credentials were accepted ends in this error as well.
    if (m_pending.withCredentials)
        errors << tr("Certificate request error");
    endWithError(errors);
}

void DeviceProvisioner::endWithError(const QStringList& errors)
{
    // Read before m_pending is reset, which clears the flag.
    const bool withCredentials = m_pending.withCredentials;
    m_pending = PendingIdentity();
    m_step = Step::Idle;
    // Nothing on disk changed: the identity is what the files say, also
    // when the id was cleared for this sign-in.
    loadDeviceId(false);
    if (withCredentials && errors.size() > 1)
        qDebug() << "Cert request error";
    // Each message is its own error() signal, in order, before finished(false).
    for (const QString& message : errors)
        emit error(message);
    emit finished(false);
}

void DeviceProvisioner::cancel()
{
    if (!isBusy())
        return;
    qDebug() << "Sign-in cancelled";
    QNetworkReply* reply = m_reply.data();
    // The reply is detached before abort(), so the finished signal that abort() raises is ignored
    // by requestFinished() and the step is not failed a second time.
    m_reply = nullptr;
    m_requestLimit.stop();
    m_pending = PendingIdentity();
    m_step = Step::Idle;
    if (reply)
        reply->abort();
    emit finished(false);
}
