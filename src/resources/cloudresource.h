#pragma once

#include <QDateTime>
#include <QHash>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <atomic>

/**
 * Base of every item the cloud can address on this node: the host root, a
 * share, a folder or file inside a share, the "shared" folder and theme items.
 *
 * A resource behaves like a small file object with HTTP-style metadata (ETag,
 * RFC 1123 date, content type, permission string), byte I/O, directory
 * creation, child lookup, copy/move/rename/remove and public links. Failures
 * are reported by results (false, -1, null, empty data), never by exceptions.
 *
 * Ownership: a resource whose isCopy() is true belongs to whoever obtained it,
 * who deletes it; every other resource belongs to the tree.
 */
class CloudResource
{
public:
    CloudResource();
    virtual ~CloudResource();

    CloudResource(const CloudResource &) = delete;
    CloudResource &operator=(const CloudResource &) = delete;

    /** Quoted ETag of the current state. */
    virtual QString ETag() const = 0;
    /** Last modification as an HTTP date ("Sun, 06 Dec 2026 13:41:45 GMT"). */
    virtual QString lastModifiedString() const = 0;
    virtual QString getContentType() const = 0;
    virtual bool isOpen() const = 0;
    virtual qint64 size() const = 0;
    virtual bool seek(qint64 pos) = 0;
    virtual qint64 pos() const = 0;
    /** Opens for I/O; the handle number (>= 1) on success, -1 on failure. */
    virtual qint64 openResource(QIODevice::OpenMode mode) = 0;
    virtual void close() = 0;
    /** Reads up to @p maxSize bytes at the current position. */
    virtual QByteArray read(qint64 maxSize) = 0;
    /** Positioned read; empty when @p pos can't be reached. */
    virtual QByteArray read(qint64 pos, qint64 len) = 0;
    /** Bytes written, -1 on error. */
    virtual qint64 write(const QByteArray &data) = 0;
    virtual bool atEnd() const = 0;
    virtual bool exists() const = 0;
    virtual bool isReadable() const = 0;
    virtual bool isWritable() const = 0;
    virtual bool isExecutable() const = 0;
    /** Creates this resource as a directory. */
    virtual bool mkcol() = 0;
    virtual bool parentExists() const = 0;
    /** Removes the item; @p force removes a non-empty directory with its contents. */
    virtual bool remove(bool force);
    virtual bool isDir() const = 0;
    virtual bool isFile() const = 0;
    /** Names of the children. */
    virtual QStringList entryList() = 0;
    /** Re-reads the state from the backing store. */
    virtual void refresh() = 0;
    /** The descendant at the relative @p path, owned by the tree, or null. */
    virtual CloudResource *getChild(QStringList path, bool refresh) = 0;
    /**
     * A fresh object for the descendant at @p path (it may name something
     * that doesn't exist yet), owned by the caller; null when the path is
     * refused.
     */
    virtual CloudResource *getChildClone(QStringList path, QString query, bool refresh) = 0;
    virtual QString getPublicLink();
    /** Creates a public link with the given settings and returns it. */
    virtual QString getPublicLink(QHash<QString, QVariant> linkData);
    /**
     * Whether getPublicLink(linkData) has the share database make the link,
     * so that an empty answer means the link could not be made.
     */
    virtual bool makesPublicLinks() const;
    /** Path within the tree, "/"-separated. */
    virtual QString path() const = 0;
    virtual void removeChild(QString name) = 0;
    virtual void removeAllChildren() = 0;
    virtual void removePublicLink();
    virtual QDateTime created() const = 0;
    virtual QDateTime lastModified() const = 0;
    virtual QDateTime lastRead() const = 0;
    /** Last path element (the share name for a share). */
    virtual QString fileName() const = 0;
    /** @p base with this resource's path (and query) set. */
    virtual QUrl url(QUrl base) const = 0;
    virtual int blockSize() const = 0;
    virtual qint64 bytesAvailable() const = 0;
    virtual qint64 bytesFree() const = 0;
    virtual qint64 bytesTotal() const = 0;
    virtual qint64 bytesUsed() const = 0;
    virtual QString storageID() const = 0;
    /** Normalises the stored path. */
    virtual void updateUrl() = 0;
    /** Debug dump: id, name and the existence and type flags. */
    virtual QString toString();
    virtual int nLink() const = 0;
    virtual QString GetID() const = 0;
    /** This object is a clone handed out by getChildClone; its holder deletes it. */
    virtual bool isCopy() const = 0;
    /** Marks the parent's cached listing stale. */
    virtual void SetParentOutdated() = 0;
    /** Fills fields from a property record; absent keys leave fields unchanged. */
    virtual void LoadData(QHash<QString, QVariant> data) = 0;
    /** Builds children from one property record per child name. */
    virtual void LoadEntryData(QHash<QString, QHash<QString, QVariant>> entries) = 0;
    /** The property record describing this resource. */
    virtual QHash<QString, QVariant> getData() const = 0;
    /** One property record per child, keyed by the child's name. */
    virtual QHash<QString, QHash<QString, QVariant>> getEntryData() const = 0;
    virtual QHash<QString, QVariant> getCustomAttributes() const;
    virtual QHash<QString, QVariant> getLinkData() const;
    /** 0 for a directory, 1 otherwise. */
    virtual int getResourceType() const;
    /** "dir" or "file". */
    virtual QString getResourceTypeString() const;
    /**
     * Generic recursive copy through the I/O interface. @p errors maps a file
     * name to an HTTP status line for every item that could not be copied.
     */
    virtual void copyTo(CloudResource *target, QHash<QString, QString> *errors);
    /** copyTo, then removes this resource when no error was recorded. */
    virtual void moveTo(CloudResource *target, QHash<QString, QString> *errors);
    /** Copies within the same backing store to the local path @p destination. */
    virtual bool copy(const QString &destination);
    virtual bool move(const QString &destination);
    virtual bool rename(const QString &newName);
    /** Ten-character Unix permission string such as "-rw-r--r--". */
    virtual QString getPermissions() const;
    /** The multipart boundary, made on first use and kept for the lifetime. */
    virtual QString getBoundary();
    virtual void setSessionId(QString id);
    virtual QString sessionId();
    /**
     * MD5 over @p a, @p b and one character holding the low 8 bits of @p n, as
     * 32 hexadecimal digits; within double quotes when @p quoted.
     */
    virtual QString generateETag(bool quoted, QString a, QString b, qint64 n) const;

    /** Sets the boundary to "tarnwick:" followed by @p count random capital letters. */
    void generateBoundary(unsigned short count);

    /** Chunk size of the generic copy; set from the setting "Network/maxFileSize". */
    static std::atomic<qint64> m_maxFileSize;
    /** Number of currently open local file handles. */
    static std::atomic<int> m_Handle;

    /** HTTP date of @p time (converted to UTC, C locale). */
    static QString httpDate(const QDateTime &time);

protected:
    QString m_boundary;
    QString m_sessionId;
    QString m_boundaryChars;
};
