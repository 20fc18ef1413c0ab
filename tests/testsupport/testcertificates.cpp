/*
 * Builds throwaway certificates with OpenSSL for TLS tests: a self-signed CA with an RSA 2048 or
 * EC P-256 key that issues leaf certificates for servers, clients or both, and Qt SSL
 * configurations that use them. makeCertificate fills the fields every certificate shares; the
 * caller adds the CA or leaf extensions and signs, and toIdentity turns the result into PEM text
 * and Qt objects. The CA keeps its OpenSSL key and certificate for its whole life, since every
 * issued certificate is signed with that key and names that certificate as issuer.
 */
#include "testcertificates.h"

#include <QHostAddress>
#include <QRandomGenerator>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace TestSupport {

namespace {

// Deleters that let unique_ptr free OpenSSL objects on every early return.
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree
{
    void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

EVP_PKEY* generateKey(TestKeyType type)
{
    if (type == TestKeyType::Rsa2048)
        return EVP_RSA_gen(2048);
    return EVP_EC_gen("P-256");
}

// BIO_get_mem_data points into the BIO's buffer; the QByteArray copies it before the BIO is freed.
QByteArray bioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

QByteArray certificatePem(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return QByteArray();
    return bioText(bio.get());
}

QByteArray keyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return QByteArray();
    return bioText(bio.get());
}

// The context gives OpenSSL the issuer and the subject, which "hash" (the subject key identifier,
// made from the subject's public key) and "keyid:always" (the issuer's key identifier) read.
// X509_add_ext stores a copy, so the extension built here is freed either way.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

bool addName(X509_NAME* name, const char* field, const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(utf8.constData()), utf8.size(), -1, 0)
        == 1;
}

QString subjectAltNames(const QStringList& hostNames)
{
    QStringList entries;
    for (const QString& host : hostNames) {
        if (QHostAddress(host).isNull())
            entries << QStringLiteral("DNS:") + host;
        else
            entries << QStringLiteral("IP:") + host;
    }
    return entries.join(QLatin1Char(','));
}

// Makes an unsigned certificate for @p key, issued by @p issuer (itself when null).
CertPtr makeCertificate(EVP_PKEY* key, const QString& commonName, X509* issuer, int validFromDays, int validToDays)
{
    CertPtr certificate(X509_new());
    // A version value of 2 means an X.509 v3 certificate, which extensions need.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1)
        return nullptr;
    // Shifting 64 random bits right by 2 leaves at most 2^62 - 1; adding 1 gives a serial from 1
    // to 2^62, positive and never zero.
    const qint64 serial = qint64(QRandomGenerator::global()->generate64() >> 2) + 1;
    if (ASN1_INTEGER_set_int64(X509_get_serialNumber(certificate.get()), serial) != 1)
        return nullptr;
    // Both times are now plus the day offsets; -1 puts the start one day in the past.
    if (!X509_time_adj_ex(X509_getm_notBefore(certificate.get()), validFromDays, 0, nullptr)
        || !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), validToDays, 0, nullptr))
        return nullptr;
    if (X509_set_pubkey(certificate.get(), key) != 1)
        return nullptr;
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    if (!addName(subject, "O", QStringLiteral("Tarnwick tests")) || !addName(subject, "CN", commonName))
        return nullptr;
    X509* signer = issuer ? issuer : certificate.get();
    if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) != 1)
        return nullptr;
    // The public key is set above because the subject key identifier is a hash of it.
    if (!addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash"))
        return nullptr;
    return certificate;
}

bool sign(X509* certificate, EVP_PKEY* key)
{
    return X509_sign(certificate, key, EVP_sha256()) > 0;
}

TlsIdentity toIdentity(X509* certificate, EVP_PKEY* key)
{
    TlsIdentity identity;
    identity.certificatePem = certificatePem(certificate);
    identity.keyPem = keyPem(key);
    identity.certificate = QSslCertificate(identity.certificatePem, QSsl::Pem);
    // Only RSA and EC keys are made here, so any key that is not RSA is EC.
    const QSsl::KeyAlgorithm algorithm = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? QSsl::Rsa : QSsl::Ec;
    identity.key = QSslKey(identity.keyPem, algorithm, QSsl::Pem, QSsl::PrivateKey);
    return identity;
}

} // namespace

TestCertificateAuthority::TestCertificateAuthority(const QString& commonName, TestKeyType keyType)
{
    KeyPtr key(generateKey(keyType));
    if (!key)
        return;
    // Self-signed (null issuer), valid from a day ago for 3650 days.
    CertPtr certificate = makeCertificate(key.get(), commonName, nullptr, -1, 3650);
    if (!certificate)
        return;
    if (!addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE")
        || !addExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || !sign(certificate.get(), key.get()))
        return;
    m_identity = toIdentity(certificate.get(), key.get());
    // Ownership moves to the raw members that the destructor frees; any earlier return leaves them
    // untouched, and the smart pointers free the partly built objects.
    m_key = key.release();
    m_certificate = certificate.release();
}

TestCertificateAuthority::~TestCertificateAuthority()
{
    X509_free(m_certificate);
    EVP_PKEY_free(m_key);
}

TlsIdentity TestCertificateAuthority::issueServer(const QStringList& hostNames) const
{
    CertificateRequest request;
    request.hostNames = hostNames;
    request.server = true;
    return issue(request);
}

TlsIdentity TestCertificateAuthority::issueClient(const QString& commonName) const
{
    CertificateRequest request;
    request.commonName = commonName;
    request.client = true;
    return issue(request);
}

TlsIdentity TestCertificateAuthority::issue(const CertificateRequest& request) const
{
    if (!isValid())
        return TlsIdentity();
    KeyPtr key(generateKey(request.keyType));
    if (!key)
        return TlsIdentity();
    QString commonName = request.commonName;
    // For example, issueServer({"localhost"}) gives the common name "localhost", and a request
    // with neither a name nor hosts gets "Tarnwick test client".
    if (commonName.isEmpty())
        commonName = request.hostNames.isEmpty() ? QStringLiteral("Tarnwick test client") : request.hostNames.first();
    CertPtr certificate = makeCertificate(key.get(), commonName, m_certificate, request.validFromDays,
                                          request.validToDays);
    if (!certificate)
        return TlsIdentity();
    QStringList usages;
    if (request.server)
        usages << QStringLiteral("serverAuth");
    if (request.client)
        usages << QStringLiteral("clientAuth");
    bool ok = addExtension(certificate.get(), m_certificate, NID_basic_constraints, "critical,CA:FALSE")
           && addExtension(certificate.get(), m_certificate, NID_key_usage, "critical,digitalSignature,keyEncipherment")
           && addExtension(certificate.get(), m_certificate, NID_authority_key_identifier, "keyid:always");
    // Extended key usage is added only when server or client use was asked for; asking for both
    // gives "serverAuth,clientAuth".
    if (ok && !usages.isEmpty())
        ok = addExtension(certificate.get(), m_certificate, NID_ext_key_usage,
                          usages.join(QLatin1Char(',')).toLatin1().constData());
    if (ok && !request.hostNames.isEmpty())
        ok = addExtension(certificate.get(), m_certificate, NID_subject_alt_name,
                          subjectAltNames(request.hostNames).toUtf8().constData());
    // Signed with the CA's key, while the identity carries the new leaf key.
    if (!ok || !sign(certificate.get(), m_key))
        return TlsIdentity();
    return toIdentity(certificate.get(), key.get());
}

QSslConfiguration serverConfiguration(const TlsIdentity& identity, const QList<QSslCertificate>& clientCas,
                                      QSslSocket::PeerVerifyMode mode)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(identity.certificate);
    configuration.setPrivateKey(identity.key);
    // These CAs check client certificates when the verify mode asks for one.
    configuration.setCaCertificates(clientCas);
    configuration.setPeerVerifyMode(mode);
    return configuration;
}

QSslConfiguration clientConfiguration(const QList<QSslCertificate>& caCertificates, const TlsIdentity& identity)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(caCertificates);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // A client certificate is presented only when the identity is not null.
    if (!identity.isNull()) {
        configuration.setLocalCertificate(identity.certificate);
        configuration.setPrivateKey(identity.key);
    }
    return configuration;
}

} // namespace TestSupport
