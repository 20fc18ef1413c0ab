#pragma once

#include "activityrecorder.h"
#include "linkmessage.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QStringList>

class CloudResource;
class HostResource;
class LinkSocket;
class QThread;
class QTimer;

/**
 * One data connection to the cloud and the file requests that arrive on it.
 *
 * The worker lives alone in a QThread of its own. When that thread starts
 * (threadStarted()) it opens a LinkSocket to CloudEndpoint's host and port
 * with CloudEndpoint's TLS configuration; from then on it answers one request
 * at a time, in arrival order, with exactly one reply of the request's type:
 * result OK, BadData (a required value missing or malformed) or CantHandle
 * with an English error text.
 *
 * Requests address items as "/"-separated paths whose first element is the
 * host's name (HostResource::hostName()). Whole-item requests: Ping, FileInfo,
 * MkDir, Remove, Copy, Move, Rename, GetPublicLink, RemovePublicLink. Handle
 * requests: FileOpen, FileClose, FilePos, FileSeek, FileRead, FileWrite, with
 * handles named by the request's "ID" and visible on this connection only.
 *
 * Safety beyond the lookups' own confinement: requests that change the file
 * system (MkDir, Remove, Move and Rename of the source, every destination,
 * FileOpen for writing) only act inside a share; the document root, the
 * theme folder and the host root are read-only to the cloud. A FileRead never
 * returns more than MaxReadSize bytes. A reply that makes no progress for
 * replyTimeout() milliseconds closes the connection. Handles still open when
 * the connection ends, or the worker is destroyed, are closed and released.
 *
 * Lifecycle as the link client drives it (see startInThread()): construct
 * without parent, move to a new thread, connect linkConnected() (queued) and
 * linkDisconnected() (with the worker as context, so the handler runs on the
 * worker's thread), start the thread. linkDisconnected() is emitted exactly
 * once per worker: when the data connection closes, when it could not be
 * opened, or by stop() when there is nothing to close. The owner then quits
 * the worker's thread, which deletes the worker as it finishes.
 */
class TarnwickFileWorker : public QObject
{
    Q_OBJECT

public:
    /** Bytes a FileRead returns when the request names no "maxReadSize". */
    static constexpr qint64 DefaultReadSize = 524288;
    /**
     * Most bytes one FileRead returns, whatever "maxReadSize" asks: 16 MiB keeps
     * one reply's memory bounded and the frame well below the largest frame a
     * link peer accepts (LinkWire::MaxFrameSize, 64 MiB).
     */
    static constexpr qint64 MaxReadSize = qint64(16) * 1024 * 1024;
    /** Payload bytes of a reply handed to TLS at a time. */
    static constexpr qint64 ReplySliceSize = qint64(64) * 1024;
    /** Bytes of a reply that may wait in the socket's buffers before the next slice is handed over. */
    static constexpr qint64 ReplyHighWater = qint64(1024) * 1024;
    /**
     * Entries of a listing from which, once it has been answered, the pages
     * its answer freed are given back to the system.
     */
    static constexpr int LargeListingEntries = 4096;
    /** How long a reply may make no progress before the connection is given up. */
    static constexpr int DefaultReplyTimeoutMs = 30000;

    /**
     * Records @p host, which must outlive the worker. @p parent is not used:
     * the worker always starts without a parent so that it can be moved to
     * its own thread. No socket exists until threadStarted().
     */
    explicit TarnwickFileWorker(HostResource* host, QObject* parent = nullptr);
    /** Closes and releases every open handle and deletes the socket. */
    ~TarnwickFileWorker() override;

    /**
     * Creates a QThread owned by @p threadParent, moves @p worker into it,
     * connects the thread's started() to threadStarted() (queued) and starts
     * the thread with inherited priority. The worker is deleted on that thread
     * as it finishes, so quitting the thread disposes of the worker. Connect
     * to the worker's signals before calling this. Returns the thread.
     */
    static QThread* startInThread(TarnwickFileWorker* worker, QObject* threadParent);

    /** How long a reply may make no progress; DefaultReplyTimeoutMs unless changed. Set before the thread starts. */
    int replyTimeout() const { return m_replyTimeoutMs; }
    void setReplyTimeout(int msec);

    /**
     * Records what the cloud does through this connection in @p journal,
     * which must outlive the worker. Set before the thread starts.
     */
    void setActivityJournal(ActivityJournal* journal) { m_activity.setJournal(journal); }

    /** Handles open on this connection. Read it from the worker's thread, or once the thread has ended. */
    int openHandleCount() const { return m_openResources.size(); }

signals:
    /** The data connection's TLS handshake completed. */
    void linkConnected();
    /** The data connection reported an error; linkDisconnected() follows once it is closed. */
    void linkError();
    /** The data connection is gone (or never came up); emitted once. */
    void linkDisconnected();

public slots:
    /**
     * Closes the data connection. From another thread it queues itself to the
     * worker's thread and returns. Without a connected socket it emits
     * linkDisconnected() at once (a connection still being made is dropped);
     * otherwise it disconnects and linkDisconnected() follows.
     */
    void stop();
    /** Opens the data connection; runs on the worker's thread when it starts. */
    void threadStarted();

private slots:
    void messageRecieved(LinkSocket* serverSocket, LinkMessage* message);
    void onSslError(QList<QSslError> errorList);
    void onSocketError();
    void onSocketClosed();

private:
    class Resolved;

    void handle(LinkSocket* socket, const LinkMessage& message);

    void handlePing(LinkSocket* socket, const LinkMessage& message);
    void handleFileInfo(LinkSocket* socket, const LinkMessage& message);
    void handleMkDir(LinkSocket* socket, const LinkMessage& message);
    void handleRemove(LinkSocket* socket, const LinkMessage& message);
    void handleCopyOrMove(LinkSocket* socket, const LinkMessage& message);
    void handleGetPublicLink(LinkSocket* socket, const LinkMessage& message);
    void handleRemovePublicLink(LinkSocket* socket, const LinkMessage& message);

    void handleFileOpen(LinkSocket* socket, const LinkMessage& message);
    void handleFileClose(LinkSocket* socket, const LinkMessage& message);
    void handleFilePos(LinkSocket* socket, const LinkMessage& message);
    void handleFileSeek(LinkSocket* socket, const LinkMessage& message);
    void handleFileRead(LinkSocket* socket, const LinkMessage& message);
    void handleFileWrite(LinkSocket* socket, const LinkMessage& message);

    /** What a request path is, before anything is looked up. */
    enum class PathCheck { Ok, Empty, OtherHost };
    /** Splits @p path; when it names an item of this host, gives its elements below the host name. */
    PathCheck checkPath(const QString& path, QStringList* partsBelowHost) const;
    /** Answers the error of a failed @p check of @p path; true when there is none. */
    bool answerPathCheck(LinkSocket* socket, const LinkMessage& request, PathCheck check, const QString& path);
    /**
     * Looks up resolved->parts; answers "Not found" itself and returns false
     * when that leads nowhere. @p notFoundLog is the debug text logged then.
     */
    bool lookUp(LinkSocket* socket, const LinkMessage& request, const QString& path, const QString& query,
                bool useOrigin, const char* notFoundLog, Resolved* resolved);
    /**
     * Path resolution shared by the path requests: checkPath(), then lookUp();
     * answers the error itself and returns false when the path is empty,
     * names another host or leads nowhere.
     */
    bool resolve(LinkSocket* socket, const LinkMessage& request, const QString& path, const QString& query,
                 bool useOrigin, const char* notFoundLog, Resolved* resolved);
    /** Whether @p partsBelowHost name an item inside a share, where the cloud may change things. */
    bool insideShare(const QStringList& partsBelowHost) const;
    /** The open resource of the request's "ID"; answers the error itself and returns null when there is none. */
    CloudResource* handleFor(LinkSocket* socket, const LinkMessage& request, const char* missingText);

    bool sendOk(LinkSocket* socket, const LinkMessage& request, const QHash<QString, QVariant>& data = {},
                const QHash<QString, QHash<QString, QVariant>>& entryData = {},
                const QByteArray& payload = QByteArray());
    bool sendError(LinkSocket* socket, const LinkMessage& request, LinkMessage::LinkMessageResult result,
                   const QString& text);
    bool writeReply(LinkSocket* socket, const LinkMessage& reply);
    /**
     * Hands what the socket holds to the network until at most @p highWater bytes wait;
     * false when it gave up (see replyTimeout()) or the connection is gone.
     */
    bool pushOut(LinkSocket* socket, const LinkMessage& reply, qint64 highWater);

    /** Closes the open resource and deletes it when it is a private copy. */
    static void release(CloudResource* resource);
    void releaseAllHandles();
    void finish();

    HostResource* m_host = nullptr;
    LinkSocket* m_socket = nullptr;
    QTimer* m_closeTimer = nullptr;
    QHash<QString, CloudResource*> m_openResources;
    int m_replyTimeoutMs = DefaultReplyTimeoutMs;
    bool m_stopped = false;
    bool m_finished = false;
    ActivityRecorder m_activity;
};
