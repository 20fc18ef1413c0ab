#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QString>
#include <QStringList>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace TestSupport {

/** A certificate with its private key, as Qt objects and as PEM text. */
struct TlsIdentity
{
    QSslCertificate certificate;
    QSslKey key;
    /** The certificate in PEM form. */
    QByteArray certificatePem;
    /** The private key as unencrypted PKCS#8 PEM ("BEGIN PRIVATE KEY"). */
    QByteArray keyPem;

    bool isNull() const { return certificate.isNull() || key.isNull(); }
};

/** Key algorithm of generated keys. EC keys are generated in well under a millisecond; RSA keys take longer. */
enum class TestKeyType { EcP256, Rsa2048 };

/** What a certificate issued by TestCertificateAuthority::issue() contains. */
struct CertificateRequest
{
    /** Subject common name; when empty, the first host name (or "Tarnwick test client"). */
    QString commonName;
    /** subjectAltName entries: IP addresses become IP entries, everything else DNS entries. */
    QStringList hostNames;
    /** Extended key usage serverAuth. */
    bool server = false;
    /** Extended key usage clientAuth. */
    bool client = false;
    /** Start and end of validity in days relative to now (negative: in the past). */
    int validFromDays = -1;
    int validToDays = 365;
    TestKeyType keyType = TestKeyType::EcP256;
};

/**
 * A throwaway certificate authority made at test time with OpenSSL's EVP API.
 * It issues server and client certificates signed with SHA-256. Make a second
 * authority to produce "wrong CA" cases; issue a server certificate for
 * another host name to produce "wrong host" cases.
 *
 * Typical use:
 * @code
 *   TestSupport::TestCertificateAuthority ca;
 *   TestSupport::TlsIdentity server = ca.issueServer();            // localhost, 127.0.0.1, ::1
 *   TestSupport::TlsIdentity device = ca.issueClient("device-1");
 *   QSslConfiguration client = TestSupport::clientConfiguration({ca.certificate()}, device);
 * @endcode
 */
class TestCertificateAuthority
{
public:
    explicit TestCertificateAuthority(const QString& commonName = QStringLiteral("Tarnwick Test CA"),
                                      TestKeyType keyType = TestKeyType::EcP256);
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    /** Whether key and certificate were made; false only when OpenSSL failed. */
    bool isValid() const { return !m_identity.isNull(); }
    /** The self-signed CA certificate. */
    QSslCertificate certificate() const { return m_identity.certificate; }
    /** CA certificate and key. */
    TlsIdentity identity() const { return m_identity; }

    /**
     * A server certificate (serverAuth) whose subjectAltName lists @p hostNames
     * and whose common name is the first of them.
     */
    TlsIdentity issueServer(const QStringList& hostNames = {QStringLiteral("localhost"), QStringLiteral("127.0.0.1"),
                                                            QStringLiteral("::1")}) const;
    /** A client certificate (clientAuth) with @p commonName as subject. */
    TlsIdentity issueClient(const QString& commonName = QStringLiteral("Tarnwick test client")) const;
    /** Any certificate; see CertificateRequest. A null identity when OpenSSL fails. */
    TlsIdentity issue(const CertificateRequest& request) const;

private:
    EVP_PKEY* m_key = nullptr;
    X509* m_certificate = nullptr;
    TlsIdentity m_identity;
};

/**
 * A TLS server configuration presenting @p identity. With client CAs given,
 * client certificates are verified against them; @p mode says whether a
 * client certificate is required (VerifyPeer), asked for (QueryPeer) or not
 * asked for (VerifyNone).
 */
QSslConfiguration serverConfiguration(const TlsIdentity& identity, const QList<QSslCertificate>& clientCas = {},
                                      QSslSocket::PeerVerifyMode mode = QSslSocket::QueryPeer);

/**
 * A TLS client configuration that trusts only @p caCertificates, verifies the
 * peer and presents @p identity when it is not null.
 */
QSslConfiguration clientConfiguration(const QList<QSslCertificate>& caCertificates,
                                      const TlsIdentity& identity = TlsIdentity());

} // namespace TestSupport
