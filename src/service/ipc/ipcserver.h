#pragma once

#include "connectionstate.h"
#include "servicerequest.h"
#include "serviceresponse.h"

#include <QHash>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QTimer>

class QLocalSocket;

/**
 * The service end of the local IPC: accepts any number of controllers on
 * the service socket, turns their framed requests into signals, and answers
 * status queries from a copy of the connection state and certificate data.
 *
 * Requests that change the service (AddShare, RemoveShare, Connect,
 * Disconnect, Authenticate, Quit) are carried out only for peers running as
 * root or as the service's own user; others may still ask for status, show
 * the window, link storage and hand over URLs. That matters for the root
 * service, whose socket every local user can reach.
 *
 * Listening is the single-instance guard: when it fails the server logs
 * two critical lines and isListening() stays false; the caller ends the
 * process with status -1.
 *
 * The server shares the main thread with the cloud link, so no client may
 * hold it up: answers are queued and written as the client reads them, a
 * client whose unread answers pass maxQueuedOutput() is dropped, at most
 * maxClients() clients are connected at once, and one client's backlog of
 * requests is handled a batch at a time with the event loop running in
 * between.
 */
class IPCServer : public QObject
{
    Q_OBJECT

public:
    /**
     * Removes a stale socket of the name getIPCSocketName(@p service) and
     * listens on it: world-accessible for the root service, owner-only for a
     * user's service.
     */
    explicit IPCServer(bool service, QObject* parent = nullptr);
    /** Closes the server; removes the socket file only if this server was listening on it. */
    ~IPCServer() override;

    bool isListening() const;
    QString socketName() const;
    ServiceState state() const;
    QString statusMessage() const;
    /** The status block: message, "User: ...", "DeviceId: ...", "Valid to: ..." joined with ";". */
    QByteArray statusBlock() const;

    /** The service state that summarises @p status; values outside the enumeration give Connecting. */
    static ServiceState serviceStateFor(int status);

    /** Clients connected at once; further connections are closed at once. */
    static constexpr int kDefaultMaxClients = 32;
    /** Bytes of answers a client may leave unread before it is dropped. */
    static constexpr qint64 kDefaultMaxQueuedOutput = 256 * 1024;
    /** Requests of one client handled before the event loop gets its turn. */
    static constexpr int kRequestsPerTurn = 64;

    void setMaxClients(int count) { m_maxClients = count; }
    int maxClients() const { return m_maxClients; }
    void setMaxQueuedOutput(qint64 bytes) { m_maxQueuedOutput = bytes; }
    qint64 maxQueuedOutput() const { return m_maxQueuedOutput; }
    /** Clients connected now. */
    int clientCount() const;

    /** How long a deferred sign-in answer waits for the sign-in to settle. */
    static constexpr int kLoginAnswerTimeoutMs = 60000;
    /**
     * With @p on, an Authenticate request is answered only when
     * answerPendingLogins() is called (whoever carries out the sign-in calls
     * it once the sign-in has settled) or after @p timeoutMs, so that the
     * answer shows its outcome. Off (the default), the answer is the status at once. The
     * service turns it on when something carries out authRequest.
     */
    void setLoginAnswerDeferred(bool on, int timeoutMs = kLoginAnswerTimeoutMs);
    /** Sign-in requests still waiting for their answer. */
    int pendingLoginCount() const;

signals:
    void addShare(QString share);
    void removeShare(QString share);
    void showStorage();
    void showShare(QString share);
    /** Never emitted by a request; there for the node wiring, which relays it to the window. */
    void showCloud();
    void connectClient();
    void parseUrl(QString share);
    void disconnectClient();
    void resetLink();
    void authRequest(QString user, QString password);
    void linkStorage();
    void quit();

public slots:
    void stateChanged(Tarnwick::ConnectionState status, QString statusMessage);
    /** Stores @p state with @p message unless the state is unchanged, which keeps the old message. */
    void setState(ServiceState state, QString message);
    void certLoaded(QString userName, QString deviceId, QString linkId, QString validFrom, QString validTo);
    void clientConnected();
    void clientDisconnected();
    void serviceRequested();
    void broadcastResponse(ServiceResponse response);
    /** Answers every sign-in request still waiting with the current status. */
    void answerPendingLogins();
    /**
     * A sign-in started in the service (from any side): until
     * signInSettled(), an Authenticate request is answered at once with "A
     * sign-in is under way" and changes nothing.
     */
    void signInStarted();
    /** The sign-in has ended: the waiting sign-in requests are answered. */
    void signInSettled();

private:
    void handlePendingRequests(QLocalSocket* socket);
    void scheduleTurn(QLocalSocket* socket);
    void sendResponse(QLocalSocket* socket, const ServiceResponse& response);
    void sendStatus(QLocalSocket* socket);
    void handleRequest(QLocalSocket* socket, const ServiceRequest& request);
    bool peerMayChangeService(QLocalSocket* socket) const;
    void dropClient(QLocalSocket* socket);

    QString m_user;
    QString m_deviceId;
    QString m_validTo;
    QLocalServer m_server;
    QList<QLocalSocket*> m_clients;
    QHash<QLocalSocket*, QByteArray> m_buffers;
    QHash<QLocalSocket*, qint64> m_peerUids;
    // Clients whose requests are being handled right now, or have a turn
    // queued: a nested event loop must not start a second pass over the
    // same buffer, and one queued turn per client is enough.
    QSet<QLocalSocket*> m_busyClients;
    QSet<QLocalSocket*> m_scheduledClients;
    int m_maxClients = kDefaultMaxClients;
    qint64 m_maxQueuedOutput = kDefaultMaxQueuedOutput;
    bool m_refusalReported = false;
    // Recursive: handling a request emits signals whose receivers, on the
    // same thread, come back into setState().
    mutable QRecursiveMutex m_mutex;
    ServiceState m_state = ServiceState::Connecting;
    QString m_statusMessage;
    QString m_socketName;
    bool m_listening = false;
    bool m_deferLoginAnswer = false;
    bool m_signInUnderWay = false;
    QList<QPointer<QLocalSocket>> m_pendingLogins;
    QTimer m_loginTimer;
};
