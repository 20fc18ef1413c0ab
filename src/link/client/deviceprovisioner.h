#pragma once

#include <QEventLoop>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QUrl>

class QNetworkReply;
class SslHelper;

/**
 * The device's identity and how it is obtained from the cloud.
 *
 * The identity is a handful of files in the profile folder: "device.id"
 * (the device id), "device.key" (the device key, Base64 of
 * "id:user:password"; without the file the device id is the key), the RSA
 * key sealed under the device key, the cloud's CA and the certificate the
 * cloud signed for the key. Secret files are written 0600.
 *
 * A sign-in goes through the cloud's REST interface over HTTPS: the
 * credentials are checked (/checkauth), a new device id and key are made, a
 * key is generated when none opens under the device key, the CA (/getca)
 * and the certificate (/signcsr) are fetched where missing. REST is verified
 * against the system's CAs plus the extra CAs given, unless TLS errors are
 * to be treated as warnings.
 *
 * Progress and failures are reported through status() and error(); the
 * link client forwards them as its own. accountCreated() is emitted when
 * the identity is complete, provisioned() right after a sign-in that ends
 * with it, so that the link can connect.
 *
 * Lives in the main thread.
 */
class DeviceProvisioner : public QObject
{
    Q_OBJECT

public:
    /** The identity files: the profile folder and the CA, certificate and key files. */
    struct Files
    {
        QString profilePath;
        QString caFile;
        QString certFile;
        QString keyFile;
    };

    /** Loads the device id and key from @p files' profile folder. */
    DeviceProvisioner(const Files& files, const QUrl& restUrl, QObject* parent = nullptr);
    ~DeviceProvisioner() override;

    /** Extra CAs trusted for the REST interface only (a private cloud's own CA). */
    void setRestCaCertificates(const QList<QSslCertificate>& certificates) { m_restCaCertificates = certificates; }
    /** Accept a REST peer that fails verification, with a warning (Network/TreatSslErrorsAsWarnings). */
    void setTreatSslErrorsAsWarnings(bool on) { m_treatSslErrorsAsWarnings = on; }
    /** Bound of one REST request (30000 ms); a request that takes longer fails. */
    void setRestTimeout(int msec) { m_restTimeout = msec; }

    QString deviceId() const { return m_deviceId; }
    /** The pass phrase of the RSA key. */
    QString deviceKey() const { return m_deviceKey; }
    QString userName() const { return m_userName; }
    void setUserName(const QString& userName) { m_userName = userName; }
    QString profilePath() const { return m_files.profilePath; }
    QString caFile() const { return m_files.caFile; }
    QString certFile() const { return m_files.certFile; }
    QString keyFile() const { return m_files.keyFile; }
    QUrl restUrl() const { return m_restUrl; }

    /** The device key of @p deviceId and the credentials: Base64 of "id:user:password". */
    static QString deviceKeyFor(const QString& deviceId, const QString& userName, const QString& password);
    /** The multipart body of a certificate signing request, byte for byte. */
    static QByteArray csrRequestBody(const QByteArray& csr, const QString& userName);
    /** The fixed boundary of that body. */
    static QByteArray csrBoundary();

    /**
     * Signs in with the credentials and completes the identity; true when
     * the cloud accepted the credentials (even if the certificate could not
     * be obtained). Nothing is asked when the identity of these credentials
     * is complete already.
     */
    bool signIn(const QString& userName, const QString& password);
    /** Creates an account on @p server with @p postData, then signs in there; the last request's outcome. */
    bool createAccount(const QString& server, const QString& userName, const QString& password,
                       const QByteArray& postData);
    /** Remembers the device id and forgets it for the next sign-in. */
    void clearDeviceId();
    /** Forgets device id and key in memory; the files stay. */
    void forgetIdentity();
    /** True when @p key is the device id. */
    bool isDeviceId(const QString& key) const;
    /** Removes the certificate and the key. */
    void removeUserKey();
    /** Asks the cloud to forget the device key, then removes every identity file. */
    void resetDeviceId();

signals:
    /** A sign-in or an account creation starts talking to the cloud. */
    void provisioningStarted();
    /** A provisioning step starts. */
    void status(QString statusString);
    /** Provisioning failed in a way the user must act on. */
    void error(QString errorString);
    /** The identity is complete: key, CA and certificate are in place. */
    void accountCreated(QString commonName, QString givenName);
    /** A sign-in or account creation completed the identity; the link may connect. */
    void provisioned();
    /** REST TLS errors not treated as warnings; a receiver in this thread sets @p ignore to accept them. */
    void sslError(QList<QSslError> errorList, bool& ignore);
    /** REST TLS errors accepted because of Network/TreatSslErrorsAsWarnings. */
    void sslWarning(QList<QSslError> errorList);

private slots:
    void requestFinished(QNetworkReply* reply);
    void onSslErrors(QNetworkReply* reply, QList<QSslError> errors);

private:
    void loadDeviceId();
    void createDeviceId();
    void createDeviceId(const QString& userName, const QString& password);
    void saveDeviceId();
    bool requestNewCert(QString userName);
    bool requestNewCert(const QString& userName, const QString& password);
    bool genPrivateKey();
    QByteArray genCertificateSignRequest(const QString& commonName);
    bool fetchCA();
    bool fetchCert(const QByteArray& csr);
    void removeDeviceKey();
    static QString randomKey(int count);
    static bool writeSecretFile(const QString& path, const QByteArray& content);

    bool postRequest(const QUrl& url, const QByteArray& authorization, const QByteArray& body,
                     const QByteArray& contentType = QByteArray());
    QUrl restUrlFor(const QString& suffix) const;

    Files m_files;
    QUrl m_restUrl;
    QString m_deviceId;
    QString m_savedDeviceId;
    QString m_deviceKey;
    QString m_userName;
    QList<QSslCertificate> m_restCaCertificates;
    bool m_treatSslErrorsAsWarnings = false;
    int m_restTimeout = 30000;
    QNetworkAccessManager m_network;
    SslHelper* m_keyGenerator = nullptr;
    bool m_requestOk = false;
    QEventLoop m_requestLoop;
};
