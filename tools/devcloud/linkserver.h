#pragma once

#include "linkmessage.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QTcpServer>
#include <QVariantHash>

#include <functional>
#include <memory>

#include "linksocket.h"
class QTimer;

/**
 * One data connection of a node, lent to one HTTP call at a time: requests
 * go out one after another and each waits for its reply (bounded).
 */
class DataChannel : public QObject
{
    Q_OBJECT

public:
    using ReplyHandler = std::function<void(std::unique_ptr<LinkMessage> reply)>;

    DataChannel(LinkSocket* socket, int replyTimeoutMs, QObject* parent);

    /** Sends @p request; @p handler gets the reply, or null when the connection fails or the reply is late. */
    void request(const LinkMessage& request, ReplyHandler handler);
    bool isOpen() const;
    LinkSocket* socket() const { return m_socket; }
    /**
     * While stalled the connection is not read, and a request is held back
     * instead of written: a blocking write into a connection nobody reads
     * would hold up the whole cloud. resume() reads and writes again.
     */
    void stall();
    void resume();
    bool isStalled() const { return m_stalled; }

signals:
    void closed(DataChannel* channel);
    /** The node took a request of type @p requestType and did not answer it within the reply time-out. */
    void timedOut(DataChannel* channel, QString requestType);

private:
    void onMessage(LinkSocket* socket, LinkMessage* message);
    void fail();

    QPointer<LinkSocket> m_socket;
    ReplyHandler m_pending;
    QString m_pendingType;
    bool m_stalled = false;
    std::unique_ptr<LinkMessage> m_held;
    QTimer* m_timer = nullptr;
    int m_replyTimeoutMs = 30000;
};

/** What the link server knows of a connected node. */
struct CloudNode
{
    QString id;       ///< MD5 of the device certificate (the peer id)
    QString user;     ///< common name of the device certificate
    QString hostName; ///< the node's host name, from its UpdateShare
    QString version;
    QStringList shares; ///< entry names of its last UpdateShare
    QVariantHash hostData;
    QList<QVariantHash> publicLinks; ///< GetPublicLink notifications received
    QPointer<LinkSocket> command;
    QList<QPointer<DataChannel>> channels;
    QList<QPointer<DataChannel>> idle;
    QList<QPair<quint64, std::function<void(DataChannel*)>>> waiting;
    QTimer* pingTimer = nullptr;
    /** Checks now and then that the node has the data connections it was asked for. */
    QTimer* topUpTimer = nullptr;
    int asked = 0;   ///< data connections asked for on this command connection
    int arrived = 0; ///< data connections that came in on it
    qint64 lastGrowthMs = 0;
    int pingsSent = 0;
    int pingRepliesReceived = 0;
    int pingsAnswered = 0;
    int pingsIgnored = 0;
};

/**
 * The cloud's end of the link protocol. Accepts TLS connections only from
 * devices whose certificate its CA issued; any other device is told
 * BadCertificate and dropped. A device's first connection is
 * its command connection: the server sends ConnectDataSockets with
 * "maxConnections", pings it and answers its pings, and records its
 * UpdateShare announcements. The device's further connections are data
 * connections, lent out to carry file requests. A node does not replace a
 * data connection that ends on its own: like the cloud it stands for, the
 * server asks for as many more as it is missing.
 */
class LinkServer : public QTcpServer
{
    Q_OBJECT

public:
    struct Options
    {
        int maxConnections = 5;
        int pingIntervalMs = 10000;
        int replyTimeoutMs = 30000;
    };

    /** Says whether a device certificate is one of this cloud's. */
    using Verifier = std::function<bool(const QSslCertificate& certificate)>;

    /**
     * Devices must present a certificate; @p verifier decides whether it is
     * one of this cloud's. A device whose certificate is not gets a
     * BadCertificate message and the connection is closed.
     */
    LinkServer(const QSslConfiguration& tls, const Options& options, Verifier verifier, QObject* parent = nullptr);
    ~LinkServer() override;

    QList<const CloudNode*> nodes() const;
    const CloudNode* node(const QString& id) const;
    /** The only node when @p id is empty and exactly one is connected. */
    const CloudNode* findNode(const QString& id) const;

    /**
     * Lends a data connection of node @p id to @p use, at once or as soon as
     * one is free; null after the reply time-out or when the node is gone.
     * Give it back with release().
     */
    void withChannel(const QString& id, std::function<void(DataChannel*)> use);
    void release(const QString& id, DataChannel* channel);

    /** Sends @p message on the command connection of node @p id. */
    bool sendCommand(const QString& id, const LinkMessage& message);

    // Misbehaviour on request, for soak runs that show how a node copes with
    // a cloud whose connections break, stall or stop answering.

    /** Aborts one open data connection of node @p id, one that carries a request if any; false when none is open. */
    bool dropDataConnection(const QString& id);
    /** Aborts the command connection of node @p id; false when it has none. */
    bool dropCommandConnection(const QString& id);
    /** While false, pings from nodes go unanswered (they are counted in pingsIgnored). */
    void setAnswerPings(bool answer) { m_answerPings = answer; }
    /**
     * Stops reading a data connection of node @p id that carries a request
     * for @p ms milliseconds: the node's writes then back up in its socket.
     * False when no connection of that node is busy.
     */
    bool stallDataConnection(const QString& id, int ms);

signals:
    void nodeConnected(QString id, QString user);
    void nodeDisconnected(QString id);
    /** A data connection of node @p id was dropped because the node left a request unanswered. */
    void replyTimedOut(QString id, QString requestType);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void onEncrypted(LinkSocket* socket);
    void onCommandMessage(CloudNode* node, LinkSocket* socket, LinkMessage* message);
    void dropNode(const QString& id);
    /** Asks node @p node for the data connections it is missing, if any. */
    void topUp(CloudNode* node);
    void serveWaiting(CloudNode* node);

    QSslConfiguration m_tls;
    Options m_options;
    Verifier m_verifier;
    QHash<QString, CloudNode*> m_nodes;
    quint64 m_nextWait = 0;
    bool m_answerPings = true;
};
