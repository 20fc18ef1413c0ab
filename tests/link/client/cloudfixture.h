#pragma once

#include "devca.h"
#include "testcertificates.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

class QSettings;

namespace CloudFixture {

/** Unix permission bits of @p path (-1 when it does not exist). */
int unixMode(const QString& path);

/** Writes @p bytes to @p path, creating its folder; false on failure. */
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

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

} // namespace CloudFixture
