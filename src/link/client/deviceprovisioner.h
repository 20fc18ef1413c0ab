#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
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
 * Each request is answered through its reply's signals; nothing waits. One
 * sign-in (or account creation) runs at a time: another one asked for
 * meanwhile is refused at once. The new identity is built in memory and
 * stored only after the cloud accepted the credentials and signed the
 * certificate: every file is written beside its old self and renamed into
 * place at the end, so a sign-in that fails at any step, or whose files
 * cannot be written, leaves the old identity as it was, on disk and here.
 *
 * Progress and failures are reported through status() and error(); the
 * link client forwards them as its own. accountCreated() is emitted when
 * the new identity is in place, provisioned() right after, so that the link
 * can connect, and finished() ends every sign-in that started.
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

    /** How a request for a sign-in was taken. */
    enum class SignInStart {
        Started,         ///< the cloud is being asked; finished() follows
        AlreadySignedIn, ///< the identity of these credentials is complete; nothing is asked
        Busy             ///< another sign-in runs; nothing changed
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
    /** The cloud host whose REST interface is asked from the next request on. */
    void setRestHost(const QString& host) { m_restUrl.setHost(host); }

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

    /** True while a sign-in or an account creation runs. */
    bool isBusy() const { return m_step != Step::Idle; }
    /** True when there is a device id, a key, a CA and a certificate to connect with. */
    bool hasIdentity() const;

    /** The device key of @p deviceId and the credentials: Base64 of "id:user:password". */
    static QString deviceKeyFor(const QString& deviceId, const QString& userName, const QString& password);
    /** The multipart body of a certificate signing request, byte for byte. */
    static QByteArray csrRequestBody(const QByteArray& csr, const QString& userName);
    /** The fixed boundary of that body. */
    static QByteArray csrBoundary();

    /**
     * Signs in with the credentials and completes a new identity for them.
     * The password is used for the device key at once and not kept.
     */
    SignInStart signIn(const QString& userName, const QString& password);
    /**
     * Creates an account on @p server with @p postData, then provisions the
     * device there. True when it started; finished() tells the outcome.
     */
    bool createAccount(const QString& server, const QString& userName, const QString& password,
                       const QByteArray& postData);
    /** Remembers the device id and forgets it for the next sign-in; ignored while a sign-in runs. */
    void clearDeviceId();
    /** Forgets device id and key in memory; the files stay. */
    void forgetIdentity();
    /** True when @p key is the device id. */
    bool isDeviceId(const QString& key) const;
    /** Removes the certificate and the key. */
    void removeUserKey();
    /**
     * Ends a running sign-in, asks the cloud to forget the device key (the
     * answer is not awaited) and removes every identity file but the CA.
     */
    void resetDeviceId();

signals:
    /** A sign-in or an account creation starts talking to the cloud. */
    void provisioningStarted();
    /** A provisioning step starts. */
    void status(QString statusString);
    /** Provisioning failed in a way the user must act on. */
    void error(QString errorString);
    /** The new identity is in place: key, CA and certificate are stored. */
    void accountCreated(QString commonName, QString givenName);
    /** A sign-in or account creation completed the identity; the link may connect. */
    void provisioned();
    /** The sign-in or account creation that started has ended; @p succeeded when its identity is in place. */
    void finished(bool succeeded);
    /** REST TLS errors not treated as warnings; a receiver in this thread sets @p ignore to accept them. */
    void sslError(QList<QSslError> errorList, bool& ignore);
    /** REST TLS errors accepted because of Network/TreatSslErrorsAsWarnings. */
    void sslWarning(QList<QSslError> errorList);

private slots:
    void requestFinished(QNetworkReply* reply);
    void onSslErrors(QNetworkReply* reply, QList<QSslError> errors);
    void requestTimedOut();

private:
    QNetworkAccessManager* network();
    SslHelper* keyGenerator();
    enum class Step { Idle, CreatingAccount, CheckingCredentials, FetchingCa, FetchingCertificate };
    enum class Marker { None, CaFile, CertFile, AuthenticationSuccess, AccountCreated };

    /** What a sign-in builds before anything on disk changes. */
    struct PendingIdentity
    {
        bool withCredentials = false; ///< a sign-in, not an account creation
        QString userName;
        QString deviceId;
        QString deviceKey;
        QByteArray keyPem;
        QByteArray caPem;
        QByteArray certPem;
        bool newKey = false;
    };

    void loadDeviceId(bool report);
    void prepareIdentity(const QString& userName, const QString& password);
    void continueWithKey();
    void requestCa();
    void requestCertificate();
    void credentialsChecked(bool ok);
    void accountAnswered(bool ok);
    void caAnswered(bool ok, const QByteArray& body);
    void certificateAnswered(bool ok, const QByteArray& body);
    void completeIdentity();
    void failCertificateStep(const QString& message);
    void endWithError(const QStringList& errors);
    bool storeIdentity();
    void cancel();
    static QString randomKey(int count);

    QNetworkReply* post(const QUrl& url, const QByteArray& authorization, const QByteArray& body,
                        const QByteArray& contentType = QByteArray());
    void send(Step step, QNetworkReply* reply);
    QUrl restUrlFor(const QString& suffix) const;
    static Marker markerOf(QNetworkReply* reply);

    Files m_files;
    QUrl m_restUrl;
    QString m_deviceId;
    QString m_savedDeviceId;
    QString m_deviceKey;
    QString m_userName;
    QList<QSslCertificate> m_restCaCertificates;
    bool m_treatSslErrorsAsWarnings = false;
    int m_restTimeout = 30000;
    QNetworkAccessManager* m_network = nullptr;
    SslHelper* m_keyGenerator = nullptr;
    Step m_step = Step::Idle;
    PendingIdentity m_pending;
    // The server an account is being created on; the cloud host once it exists.
    QString m_pendingServer;
    // The request the running step waits for; other replies (a device key
    // removal, a request of a sign-in that was cancelled) are only logged.
    QPointer<QNetworkReply> m_reply;
    QTimer m_requestLimit;
};
