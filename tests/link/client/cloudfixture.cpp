#include "cloudfixture.h"

#include "sslhelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>

namespace CloudFixture {

int unixMode(const QString& path)
{
    struct stat status
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::unique_ptr<QSettings> makeSettings(const QTemporaryDir& dir, const QString& profile, const QVariantMap& values)
{
    auto settings = std::make_unique<QSettings>(dir.filePath(QStringLiteral("tarnwick.conf")), QSettings::IniFormat);
    settings->setValue(QStringLiteral("Network/host"), QStringLiteral("localhost"));
    settings->setValue(QStringLiteral("Network/restUrl"), QStringLiteral("https://localhost/rest"));
    settings->setValue(QStringLiteral("FileNode/ProfilePath"), profile);
    for (auto it = values.begin(); it != values.end(); ++it)
        settings->setValue(it.key(), it.value());
    settings->sync();
    return settings;
}

DeviceIdentity::DeviceIdentity(const QString& caDir, const QString& commonName)
{
    QString error;
    if (!m_ca.open(caDir, &error))
        return;
    SslHelper helper;
    if (!helper.genPrivateKeyToBytes(2048, DeviceId, m_keyPem))
        return;
    const QString keyPath = QDir(caDir).filePath(QStringLiteral("device.key.pem"));
    if (!writeFile(keyPath, m_keyPem))
        return;
    bool ok = false;
    const QByteArray csr = helper.genCSRToBytes(ok, keyPath, DeviceId, commonName);
    QString signedName;
    if (ok)
        m_certPem = m_ca.signRequest(csr, 30, &signedName);
}

bool DeviceIdentity::install(const QString& profile) const
{
    return writeFile(QDir(profile).filePath(QStringLiteral("device.id")), QByteArray(DeviceId) + '\n')
        && writeFile(QDir(profile).filePath(QStringLiteral("ssl/rootCA.crt")), m_ca.certificatePem())
        && writeFile(QDir(profile).filePath(QStringLiteral("ssl/user.crt")), m_certPem)
        && writeFile(QDir(profile).filePath(QStringLiteral("ssl/user.key")), m_keyPem);
}

TestSupport::TlsIdentity DeviceIdentity::serverIdentity(const QStringList& hostNames) const
{
    QSslCertificate certificate;
    QSslKey key;
    if (!m_ca.issueServer(hostNames, &certificate, &key))
        return TestSupport::TlsIdentity();
    return identityOf(certificate, key);
}

TestSupport::TlsIdentity identityOf(const QSslCertificate& certificate, const QSslKey& key)
{
    TestSupport::TlsIdentity identity;
    identity.certificate = certificate;
    identity.key = key;
    identity.certificatePem = certificate.toPem();
    identity.keyPem = key.toPem();
    return identity;
}

} // namespace CloudFixture
