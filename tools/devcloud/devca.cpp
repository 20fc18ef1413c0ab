/*
 * Keeps a development certificate authority on disk and issues certificates from it with OpenSSL.
 * open either loads the PEM key and certificate from the data folder or makes an EC P-256 key with
 * a ten-year self-signed certificate and saves both. open must succeed before any other call,
 * since issueServer, signRequest and issued all use m_key and m_x509. Certificates and keys pass
 * between OpenSSL and Qt as PEM text through memory BIOs, and unique_ptr deleters free the
 * temporary OpenSSL objects on every return path.
 */
#include "devca.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// These deleters let unique_ptr release each OpenSSL type with its matching free function when a
// local goes out of scope, so early returns leak nothing.
struct BioFree
{
    void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree
{
    void operator()(X509* c) const { X509_free(c); }
};
struct ReqFree
{
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    // BIO_get_mem_data points data into the BIO's own buffer; the bytes are copied into the
    // QByteArray here, before the caller's BioPtr frees that buffer.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
}

QByteArray toPem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Any failure gives an empty array, which QSslCertificate reads as a null certificate, so
    // callers see the failure through isNull.
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return QByteArray();
    return bioBytes(bio.get());
}

QByteArray keyToPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are passed, so the key is written unencrypted; open reads it
    // back with an empty password.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return QByteArray();
    return bioBytes(bio.get());
}

bool addExtension(X509* cert, X509* issuer, int nid, const QByteArray& value)
{
    X509V3_CTX ctx;
    // The context names both issuer and subject so that value strings such as "hash" for the
    // subject key identifier can be worked out from the certificates; for the self-signed CA both
    // are the same certificate.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    if (!ext)
        return false;
    // X509_add_ext stores a copy, so the local extension is freed on both paths; -1 appends it
    // after any existing extensions.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool setName(X509_NAME* name, const QString& commonName)
{
    const QByteArray cn = commonName.toUtf8();
    // The byte length is passed explicitly, so a name with non-ASCII characters is stored as its
    // full UTF-8 encoding; -1 appends the entry at the end of the name.
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()),
                                      cn.size(), -1, 0)
        == 1;
}

// A new certificate with a random serial, valid from an hour ago for @p days days.
CertPtr newCertificate(int days)
{
    CertPtr cert(X509_new());
    if (!cert)
        return nullptr;
    // The value 2 means X.509 version 3, which is needed for the extensions added later.
    X509_set_version(cert.get(), 2);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
    // 120 random bits give a non-negative serial of at most 15 bytes, inside the 20-octet limit
    // for serials; with BN_RAND_TOP_ANY the top bit may be zero, so the serial can be shorter.
    if (!serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1
        || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return nullptr;
    // notBefore lies one hour back so that a peer whose clock runs slightly behind still accepts a
    // fresh certificate; notAfter for 825 days is 825 × 86,400 = 71,280,000 seconds ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(days) * 24 * 3600);
    return cert;
}

} // namespace

DevCa::~DevCa()
{
    X509_free(m_x509);
    EVP_PKEY_free(m_key);
}

bool DevCa::open(const QString& dataDir, QString* error)
{
    const QString keyPath = QDir(dataDir).filePath(QStringLiteral("ca.key"));
    const QString certPath = QDir(dataDir).filePath(QStringLiteral("ca.crt"));
    QFile keyFile(keyPath);
    QFile certFile(certPath);
    // Only when both files exist are they loaded; if either one is missing, a new CA is made and
    // both files are written anew.
    if (keyFile.exists() && certFile.exists()) {
        if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1 or %2").arg(keyPath, certPath);
            return false;
        }
        const QByteArray keyPem = keyFile.readAll();
        const QByteArray certPem = certFile.readAll();
        BioPtr keyBio(BIO_new_mem_buf(keyPem.constData(), keyPem.size()));
        BioPtr certBio(BIO_new_mem_buf(certPem.constData(), certPem.size()));
        // With no callback, OpenSSL uses the empty string as the passphrase instead of prompting
        // on the terminal.
        m_key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>(""));
        m_x509 = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
        // X509_check_private_key makes sure the two files belong together, so a key and a
        // certificate from different authorities are reported as damaged; whatever was read stays
        // in the members for the destructor to free.
        if (!m_key || !m_x509 || X509_check_private_key(m_x509, m_key) != 1) {
            *error = QStringLiteral("the CA in %1 is damaged").arg(dataDir);
            ERR_clear_error();
            return false;
        }
    } else {
        m_key = EVP_EC_gen("P-256");
        CertPtr cert = newCertificate(3650);
        if (!m_key || !cert) {
            *error = QStringLiteral("cannot make a CA key");
            return false;
        }
        X509_NAME* name = X509_get_subject_name(cert.get());
        // The subject name is set first and then reused as the issuer name, which makes the
        // certificate self-signed.
        setName(name, QStringLiteral("Tarnwick devcloud CA"));
        X509_set_issuer_name(cert.get(), name);
        X509_set_pubkey(cert.get(), m_key);
        // CA:TRUE and keyCertSign let this certificate sign others; the subject key identifier is
        // hashed from the public key, so X509_set_pubkey has to run before this step.
        if (!addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE")
            || !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
            || !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash")
            || X509_sign(cert.get(), m_key, EVP_sha256()) <= 0) {
            *error = QStringLiteral("cannot sign the CA certificate");
            return false;
        }
        // m_x509 takes ownership only after signing succeeds; on the earlier error returns the
        // CertPtr still frees the certificate.
        m_x509 = cert.release();
        QDir().mkpath(dataDir);
        QSaveFile key(keyPath);
        QSaveFile crt(certPath);
        const QByteArray keyPem = keyToPem(m_key);
        const QByteArray crtPem = toPem(m_x509);
        // QSaveFile writes to a temporary file and renames it on commit, and the key's permissions
        // are set to owner-only before any key bytes are written. The key is committed before the
        // certificate, so if the certificate fails, only the key is left, and the next open makes
        // a new CA because it needs both files.
        if (!key.open(QIODevice::WriteOnly) || !key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            || key.write(keyPem) != keyPem.size() || !key.commit() || !crt.open(QIODevice::WriteOnly)
            || crt.write(crtPem) != crtPem.size() || !crt.commit()) {
            *error = QStringLiteral("cannot write the CA to %1").arg(dataDir);
            return false;
        }
    }
    // Both paths finish here: Qt's copy is made from the same PEM that certificatePem() hands out,
    // and a PEM Qt cannot parse makes open return false.
    m_certificatePem = toPem(m_x509);
    m_certificate = QSslCertificate(m_certificatePem, QSsl::Pem);
    return !m_certificate.isNull();
}

bool DevCa::issueServer(const QStringList& hostNames, QSslCertificate* certificate, QSslKey* key) const
{
    // Each server certificate gets a fresh key of its own, valid for 825 days.
    KeyPtr serverKey(EVP_EC_gen("P-256"));
    CertPtr cert = newCertificate(825);
    if (!serverKey || !cert || hostNames.isEmpty())
        return false;
    setName(X509_get_subject_name(cert.get()), hostNames.first());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(m_x509));
    X509_set_pubkey(cert.get(), serverKey.get());
    QStringList alt;
    for (const QString& host : hostNames)
        alt << (QHostAddress(host).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + host;
    if (!addExtension(cert.get(), m_x509, NID_basic_constraints, "critical,CA:FALSE")
        || !addExtension(cert.get(), m_x509, NID_ext_key_usage, "serverAuth")
        || !addExtension(cert.get(), m_x509, NID_subject_alt_name, alt.join(QLatin1Char(',')).toUtf8())
        || X509_sign(cert.get(), m_key, EVP_sha256()) <= 0)
        return false;
    *certificate = QSslCertificate(toPem(cert.get()), QSsl::Pem);
    *key = QSslKey(keyToPem(serverKey.get()), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    // The outputs are assigned even when parsing fails; the return value tells whether both the
    // certificate and the key came through.
    return !certificate->isNull() && !key->isNull();
}

QByteArray DevCa::signRequest(const QByteArray& csrPem, int days, QString* commonName) const
{
    BioPtr bio(BIO_new_mem_buf(csrPem.constData(), csrPem.size()));
    std::unique_ptr<X509_REQ, ReqFree> request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!request) {
        ERR_clear_error();
        return QByteArray();
    }
    EVP_PKEY* publicKey = X509_REQ_get0_pubkey(request.get());
    // Checking the request's signature against its own public key shows that the sender holds the
    // matching private key.
    if (!publicKey || X509_REQ_verify(request.get(), publicKey) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    // Only the first common name is looked at; a request without one is refused.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0)
        return QByteArray();
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0)
        return QByteArray();
    *commonName = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    // ASN1_STRING_to_UTF8 allocates the buffer, so it is freed once the name has been copied into
    // the QString.
    OPENSSL_free(utf8);

    CertPtr cert = newCertificate(days);
    if (!cert)
        return QByteArray();
    // Only the common name is taken over: whatever else a request asks for is not granted.
    setName(X509_get_subject_name(cert.get()), *commonName);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(m_x509));
    // The get0 accessor used for publicKey does not transfer ownership, so the key stays with the
    // request, which is freed when this function returns.
    X509_set_pubkey(cert.get(), publicKey);
    // The issued certificate is a leaf for client authentication only, with no subjectAltName.
    if (!addExtension(cert.get(), m_x509, NID_basic_constraints, "critical,CA:FALSE")
        || !addExtension(cert.get(), m_x509, NID_ext_key_usage, "clientAuth")
        || X509_sign(cert.get(), m_key, EVP_sha256()) <= 0) {
        ERR_clear_error();
        return QByteArray();
    }
    return toPem(cert.get());
}

bool DevCa::issued(const QSslCertificate& certificate) const
{
    if (certificate.isNull())
        return false;
    const QByteArray pem = certificate.toPem();
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // The checks run in order: issuer name and key identifiers against this CA, the signature
    // against the CA key, and a validity window that has already begun and not yet ended.
    const bool ok = cert && X509_check_issued(m_x509, cert.get()) == X509_V_OK && X509_verify(cert.get(), m_key) == 1
                 && X509_cmp_current_time(X509_get0_notBefore(cert.get())) < 0
                 && X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
    // The error queue is cleared on every outcome so that stale errors do not show up in later
    // OpenSSL calls on this thread.
    ERR_clear_error();
    return ok;
}
