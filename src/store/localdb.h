#pragma once

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariantHash>
#include <QWaitCondition>

#include <atomic>
#include <functional>

/**
 * The public links the cloud asked this node to create, kept in the SQLite
 * file "share.db" (table "links").
 *
 * One process-wide instance, created by instance() on first use and destroyed
 * at process exit. It lives in the application's main thread, even when a
 * worker thread asked for it first.
 *
 * Links themselves are made by a link creator (PlainLinkCreator) that listens
 * to addLink() and removeLink() and answers with linkAdded(), linkRemoved() or
 * linkError(). addPublicLinkForFile() and removePublicLinkForFile() may be
 * called from any thread: from another thread they ask the creator through
 * this object's thread and wait for the answer (with a time-out); from this
 * object's own thread they ask it directly.
 *
 * Link options travel as a variant hash with the keys "setKey", "key",
 * "setExpires", "expires", "setMeet", "meet", "writable" and "discuss";
 * absent keys count as false.
 */
class LocalDB : public QObject
{
    Q_OBJECT

public:
    /** The process-wide instance, created on first use. */
    static LocalDB* instance();
    /**
     * Closes the database and drops the instance; the next instance() makes a
     * new one. Runs by itself when the application object goes away. No
     * request may be in progress on another thread.
     */
    static void destroyInstance();

    ~LocalDB() override;

    /**
     * Opens "share.db" in @p directory, creating the folder and the file when
     * missing and upgrading an older file. Sets m_ready on success. A file
     * that is not a database or can't be written is left untouched: the
     * failure is logged and m_ready stays false.
     */
    void createDb(const QString& directory);

    /**
     * Creates or updates the public link of @p itemPath (a path as the cloud
     * names it) for the local @p filePath with the options @p linkData.
     * Returns the link ("/shared/" + token), or an empty string when no link
     * creator is attached, it reported an error or it did not answer in time.
     */
    QString addPublicLinkForFile(const QString& itemPath, const QString& filePath, const QVariantHash& linkData);
    /** Removes the public link of @p itemPath; without an answer from the creator the row is removed anyway. */
    void removePublicLinkForFile(const QString& itemPath);
    /**
     * The stored link of @p itemPath, or an empty string. Fills @p linkData
     * with "expires" and "meet" ("yyyy-MM-dd hh:mm:ss", empty when unset),
     * "discuss" and "writable".
     */
    QString getPublicLinkForFile(const QString& itemPath, QVariantHash& linkData);

    /** Link → item path of every link whose local file still exists, after dropping expired links. */
    QMap<QString, QString> publicLinkItems();
    /** Link → local path of every link whose local file still exists. */
    QMap<QString, QString> publicLinkFiles();

    bool linkExists(qint64 linkId);
    /**
     * Whether @p link (trailing "=" ignored) is already stored for an item
     * other than @p itemPath. Link tokens of items with the same file name
     * differ only in one random byte, so a creator draws again when this
     * says yes.
     */
    bool linkTakenByOtherItem(const QString& link, const QString& itemPath);
    /** Deletes every link whose expiry has passed. */
    void removeExpiredLinks();
    void doRemoveLink(qint64 linkId);
    /** @p link without its trailing "=" characters. */
    static QString trimLink(const QString& link);

    /**
     * How long addPublicLinkForFile() and removePublicLinkForFile() wait for
     * the link creator's answer (15000 ms and 10000 ms unless changed).
     */
    void setHandshakeTimeouts(int addTimeoutMs, int removeTimeoutMs);

    /** The database was opened or created; ask for links only when set. */
    bool m_ready = false;

    /** A link creator is attached; enables link requests. */
    Q_INVOKABLE void clientConnected();
    /** The creator's answer to addLink(): the new link. */
    Q_INVOKABLE void linkAdded(const QString& strLink);
    /** The creator's answer to removeLink(). */
    Q_INVOKABLE void linkRemoved(const QString& link);
    /** The creator could not make the link; the request's row is removed. */
    Q_INVOKABLE void linkError(const QString& error);

signals:
    /** Asks the link creator for a link for the item @p fileName (an item path). */
    void addLink(const QString& fileName, const QString& key);
    /** Asks the link creator to drop the link @p linkId (the link text, possibly empty). */
    void removeLink(const QString& linkId);
    /** A link request for the item path @p linkId could not be made: no creator attached. */
    void error(const QString& linkId);
    /** A link was made for @p itemPath; the cloud is told about it. */
    void publicLinkAdded(const QString& itemPath, const QString& link, const QVariantHash& linkData);

private slots:
    // The request number lets an ask that waited in the event queue past its
    // request's time-out be dropped instead of answering the next request.
    void invokeAddLink(const QString& fileName, const QString& key, quint64 request);
    void invokeRemoveLink(const QString& linkId, quint64 request);

private:
    /** One link request: what it is about, and the answer once it came. */
    struct Request
    {
        QString link;
        QString filePath;
        QString itemPath;
        QVariantHash linkData;
        bool answered = false;
    };

    LocalDB();

    /** The request an answer of the creator belongs to, or null when none waits for one. */
    Request* answerableLocked();
    quint64 beginRequestLocked(const QString& itemPath, const QString& filePath, const QVariantHash& linkData);
    bool waitForAnswerLocked(quint64 request, int timeoutMs);
    void endRequestLocked();
    /** Stores the answer @p link in @p request and wakes whoever waits for it. */
    void answerLocked(Request* request, const QString& link);
    /**
     * A request from this object's own thread: @p ask reaches the creator,
     * whose answer comes before it returns. Whether an answer came.
     */
    bool runDirectly(Request& request, const std::function<void()>& ask);
    /**
     * For the slots that ask the creator, on this object's thread: whether
     * @p request still waits to be asked (logging @p dropText and @p subject
     * when it timed out meanwhile); marks it asked.
     */
    bool takeAsk(quint64 request, const char* dropText, const QString& subject);

    void closeLocked();
    bool checkExistingFileLocked(const QString& path);
    bool tableExistsLocked();
    bool createTableLocked();
    void upgradeLocked();
    bool storeLinkLocked(const QString& link, const QString& itemPath, const QString& filePath,
                         const QVariantHash& linkData);
    bool rowExistsLocked(qint64 linkId);
    void deleteRowLocked(qint64 linkId);
    void removeExpiredLinksLocked();
    QMap<QString, QString> listLinksLocked(bool itemPaths);

    QWaitCondition m_waitCondition;
    /** Guards every member below and every database access. */
    QMutex m_mutex;
    /** Held for a whole cross-thread handshake: one request at a time. */
    QMutex m_requestMutex;
    QSqlDatabase m_database;
    /** The cross-thread request in progress, whose caller waits for the answer. */
    Request m_pending;
    std::atomic<bool> m_connected{false};

    quint64 m_lastRequest = 0;
    /** Number of the cross-thread request waiting for an answer; 0 for none. */
    quint64 m_pendingRequest = 0;
    bool m_pendingAsked = false;
    /** Set while a request from this object's own thread runs. */
    Request* m_direct = nullptr;

    int m_addTimeoutMs = 15000;
    int m_removeTimeoutMs = 10000;
};
