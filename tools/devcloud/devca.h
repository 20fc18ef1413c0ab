#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

/**
 * The reference cloud's certificate authority (EC P-256 keys, SHA-256
 * signatures). On first start it makes a key
 * and a self-signed certificate in its data folder ("ca.key", "ca.crt", the
 * key readable by the owner only); later starts load them. It issues the
 * link and REST server certificate (kept in memory) and signs the devices'
 * certificate requests.
 */
class DevCa
{
public:
    DevCa() = default;
    ~DevCa();
    DevCa(const DevCa&) = delete;
    DevCa& operator=(const DevCa&) = delete;

    /** Loads the CA from @p dataDir or creates it there. False with @p error set on failure. */
    bool open(const QString& dataDir, QString* error);

    QSslCertificate certificate() const { return m_certificate; }
    QByteArray certificatePem() const { return m_certificatePem; }

    /** A server certificate and key for @p hostNames (DNS names or IP addresses). */
    bool issueServer(const QStringList& hostNames, QSslCertificate* certificate, QSslKey* key) const;

    /**
     * Signs the PEM certificate request @p csrPem as a client certificate
     * valid for @p days days, keeping the request's subject common name.
     * Empty when the request is malformed or its signature does not verify.
     * @p commonName receives the name signed.
     */
    QByteArray signRequest(const QByteArray& csrPem, int days, QString* commonName) const;

    /** Whether this CA signed @p certificate and it is valid now. */
    bool issued(const QSslCertificate& certificate) const;

private:
    EVP_PKEY* m_key = nullptr;
    X509* m_x509 = nullptr;
    QSslCertificate m_certificate;
    QByteArray m_certificatePem;
};
