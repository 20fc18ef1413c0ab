#pragma once

#include "dataconnectionroster.h"
#include "deviceprovisioner.h"
#include "linkmessage.h"
#include "linksocket.h"

#include <QAbstractSocket>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantHash>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class ActivityJournal;
class HostResource;
class QSettings;
class QThread;
class TarnwickFileWorker;

/**
 * The node's one connection to the cloud, and the device's provisioning.
 *
 * It owns the command socket (a LinkSocket over TLS to the cloud's link
 * port), answers the cloud's control messages on it, keeps it alive with
 * pings, starts the data connections (one TarnwickFileWorker per data socket,
 * each on a thread of its own) one after another up to the number the cloud
 * asks for, tells the cloud about shares added and removed, and reports the
 * link to the client controller through signals.
 *
 * The device's identity and its provisioning over the cloud's REST
 * interface belong to its DeviceProvisioner: sign-in (authRequested), device
 * id and key, RSA key, the cloud's CA and the signed device certificate, all
 * kept in the profile directory (created 0700, the secret files 0600); this
 * class forwards the provisioner's reports as its own signals. One sign-in
 * runs at a time; the link is dropped when it starts and not connected
 * until it ends, then with the new identity, or with the old one when it
 * failed. setCloudHost() makes the user's chosen server the cloud for the
 * link and for REST. setupSSL()
 * loads the identity into sslConfiguration before every connection. The
 * cloud is verified against its CA and its host name unless
 * Network/TreatSslErrorsAsWarnings says to accept it with a warning; REST is
 * verified against the system's CAs plus the optional Network/restCA file.
 *
 * Lives in the main thread. AddLocalShare(), RemoveLocalShare() and
 * AddShare() may be called from any thread.
 */
class TarnwickLinkClient : public QObject
{
    Q_OBJECT

public:
    // The process-wide endpoint values live in CloudEndpoint, so that the file
    // workers need not know this class; these read them.
    /** Cloud host name. */
    static QString cloudHost();
    /** Link port of the cloud, 9000 until the cloud switches it. */
    static quint16 cloudPort();
    /** TLS configuration of every link socket. */
    static QSslConfiguration sslConfiguration();
    /** Share name → absolute local path of every announced share. */
    static QHash<QString, QString> shares();

    /** Link states of linkState(). */
    enum LinkState { Connected = 0, Authorizing = 1, Connecting = 2, Disconnected = 3 };

    /** Reads the settings of @p settings (the system configuration), creates the profile directory and loads the device id. */
    TarnwickLinkClient(QSettings* settings, HostResource* host, QObject* parent = nullptr);
    /** Stops every worker and waits for its thread to end, as stopWorkers() does. */
    ~TarnwickLinkClient() override;

    /** Data connections opened from now on record into @p journal, which must outlive them. */
    void setActivityJournal(ActivityJournal* journal) { m_activityJournal = journal; }
    /** How long stopWorkers() waits by default, and destruction at most. */
    static constexpr int DefaultWorkerStopTimeoutMs = 3000;
    /**
     * Ends every file worker and waits up to @p timeoutMs for their threads.
     * False when a thread is still running then (its worker stuck in the
     * kernel: a named pipe, a dead network mount): it is left to itself,
     * still using the host's resources, so the process should end without
     * tearing them down. No worker is started afterwards.
     */
    bool stopWorkers(int timeoutMs = DefaultWorkerStopTimeoutMs);

    // --- intervals; defaults for production, shorter ones for tests -----------------
    /** Interval of the command socket's ping timer (10000 ms). */
    void setPingInterval(int msec) { m_pingInterval = msec; }
    /** How long a ping may go unanswered before the link is dropped (10000 ms). */
    void setPingTimeout(int msec) { m_pingTimeoutMs = msec; }
    /** Bound of one REST request (30000 ms); a request that takes longer fails. */
    void setRestTimeout(int msec) { m_provisioner->setRestTimeout(msec); }
    /** How long a port switch waits for the old connection to close (30000 ms). */
    void setPortSwitchWait(int msec) { m_portSwitchWait = msec; }
    /**
     * How long a connection attempt may take until the cloud asks for the data
     * connections (60000 ms). An attempt that takes longer is given up: the
     * command socket is aborted and connectionError(SocketTimeoutError) reported.
     */
    void setConnectTimeout(int msec) { m_connectTimeoutMs = msec; }

    // --- test hook ---------------------------------------------------------------------
    /** What a data-connection worker reports. */
    enum class WorkerEvent { Connected, Ended };
    using WorkerEventHook = std::function<void(WorkerEvent event)>;
    /**
     * For tests that need to hold a thread at a worker's report: @p hook runs
     * before the report is booked, on this client's thread for Connected and
     * on the worker's thread for Ended. Set it before the link comes up.
     */
    void setWorkerEventHook(WorkerEventHook hook) { m_workerEventHook = std::move(hook); }

    // --- state, for the node and for tests ------------------------------------------
    int linkState() const { return m_linkState; }
    /**
     * Data connections the cloud asked for on this command connection, each
     * request adding to it, at most DataConnectionRoster::DefaultLimit; 5
     * before the cloud first asked.
     */
    int maxConnections() const;
    /** Workers of the current command connection whose data socket is up. */
    int connectedWorkers() const;
    /** Workers started since the last (re)connect that still exist. */
    int workerCount() const;
    QString deviceId() const { return m_provisioner->deviceId(); }
    QString userName() const { return m_provisioner->userName(); }
    QString certHash() const { return m_certHash; }
    QString profilePath() const { return m_profilePath; }
    QString caFile() const { return m_provisioner->caFile(); }
    QString certFile() const { return m_provisioner->certFile(); }
    QString keyFile() const { return m_provisioner->keyFile(); }
    QUrl restUrl() const { return m_provisioner->restUrl(); }
    /** The command socket, null when none exists. */
    LinkSocket* commandSocket() const { return m_commandSocket.data(); }

    /** Prepares sslConfiguration from the key, CA and certificate files; false when one is missing or bad. */
    bool setupSSL();

signals:
    void linkConnected();
    void linkDisconnected();
    /** TLS errors not treated as warnings; a receiver in this thread sets @p ignore to accept them. */
    void sslError(QList<QSslError> errorList, bool& ignore);
    /** TLS errors accepted because of Network/TreatSslErrorsAsWarnings. */
    void sslWarning(QList<QSslError> errorList);
    void connectionError(QAbstractSocket::SocketError socketError);
    /** A provisioning or TLS step starts. */
    void PrivateKeyStatus(QString statusString);
    /** Provisioning, TLS set-up or the link failed in a way the user must act on. */
    void PrivateKeyError(QString errorString);
    void SslOK(QString commonName, QString givenName, QString certhash, QString validFrom, QString validTo);
    void NoSslSupport();
    void accountCreated(QString commonName, QString givenName);
    /** A sign-in or account creation started; the link stays down until it has finished. */
    void signInStarted();
    /** The sign-in that started has ended; @p succeeded when its new identity is in place. */
    void signInFinished(bool succeeded);

public slots:
    void ConnectToCloud();
    void DisconnectFromCloud();
    void clearDeviceId();
    void ResetDeviceId();
    void AddLocalShare(QString shareName, QString sharePath);
    void RemoveLocalShare(QString shareName);
    void AddShare(QString sharePath);
    void RemoveUserKey();
    void resetTimer();
    void publicLinkAdded(QString itemPath, QString link, QVariantHash linkData);
    void onSslError(QList<QSslError> errors);
    void onConnectionError(QAbstractSocket::SocketError socketError);
    void collectionChanged(QString collectionPath, QString localPath);
    /**
     * Starts a sign-in with the credentials (the outcome follows as
     * signInFinished() when one starts). False, with the status "A sign-in
     * is under way", while another sign-in runs; true at once, asking
     * nothing, when the identity of these credentials is complete.
     */
    bool authRequested(QString userName, QString password);
    bool keyAuthRequested(QString key);
    /** Starts creating an account on @p server, then provisions there; false while a sign-in runs. */
    bool createAccountRequested(QString server, QString userName, QString password, QByteArray postData);
    /** The cloud host for the link and for REST from the next connection on; an empty @p host changes nothing. */
    void setCloudHost(const QString& host);

private slots:
    void provisioningStarted();
    void provisioningFinished(bool succeeded);
    void timeToPing();
    void messageRecieved(LinkSocket* serverSocket, LinkMessage* message);
    void socketDisconnected();
    void socketConnected();

private:
    enum class HostUpdate { Root, ShareAdded, ShareRemoved };

    void handleMessage(LinkSocket* serverSocket, LinkMessage* message);
    void switchPort(LinkMessage* message);
    void connectDataSockets(LinkMessage* message);
    void runWorkerLocked();
    void workerConnected(quint64 token);
    void workerDisconnected(quint64 token);
    void stopWorkersLocked();
    void giveUpAttempt();
    void addShare(const QString& name, const QString& path);
    void removeShare(const QString& name);
    void sendHostUpdate(HostUpdate update, const QString& shareName = QString());
    bool sendOnCommandSocket(const LinkMessage& message);

    QString resolveProfileFile(const QString& value) const;

    QSettings* m_settings = nullptr;
    QMutex m_sharesMutex;
    HostResource* m_host = nullptr;
    ActivityJournal* m_activityJournal = nullptr;
    QPointer<LinkSocket> m_commandSocket;
    QString m_profilePath;
    QString m_certHash;
    DeviceProvisioner* m_provisioner = nullptr;
    int m_maxConnections = 5;
    int m_linkState = Disconnected;
    // Guards m_maxConnections, m_roster and m_shuttingDown.
    mutable QMutex m_workerMutex;
    bool m_treatSslErrorsAsWarnings = false;
    QTimer m_pingTimeout;
    // Bounds a connection attempt: nothing else ends one whose handshake stalls.
    QTimer m_attemptTimer;

    // Every worker that still exists, with its thread, so that the destructor can wait for them.
    DataConnectionRoster m_roster;
    bool m_shuttingDown = false;
    // Threads that did not end in time; never deleted, since deleting a
    // running thread aborts the process.
    QList<QThread*> m_abandonedThreads;
    // Workers destroyed so far, each on its own thread as the thread
    // finishes. The worker's thread adds to it (release) once its worker is
    // gone; the main thread reads it (acquire) before it frees a finished
    // thread, whose data the worker's thread allocated. QThread::wait() and
    // the queued finished() order the two as well, but by locks inside Qt
    // that a thread sanitizer cannot see. Shared, since an abandoned thread
    // may still end after this object is gone.
    std::shared_ptr<std::atomic<quint64>> m_workersEnded = std::make_shared<std::atomic<quint64>>(0);
    // Set when the cloud's certificate failed verification on this attempt:
    // the handshake failure that follows says nothing about the device's own identity.
    bool m_peerRejected = false;
    // The command socket always verifies, so that a cloud accepted through
    // TreatSslErrorsAsWarnings is still reported. Set by setupSSL(); empty
    // before, since even a default configuration loads and initialises the
    // TLS library.
    std::optional<QSslConfiguration> m_commandConfiguration;
    int m_pingInterval = 10000;
    int m_pingTimeoutMs = 10000;
    int m_portSwitchWait = 30000;
    int m_connectTimeoutMs = 60000;
    WorkerEventHook m_workerEventHook;
};
