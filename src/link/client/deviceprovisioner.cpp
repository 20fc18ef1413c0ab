#include "deviceprovisioner.h"

#include "cloudendpoint.h"
#include "sslhelper.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTimer>

namespace {

const char DeviceIdFile[] = "device.id";
const char DeviceKeyFile[] = "device.key";

QString firstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readLine()).trimmed();
}

} // namespace

DeviceProvisioner::DeviceProvisioner(const Files& files, const QUrl& restUrl, QObject* parent)
    : QObject(parent)
    , m_files(files)
    , m_restUrl(restUrl)
    , m_keyGenerator(new SslHelper(this))
{
    connect(&m_network, &QNetworkAccessManager::finished, this, &DeviceProvisioner::requestFinished);
    connect(&m_network, &QNetworkAccessManager::sslErrors, this, &DeviceProvisioner::onSslErrors);
    loadDeviceId();
}

DeviceProvisioner::~DeviceProvisioner() = default;

// --- device identity -----------------------------------------------------------------

QString DeviceProvisioner::deviceKeyFor(const QString& deviceId, const QString& userName, const QString& password)
{
    return QString::fromLatin1(
        (deviceId + QLatin1Char(':') + userName + QLatin1Char(':') + password).toUtf8().toBase64());
}

QString DeviceProvisioner::randomKey(int count)
{
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    QString key;
    count = qMin(count, int(alphabet.size()));
    while (key.size() < count) {
        const QChar c = alphabet.at(int(QRandomGenerator::system()->generate() % quint32(alphabet.size())));
        if (!key.contains(c))
            key.append(c);
    }
    return key;
}

bool DeviceProvisioner::writeSecretFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    // Narrowed before anything is written, also for a file that existed.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(content) == content.size();
}

void DeviceProvisioner::loadDeviceId()
{
    const QString idPath = QDir(m_files.profilePath).filePath(QLatin1String(DeviceIdFile));
    if (QFile::exists(idPath)) {
        m_deviceId = firstLine(idPath);
        m_savedDeviceId = m_deviceId;
        qDebug() << "Device Id:" << m_deviceId;
    }
    const QString keyPath = QDir(m_files.profilePath).filePath(QLatin1String(DeviceKeyFile));
    QFile keyFile(keyPath);
    if (keyFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        m_deviceKey = QString::fromUtf8(keyFile.readLine()).trimmed();
        qDebug() << "Device key loaded from" << keyPath;
    } else {
        m_deviceKey = m_deviceId;
    }
}

void DeviceProvisioner::createDeviceId()
{
    m_deviceId = randomKey(10);
    saveDeviceId();
    m_deviceKey = m_deviceId;
}

void DeviceProvisioner::createDeviceId(const QString& userName, const QString& password)
{
    m_deviceId = randomKey(10);
    saveDeviceId();
    m_deviceKey = deviceKeyFor(m_deviceId, userName, password);
    const QString keyPath = QDir(m_files.profilePath).filePath(QLatin1String(DeviceKeyFile));
    if (writeSecretFile(keyPath, m_deviceKey.toUtf8() + '\n'))
        qInfo() << "Saving device key to" << keyPath;
}

void DeviceProvisioner::saveDeviceId()
{
    const QString idPath = QDir(m_files.profilePath).filePath(QLatin1String(DeviceIdFile));
    if (writeSecretFile(idPath, m_deviceId.toUtf8() + '\n'))
        qInfo() << "Saving device id" << m_deviceId << "to" << idPath;
}

void DeviceProvisioner::clearDeviceId()
{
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
    if (!m_deviceId.isEmpty())
        removeDeviceKey();
    m_deviceId.clear();
    m_deviceKey.clear();
    QFile::remove(QDir(m_files.profilePath).filePath(QLatin1String(DeviceIdFile)));
    QFile::remove(QDir(m_files.profilePath).filePath(QLatin1String(DeviceKeyFile)));
    removeUserKey();
    emit error(tr("Login is required"));
    qDebug() << "Device reset";
}

// --- REST ---------------------------------------------------------------------------

QUrl DeviceProvisioner::restUrlFor(const QString& suffix) const
{
    QUrl url = m_restUrl;
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + suffix);
    return url;
}

QByteArray DeviceProvisioner::csrBoundary()
{
    return QByteArrayLiteral("9JDS5X15AV649ZV579P");
}

QByteArray DeviceProvisioner::csrRequestBody(const QByteArray& csr, const QString& userName)
{
    const QByteArray boundary = csrBoundary();
    QByteArray body;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"csr\"\r\n\r\n";
    body += csr + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"user\"\r\n\r\n";
    body += userName.toUtf8() + "\r\n";
    body += "--" + boundary + "--\r\n";
    return body;
}

bool DeviceProvisioner::postRequest(const QUrl& url, const QByteArray& authorization, const QByteArray& body,
                                    const QByteArray& contentType)
{
    QNetworkRequest request(url);
    request.setRawHeader("authorization", authorization);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      contentType.isEmpty() ? QByteArrayLiteral("application/x-www-form-urlencoded") : contentType);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!m_restCaCertificates.isEmpty())
        tls.addCaCertificates(m_restCaCertificates);
    request.setSslConfiguration(tls);
    request.setTransferTimeout(m_restTimeout);

    m_requestOk = false;
    QNetworkReply* reply = m_network.post(request, body);
    // A cloud that never answers fails the request instead of holding the caller forever.
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit.start(m_restTimeout);
    m_requestLoop.exec();
    return m_requestOk;
}

void DeviceProvisioner::requestFinished(QNetworkReply* reply)
{
    m_requestOk = false;
    if (reply->error() == QNetworkReply::NoError) {
        const auto keepBody = [reply](const QString& path) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(reply->readAll());
        };
        if (reply->hasRawHeader("cafile")) {
            qDebug() << "CA received";
            keepBody(m_files.caFile);
            m_requestOk = true;
        } else if (reply->hasRawHeader("certfile")) {
            qDebug() << "Certificate received";
            keepBody(m_files.certFile);
            m_requestOk = true;
        } else if (reply->hasRawHeader("authentication-success")) {
            qDebug() << "Authorization succeeded";
            m_requestOk = true;
        } else if (reply->hasRawHeader("accountcreated-success")) {
            qDebug() << "Account created";
            m_requestOk = true;
        }
    } else {
        const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
        qDebug() << "REST error:" << (name ? name : "") << reply->errorString();
        qDebug() << "Response code:" << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    m_requestLoop.quit();
    reply->deleteLater();
}

void DeviceProvisioner::onSslErrors(QNetworkReply* reply, QList<QSslError> errors)
{
    for (const QSslError& error : qAsConst(errors))
        qWarning() << "SSL notice:" << error.errorString();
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

bool DeviceProvisioner::fetchCA()
{
    return postRequest(restUrlFor(QStringLiteral("/getca")), "device:" + m_deviceId.toUtf8(), QByteArray());
}

bool DeviceProvisioner::fetchCert(const QByteArray& csr)
{
    return postRequest(restUrlFor(QStringLiteral("/signcsr")), "device:" + m_deviceId.toUtf8(),
                       csrRequestBody(csr, m_userName), "multipart/form-data; boundary=" + csrBoundary());
}

void DeviceProvisioner::removeDeviceKey()
{
    QUrl url = restUrlFor(QStringLiteral("/removekey"));
    url.setHost(CloudEndpoint::cloudHost());
    postRequest(url, "device:" + m_deviceId.toUtf8(), QByteArray());
}

bool DeviceProvisioner::genPrivateKey()
{
    return m_keyGenerator->genPrivateKeyToFile(2048, m_files.keyFile, m_deviceKey.toLocal8Bit().constData());
}

QByteArray DeviceProvisioner::genCertificateSignRequest(const QString& commonName)
{
    bool ok = false;
    const QByteArray csr = m_keyGenerator->genCSRToBytes(ok, m_files.keyFile, m_deviceKey.toLocal8Bit().constData(),
                                                         commonName);
    return ok ? csr : QByteArray();
}

// --- provisioning ---------------------------------------------------------------------

bool DeviceProvisioner::signIn(const QString& userName, const QString& password)
{
    // Signed in already with these credentials, and the identity is complete.
    if (!m_deviceKey.isEmpty() && !m_deviceId.isEmpty() && m_deviceKey == deviceKeyFor(m_deviceId, userName, password)
        && QFile::exists(m_files.keyFile) && QFile::exists(m_files.certFile))
        return true;

    emit provisioningStarted();
    qDebug() << "Checking auth for" << userName;
    QUrl url = m_restUrl;
    url.setPath(QStringLiteral("/rest/checkauth"));
    const QByteArray credentials = (userName + QLatin1Char(':') + password).toUtf8().toBase64();
    const bool ok = postRequest(url, "basic:" + credentials, QByteArray());
    if (ok) {
        if (requestNewCert(userName, password)) {
            qDebug() << "Auth OK, connecting";
            emit provisioned();
        } else {
            qDebug() << "Cert request error";
            emit error(tr("Certificate request error"));
        }
    } else {
        m_deviceId = m_savedDeviceId;
        qDebug() << "Auth error";
        emit error(tr("Authorization error"));
    }
    return ok;
}

bool DeviceProvisioner::requestNewCert(const QString& userName, const QString& password)
{
    m_userName = userName;
    qDebug() << "Generating device key...";
    createDeviceId(userName, password);
    return requestNewCert(m_userName);
}

bool DeviceProvisioner::requestNewCert(QString userName)
{
    emit provisioningStarted();
    if (userName.isEmpty()) {
        qDebug() << "Generating device id...";
        createDeviceId();
        m_userName = m_deviceId;
    } else {
        m_userName = userName;
    }

    // A key sealed under an earlier device key can never be opened again; it
    // and the certificate made for it are replaced now rather than failing at
    // the next connection.
    QFile existingKey(m_files.keyFile);
    if (existingKey.open(QIODevice::ReadOnly)) {
        const QByteArray pem = existingKey.readAll();
        existingKey.close();
        if (SslHelper::needsLegacyCipher(pem))
            SslHelper::enableLegacyCiphers();
        if (QSslKey(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, m_deviceKey.toLatin1()).isNull()) {
            qDebug() << "Private key does not open with the new device key; making a new one";
            removeUserKey();
        }
    }

    if (!QFile(m_files.keyFile).open(QIODevice::ReadOnly)) {
        emit status(tr("Generating private key..."));
        qDebug() << "Generating private key...";
        genPrivateKey();
    }
    if (!QFile(m_files.caFile).open(QIODevice::ReadOnly)) {
        qDebug() << "Requesting server CA...";
        emit status(tr("Requesting server CA..."));
        if (!fetchCA()) {
            emit error(tr("Can't get server CA"));
            return false;
        }
    }
    if (!QFile(m_files.certFile).open(QIODevice::ReadOnly)) {
        qDebug() << "Requesting certificate...";
        const QByteArray csr = genCertificateSignRequest(m_userName);
        if (csr.isEmpty()) {
            qDebug() << "Can't generate CSR";
            emit error(tr("Can't generate certificate sign request"));
            return false;
        }
        emit status(tr("Requesting certificate..."));
        if (!fetchCert(csr)) {
            emit error(tr("Certificate request error"));
            return false;
        }
    }
    emit accountCreated(CloudEndpoint::cloudHost(), m_userName);
    return true;
}

bool DeviceProvisioner::createAccount(const QString& server, const QString& userName, const QString& password,
                                      const QByteArray& postData)
{
    emit provisioningStarted();
    QUrl url = restUrlFor(QStringLiteral("/adduser"));
    url.setHost(server);
    if (!postRequest(url, "device:" + m_deviceId.toUtf8(), postData))
        return false;
    CloudEndpoint::setCloudHost(server);
    m_restUrl.setHost(server);
    if (requestNewCert(userName, password))
        emit provisioned();
    return m_requestOk;
}
