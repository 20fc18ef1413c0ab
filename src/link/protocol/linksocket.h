#pragma once

#include "linkframeassembler.h"

#include <QSslSocket>
#include <QString>

class LinkMessage;
class QTimer;

/**
 * The TLS connection that carries link messages between the node and the
 * cloud.
 *
 * Created with readMessages true, the socket assembles incoming frames by
 * itself and announces each complete message with newMessage(), in arrival
 * order; bytes beyond one frame start the next. A frame length outside
 * LinkWire::MinFrameSize..LinkWire::MaxFrameSize aborts the connection with a
 * warning; a frame whose fields do not decode is dropped with a warning and
 * the connection goes on.
 *
 * When the TLS handshake completes the socket takes the peer ID (lower-case
 * hex MD5 of the peer certificate's PEM), which every received message
 * carries as its sender ID, and switches on low delay and keep-alive.
 *
 * Use the socket from the thread that owns it; only DisconnectFromCloud()
 * may be called from any thread.
 */
class LinkSocket : public QSslSocket
{
    Q_OBJECT

public:
    /** @param readMessages whether incoming frames are assembled and announced automatically. */
    explicit LinkSocket(bool readMessages = true);
    ~LinkSocket() override;

    /** (Re)starts the repeating ping timer; every tick emits timeToPing(). */
    void startPingTimer(int msec);
    /** Stops the ping timer. */
    void stopPingTimer();

    /**
     * Sends one frame without waiting for an answer and blocks until the
     * bytes are written (at most 30 s). Returns false, sending nothing, when
     * the socket is not connected. @p timeout plays no part in writing.
     * Messages that arrive meanwhile are announced once the write is done.
     */
    bool writeMessage(const LinkMessage& message, int timeout);

    /** Lower-case hex MD5 of the peer certificate's PEM; empty before the handshake. */
    QString getPeerID() const;
    /** Bytes of the incoming frame assembled so far; 0 between frames. */
    qint64 pendingFrameBytes() const;

signals:
    /** A complete message arrived. The receiver owns @p message and deletes it. */
    void newMessage(LinkSocket* serverSocket, LinkMessage* message);
    /** The ping timer ticked. */
    void timeToPing();

public slots:
    /**
     * Closes the connection. From the owning thread it disconnects at once;
     * from any other thread it queues itself to the owning thread.
     */
    void DisconnectFromCloud();

private slots:
    void linkEncrypted();
    void readyReadSlot();
    void timeToPingSlot();
    void linkDisconnected();

private:
    QString m_peerId;
    LinkFrameAssembler m_assembler;
    QTimer* m_pingTimer = nullptr;
    bool m_reading = false;
    // Set while a write waits for its bytes to leave; incoming messages wait
    // for it to end (m_readDeferred says some came).
    bool m_writing = false;
    bool m_readDeferred = false;
};
