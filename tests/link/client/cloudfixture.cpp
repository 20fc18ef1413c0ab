/*
 * Test helpers for the link client: small file utilities, an INI configuration builder, a device
 * identity issued by a local CA and copied into a profile folder, and a loopback HTTPS server that
 * records REST requests and answers them the way the cloud does. DeviceIdentity is built first.
 * RecordingRest keeps a pointer to that identity's CA, so the identity must outlive the server.
 * Each request the server gets is recorded, then passed to the optional hook, then answered
 * according to the switches the test has set on the public fields.
 */
#include "cloudfixture.h"

#include "sslhelper.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>

namespace CloudFixture {

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. For example, a regular file with st_mode 0100644 gives 0644. A failed stat gives -1.
int unixMode(const QString& path)
{
    // Zero-initialised, so no field is read uninitialised when stat fails.
    struct stat status
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    // The mkpath result is not checked. A folder that could not be made shows up as the open below
    // failing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Truncate makes shorter content fully replace a longer old file. A short write counts as
    // failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, which looks the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QMap<QString, QByteArray> snapshot(const QString& root)
{
    QMap<QString, QByteArray> entries;
    // Hidden and System make dotfiles and special entries count too. NoDotAndDotDot leaves out "."
    // and "..". Subdirectories makes the walk recursive.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Keys are relative to root and QMap keeps them sorted, so two snapshots of equal trees
        // compare equal whatever order the iterator used.
        entries.insert(QDir(root).relativeFilePath(path), it.fileInfo().isDir() ? QByteArray("<dir>") : readFile(path));
    }
    return entries;
}

std::unique_ptr<QSettings> makeSettings(const QTemporaryDir& dir, const QString& profile, const QVariantMap& values)
{
    // Every call uses the same "tarnwick.conf" in dir. Keys from an earlier call on the same
    // folder stay unless they are written again.
    auto settings = std::make_unique<QSettings>(dir.filePath(QStringLiteral("tarnwick.conf")), QSettings::IniFormat);
    settings->setValue(QStringLiteral("Network/host"), QStringLiteral("localhost"));
    settings->setValue(QStringLiteral("Network/restUrl"), QStringLiteral("https://localhost/rest"));
    settings->setValue(QStringLiteral("FileNode/ProfilePath"), profile);
    // Written after the defaults, so values can override Network/host, Network/restUrl or the
    // profile path.
    for (auto it = values.begin(); it != values.end(); ++it)
        settings->setValue(it.key(), it.value());
    // Flushed so that a separate reader of the file, such as another process, sees every key.
    settings->sync();
    return settings;
}

// Each step returns early on failure and leaves m_certPem empty, which is what isValid() reports.
DeviceIdentity::DeviceIdentity(const QString& caDir, const QString& commonName)
{
    QString error;
    if (!m_ca.open(caDir, &error))
        return;
    SslHelper helper;
    if (!helper.genPrivateKeyToBytes(2048, DeviceId, m_keyPem))
        return;
    // The CSR below is generated from a key file path, so the key has to be on disk first.
    const QString keyPath = QDir(caDir).filePath(QStringLiteral("device.key.pem"));
    if (!writeFile(keyPath, m_keyPem))
        return;
    bool ok = false;
    const QByteArray csr = helper.genCSRToBytes(ok, keyPath, DeviceId, commonName);
    QString signedName;
    // m_certPem is set only when the CSR was made.
    if (ok)
        m_certPem = m_ca.signRequest(csr, 30, &signedName);
}

bool DeviceIdentity::install(const QString& profile) const
{
    // Short-circuits at the first failed write. Files written before it stay in the profile.
    return writeFile(QDir(profile).filePath(QStringLiteral("device.id")), QByteArray(DeviceId) + '\n')
        && writeFile(QDir(profile).filePath(QStringLiteral("ssl/rootCA.crt")), m_ca.certificatePem())
        && writeFile(QDir(profile).filePath(QStringLiteral("ssl/user.crt")), m_certPem)
        && writeFile(QDir(profile).filePath(QStringLiteral("ssl/user.key")), m_keyPem);
}

TestSupport::TlsIdentity DeviceIdentity::serverIdentity(const QStringList& hostNames) const
{
    QSslCertificate certificate;
    QSslKey key;
    // An issuing failure gives a default TlsIdentity; callers check isNull().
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

// The handler captures this, and m_ca points into identity's CA, so both the fixture and the
// identity must stay alive while the server can still answer.
RecordingRest::RecordingRest(const DeviceIdentity& identity)
    : m_server([this](const HttpRequest& request, HttpResponder* out) { answer(request, out); })
    , m_ca(&identity.ca())
{
    const TestSupport::TlsIdentity tls = identity.serverIdentity();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(tls.certificate);
    configuration.setPrivateKey(tls.key);
    // VerifyNone: the REST server neither asks for nor checks a client certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setTls(configuration);
    // Port 0 lets the system pick a free port; port() reads it back. The result of listen is not
    // checked here; isListening() reports it.
    m_server.listen(QHostAddress::LocalHost, 0);
}

void RecordingRest::answer(const HttpRequest& request, HttpResponder* out)
{
    // The request is recorded and the hook is run before any of the switches below, so refused and
    // spoiled requests are recorded as well.
    const Seen entry{request.path, request.headers.value("authorization"), request.headers.value("content-type"),
                     request.body};
    seen << entry;
    if (onRequest)
        onRequest(entry);
    if (!withMarkers) {
        out->send(200, "{}");
        return;
    }
    if (refused.contains(request.path)) {
        out->send(403, "{}");
        return;
    }
    // value() gives an empty array for a missing path, so the branches below check contains()
    // separately to tell "no override" from "override with an empty body".
    const QByteArray body = bodies.value(request.path);
    if (request.path == QLatin1String("/rest/checkauth")) {
        // The credentials check ignores bodies: it always reports success.
        out->send(200, "{}", "application/json", {{"authentication-success", "true"}});
    } else if (request.path == QLatin1String("/rest/getca")) {
        out->send(200, bodies.contains(request.path) ? body : m_ca->certificatePem(), "application/x-pem-file",
                  {{"cafile", "rootCA.crt"}});
    } else if (request.path == QLatin1String("/rest/signcsr")) {
        QByteArray certificate = body;
        if (!bodies.contains(request.path)) {
            // Cuts the PEM request out of the body, which may carry other text around it.
            const int start = request.body.indexOf("-----BEGIN CERTIFICATE REQUEST-----");
            const int end = request.body.indexOf("-----END CERTIFICATE REQUEST-----");
            QString name;
            // 33 is the length of "-----END CERTIFICATE REQUEST-----", so the cut runs through the
            // end marker. With start 10 and end 900, mid takes 923 bytes, ending at byte 932.
            certificate = m_ca->signRequest(request.body.mid(start, end - start + 33), 30, &name);
        }
        out->send(200, certificate, "application/x-pem-file", {{"certfile", "user.crt"}});
    } else {
        // Any other path gets 404.
        out->send(404, "{}");
    }
}

} // namespace CloudFixture
