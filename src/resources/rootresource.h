#pragma once

#include "cloudresource.h"
#include "localresource.h"

#include <QHash>

/**
 * Top of the resource tree that the cloud addresses on this machine. Paths
 * below the host resolve through a share (registered under its share name),
 * the theme folder ("customtheme") or, for everything else, the document-root
 * folder.
 *
 * Locking: the root's mutex is taken first, then the share's, then the
 * child's.
 */
class RootResource : public CloudResource
{
public:
    RootResource(QString rootItemsPath, QString themePath);
    ~RootResource() override;

    QString ETag() const override;
    QString lastModifiedString() const override;
    QString getContentType() const override;
    bool isOpen() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    qint64 pos() const override;
    qint64 openResource(QIODevice::OpenMode mode) override;
    void close() override;
    QByteArray read(qint64 maxSize) override;
    QByteArray read(qint64 pos, qint64 len) override;
    qint64 write(const QByteArray &data) override;
    bool atEnd() const override;
    bool exists() const override;
    bool isReadable() const override;
    bool isWritable() const override;
    bool isExecutable() const override;
    bool mkcol() override;
    bool parentExists() const override;
    bool isDir() const override;
    bool isFile() const override;
    /** The share names. */
    QStringList entryList() override;
    void refresh() override;
    CloudResource *getChild(QStringList path, bool refresh) override;
    CloudResource *getChildClone(QStringList path, QString query, bool useOrigin) override;
    QString path() const override;
    void removeChild(QString name) override;
    void removeAllChildren() override;
    QDateTime created() const override;
    QDateTime lastModified() const override;
    QDateTime lastRead() const override;
    QString fileName() const override;
    QUrl url(QUrl base) const override;
    int blockSize() const override;
    qint64 bytesAvailable() const override;
    qint64 bytesFree() const override;
    qint64 bytesTotal() const override;
    qint64 bytesUsed() const override;
    QString storageID() const override;
    void updateUrl() override;
    int nLink() const override;
    QString GetID() const override;
    bool isCopy() const override;
    void SetParentOutdated() override;
    void LoadData(QHash<QString, QVariant> data) override;
    void LoadEntryData(QHash<QString, QHash<QString, QVariant>> entries) override;
    QHash<QString, QVariant> getData() const override;
    QHash<QString, QHash<QString, QVariant>> getEntryData() const override;
    void setSessionId(QString id) override;

    /** Adds a share; a name that exists already is left unchanged. */
    void addLocalResource(QString name, QString localPath);
    /** Takes the share @p name out of the table and deletes it (no locking). */
    void removeLocalResource(QString name);
    /** Removes the share @p name. */
    virtual void removeShare(QString name);
    /** Shows an extra, protected item @p name over @p path in the theme folder. */
    void addCustomThemeItem(QString name, QString path);

    /**
     * The local path of a path below the host: the share's folder followed by
     * the remaining elements. "/" (never a usable destination) when the first
     * element names no share, an element is refused, or the path leaves the
     * share.
     */
    QString getLocalPath(QStringList path);

    /** The share registered under @p name, or null. */
    LocalResource *share(const QString &name) const;
    /** Recomputes the root dates from the document root and the shares. */
    void doRefreshAllInfo();

    /** The root's lock; the "shared" folder takes it before its own. */
    ResourceMutex *mutex() const { return &m_mutex; }

protected:
    mutable ResourceMutex m_mutex;
    QDateTime m_lastModified;
    QDateTime m_lastRead;
    QDateTime m_created;
    QString m_id;
    LocalResource m_rootItems;
    LocalResource m_theme;
    QHash<QString, LocalResource *> m_shares;

    /**
     * A clone of the item at @p rest in the share @p name, looked up without
     * holding the root's lock during the checks that read the disk; null
     * when there is no such share (or the item lies outside it).
     */
    CloudResource *cloneInShare(const QString &name, const QStringList &rest, const QString &query);

private:
    /** The share's local path and confinement root, read under the lock; false when there is no such share. */
    bool shareOrigin(const QString &name, QString *localPath, QString *confinementRoot) const;
    qint64 volumeFigure(qint64 (LocalResource::*figure)() const) const;
};
