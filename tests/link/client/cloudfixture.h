#pragma once

#include "devca.h"
#include "httpserver.h"
#include "testcertificates.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <functional>
#include <memory>

class QSettings;

namespace CloudFixture {

/** Unix permission bits of @p path (-1 when it does not exist). */
int unixMode(const QString& path);

/** Writes @p bytes to @p path, creating its folder; false on failure. */
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
/** Every file and folder below @p root (relative paths) with its bytes; folders map to "<dir>". */
QMap<QString, QByteArray> snapshot(const QString& root);

/**
 * A system configuration for the link client in @p dir ("tarnwick.conf"):
 * the profile folder @p profile, cloud host localhost, and @p values on top
 * (keys such as "Network/port").
 */
std::unique_ptr<QSettings> makeSettings(const QTemporaryDir& dir, const QString& profile,
                                        const QVariantMap& values = {});

/**
 * A complete device identity made once: an RSA key encrypted under the device
 * key, the certificate a CA signed for it, and that CA. install() copies it
 * into a profile folder in the files the link client loads.
 */
class DeviceIdentity
{
public:
    static constexpr const char* DeviceId = "ABCDEFGHIJ";

    /** Makes CA, key and certificate; the CA lives in @p caDir. Check isValid(). */
    explicit DeviceIdentity(const QString& caDir, const QString& commonName = QStringLiteral("alice"));

    bool isValid() const { return !m_certPem.isEmpty(); }
    const DevCa& ca() const { return m_ca; }
    QByteArray keyPem() const { return m_keyPem; }
    QByteArray certPem() const { return m_certPem; }

    /** device.id (no device.key, so the device id is the device key) and the three certificate files. */
    bool install(const QString& profile) const;

    /** A server identity issued by this CA for @p hostNames, for loopback peers. */
    TestSupport::TlsIdentity serverIdentity(const QStringList& hostNames = {QStringLiteral("localhost"),
                                                                            QStringLiteral("127.0.0.1"),
                                                                            QStringLiteral("::1")}) const;

private:
    DevCa m_ca;
    QByteArray m_keyPem;
    QByteArray m_certPem;
};

/** A TLS identity from a certificate and key. */
TestSupport::TlsIdentity identityOf(const QSslCertificate& certificate, const QSslKey& key);

/**
 * A REST interface on loopback (HTTPS, a server certificate of the
 * identity's CA) that records what it is sent and answers as the cloud
 * does: the credentials check accepts anyone, /getca gives the CA, /signcsr
 * signs the request with it. Answers can be spoiled per path.
 */
class RecordingRest
{
public:
    struct Seen
    {
        QString path;
        QByteArray authorization;
        QByteArray contentType;
        QByteArray body;
    };

    explicit RecordingRest(const DeviceIdentity& identity);

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }

    /** Every request so far, in order. */
    QList<Seen> seen;
    /** When false every answer is a bare 200 without a marker header. */
    bool withMarkers = true;
    /** Paths ("/rest/getca") answered 403 without a marker. */
    QSet<QString> refused;
    /** Paths answered 200 with their marker but this body instead of the real one. */
    QHash<QString, QByteArray> bodies;
    /** Run before a request is answered (from the server's handler). */
    std::function<void(const Seen&)> onRequest;

private:
    void answer(const HttpRequest& request, HttpResponder* out);

    HttpServer m_server;
    const DevCa* m_ca = nullptr;
};

} // namespace CloudFixture
