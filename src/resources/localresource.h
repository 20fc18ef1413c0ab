#pragma once

#include "cloudresource.h"
#include "localfilebackend.h"
#include "memfilebackend.h"

#include <QHash>
#include <QList>
#include <QUuid>
#include <atomic>
#include <memory>
#include <mutex>

class LocalResource;

/**
 * Marks as a visit of the tree the time a thread may hold pointers to nodes
 * of the tree without their locks: a lookup between its steps, a clone
 * reaching its origin, a preview walking up to its share. Nodes the tree
 * lets go of meanwhile (see LocalResource::retire()) are deleted only once
 * no visit is under way on any thread; visits nest.
 */
class TreeVisit
{
public:
    TreeVisit();
    ~TreeVisit();
    TreeVisit(const TreeVisit &) = delete;
    TreeVisit &operator=(const TreeVisit &) = delete;
};

/**
 * A lookup for a clone in progress on this thread (getChildClone of any
 * resource). Clones made for a query while one is open don't generate their
 * content in their constructor, under the locks of the tree: the outermost
 * lookup does it in finish(), once it has released every lock, so that a
 * slow preview (ffmpeg may take many seconds) never holds up the lookups of
 * other threads. The order of the query's steps is unchanged.
 *
 * Usage: open one before taking the resource's lock, and hand the result
 * through finish() after releasing it.
 */
class CloneLookup
{
public:
    CloneLookup();
    ~CloneLookup();
    CloneLookup(const CloneLookup &) = delete;
    CloneLookup &operator=(const CloneLookup &) = delete;

    /**
     * Returns @p result; when this is the outermost lookup of the thread,
     * first produces the content that a clone's query asks for.
     */
    CloudResource *finish(CloudResource *result);

    /** A lookup is open on this thread. */
    static bool active();

private:
    /** Drops the folder nodes this thread's lookups made on their way that turned out not to exist. */
    static void settle();

    TreeVisit m_visit;
    bool m_open = true;
};

/**
 * The lock of one resource. Plain C++ mutexes, so that thread checkers see
 * every hand-over between threads.
 */
using ResourceMutex = std::recursive_timed_mutex;
using ResourceLocker = std::lock_guard<ResourceMutex>;

/**
 * Where query processing hands the picture work to the preview code: resized
 * images, video frames, icons, covers, posters and theme style sheets.
 * LocalResource starts with ResourcePreviews (the preview library);
 * LocalResource::setPreviewHook() replaces it, and with none installed
 * queries yield only the text items ("readme", "description", "title").
 *
 * A hook hands its result to the item with LocalResource::useGeneratedContent()
 * (the common finish), marks a failed picture with
 * setCustomAttribute("cover", false) and switches video frames off with
 * LocalResource::generateVidoCovers when ffmpeg can't be run.
 */
class PreviewHook
{
public:
    virtual ~PreviewHook() = default;
    /**
     * The picture steps of query processing, in their order (image resize,
     * video frame, icon, style sheet). True when content was produced and
     * query processing ends there; false lets the meta items follow.
     */
    virtual bool processPictureQuery(LocalResource *item, const QHash<QString, QString> &params) = 0;
    /** The picture for the meta item @p kind ("cover", "poster" or "preview"); true when produced. */
    virtual bool makeMetaPicture(LocalResource *item, const QString &kind) = 0;
};

/**
 * One file or folder of the local file system inside a share.
 *
 * Keeps a cached picture of the item, a cache of child resources for folders
 * and two backends: the file itself and an in-memory buffer for generated
 * content. Lookups walk the tree and create missing nodes on demand; a lookup
 * with a query string yields a clone whose content is generated.
 *
 * Every lookup is confined to the share: path elements ".", ".." and names
 * holding "/", "\\" or NUL are refused, and an item whose canonical path
 * leaves the share's canonical root counts as not found.
 *
 * Locking: each resource has its own recursive mutex; walks lock parent
 * before child. Clones belong to whoever asked for them; their origin only
 * keeps track of them and never deletes them. A cached node leaves the tree
 * when its item is removed, moved or renamed through a clone, drops out of a
 * listing, or was made on a lookup's way to an item that doesn't exist; it is
 * deleted once no TreeVisit is under way (see retire()).
 */
class LocalResource : public CloudResource
{
    friend class TreeVisit;
    friend class CloneLookup;

public:
    LocalResource(QString localPath, QString name, QString query, bool preventDelete, LocalResource *parent);
    /** A clone of @p origin for @p query, owned by the caller. */
    LocalResource(LocalResource *origin, QString query);
    ~LocalResource() override;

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
    bool remove(bool force) override;
    bool isDir() const override;
    bool isFile() const override;
    QStringList entryList() override;
    void refresh() override;
    CloudResource *getChild(QStringList path, bool refresh) override;
    CloudResource *getChildClone(QStringList path, QString query, bool useOrigin) override;
    QString getPublicLink() override;
    QString getPublicLink(QHash<QString, QVariant> linkData) override;
    /** True while the share database is ready. */
    bool makesPublicLinks() const override;
    QString path() const override;
    void removeChild(QString name) override;
    void removeAllChildren() override;
    void removePublicLink() override;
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
    QHash<QString, QVariant> getCustomAttributes() const override;
    QHash<QString, QVariant> getLinkData() const override;
    /** Copies to the local path @p destination (refused: "/", the item itself, its own subfolders). */
    bool copy(const QString &destination) override;
    /** Moves to the local path @p destination: a rename within one volume. */
    bool move(const QString &destination) override;
    /** Renames to the local path @p newName. */
    bool rename(const QString &newName) override;

    /** Adds a protected child @p name over @p localPath (theme items). */
    void addSymbolicLink(const QString &name, const QString &localPath);
    /** The nearest ancestor that is a directory, or null. */
    LocalResource *getParent();
    /** The parent of the tree resource this one stands for. */
    LocalResource *getParentResource_ptr();

    /** Re-reads the item's own state. */
    void doRefresh();
    /** Re-reads state and children unless @p force is false and the item is unchanged on disk. */
    void doRefreshAllInfo(bool force);
    /** Reloads only the custom attributes. */
    void doRefreshAttributes();
    void setOutdated();

    QString getRemotePath() const;
    QString getLocalPath() const;
    QString absoluteFilePath() const;
    QDateTime LastModifiedDayTime() const;

    bool isImage() const;
    bool isAudio() const;
    bool isVideo() const;
    bool isVector() const;
    /** Image, audio or vector; a video too while video covers are on. */
    bool hasIcon() const;

    QString getQuery() const;
    int getCurrentBackendType() const;
    QByteArray getMemBackendData() const;
    QString getMemBackendContentType() const;
    bool isActual() const;
    bool preventDelete() const;

    /**
     * The common finish of generated content: the in-memory backend holds
     * @p bytes with @p contentType, becomes current, and the ETag describes it.
     */
    void useGeneratedContent(const QByteArray &bytes, const QString &contentType);
    void setCustomAttribute(const QString &key, const QVariant &value);

    /** Produces the content a query asks for into the in-memory backend. */
    void processQuery();
    /** Reads the disk and runs processQuery() if a lookup postponed them (see CloneLookup); else nothing. */
    void runPendingWork();
    /** Re-reads the item's state unless it is current (see isCurrent()) and unchanged on disk. */
    void refreshIfStale();
    /**
     * The cached state still holds as far as the tree knows: it was read
     * after the last change made through any resource of the tree (any
     * request on any connection). What the user changes on disk shows in
     * the file's identity, size and times (LocalFileBackend::changedOnDisk()).
     */
    bool isCurrent() const;
    /** Every cached state read before now is stale: called by each change made through the tree. */
    static void treeChanged();
    /** The meta items of a query ("cover", "poster", "readme", "description", "title", "preview"). */
    bool parseMetaTags();

    /** Forgets @p child (cached child or clone). */
    void childRemoved(LocalResource *child);
    int childCount();
    qint64 cacheSize();

    /** A path element a lookup may follow. */
    static bool isSafeName(const QString &name);
    /** @p localPath lies inside this resource's share, symbolic links resolved. */
    bool isConfinedPath(const QString &localPath) const;
    /** This item and every step of @p path below it lie inside the share (reads the disk: hold no lock). */
    bool isConfinedWalk(const QStringList &path) const;
    /** @p localPath and every step of @p path below it lie at or below @p confinementRoot, links resolved. */
    static bool isConfinedWalk(const QString &confinementRoot, QString localPath, const QStringList &path);

    /** A folder node a lookup made on its way, not yet known to exist on disk. */
    struct MadeOnTheWay
    {
        LocalResource *node = nullptr;
        QString localPath;
    };
    /** What the disk says about one item, read without any lock (see readDisk() and publishRead()). */
    struct DiskRead
    {
        /** The tree's generation when the reading began. */
        quint64 generation = 0;
        std::shared_ptr<LocalFileBackend> probe;
        QHash<QString, QVariant> record;
    };
    /** One item a walk found or made, to be read from disk once the walk's locks are released. */
    struct WalkStep
    {
        /** Path of the item below the resource the walk began at. */
        QStringList path;
        QString localPath;
        QString remotePath;
        /** The item was made by the walk, or its state is known to be stale: it is read in any case. */
        bool mustRead = false;
        /** What the item's state was read from (compared with the disk when not mustRead). */
        LocalFileBackend::DiskStamp stamp;
        DiskRead read;
        bool wasRead = false;
    };

    /**
     * The lookups in three steps, so that no lock is held while the disk is
     * read: after isConfinedWalk() has passed without locks, walkChecked()
     * finds (with @p refresh, makes) the node in memory, under the locks,
     * noting in @p steps what is to be read; readSteps() reads the disk with
     * no lock held; publishSteps(), under the locks again, finds the nodes
     * by their paths (any may have gone meanwhile) and hands them what was read.
     */
    LocalResource *walkChecked(const QStringList &path, bool refresh, QList<WalkStep> *steps);
    static void readSteps(QList<WalkStep> *steps);
    void publishSteps(const QList<WalkStep> &steps);
    /** Reads the disk for the item at @p localPath (no lock of the tree needed). */
    static DiskRead readDisk(const QString &localPath, const QString &remotePath);
    /** Takes over @p read unless a reading that began later was published already. */
    void publishRead(const DiskRead &read);

    /** getChildClone() of a path that passed isConfinedWalk(); reads no disk under the locks. */
    CloudResource *getCheckedChildClone(const QStringList &path, const QString &query);

    /** Canonical root of the share this resource lies in (see isConfinedPath()). */
    QString confinementRoot() const { return m_confinementRoot; }

    /** Installs the picture hook for all resources; null leaves only the text items. */
    static void setPreviewHook(PreviewHook *maker);
    /** The installed hook; ResourcePreviews::instance() unless replaced. */
    static PreviewHook *previewHook();

    /** Video frames serve as covers; set from the setting "generateIconsFromVideos". */
    static std::atomic<bool> generateVidoCovers;

protected:
    /**
     * What every constructor does first: paths, backends and identity. A null
     * @p confinementRoot makes the item its own (the root of a share).
     */
    LocalResource(const QString &localPath, const QString &remotePath, const QString &name, const QString &query,
                  LocalResource *parent, const QString &confinementRoot);
    /** A cached child made from a listing record, without reading the disk again. */
    LocalResource(const QString &localPath, const QString &name, LocalResource *parent,
                  const QHash<QString, QVariant> &record);

    /** The walk of getChild() under the locks; the nodes it made go to @p created, to read the disk later. */
    LocalResource *doGetChild(QStringList path, bool refresh, QList<WalkStep> *steps, const QStringList &walked);
    /** The walk of getChildClone() under the locks; the first folder node it makes goes to @p made. */
    LocalResource *doGetChildClone(QStringList path, QString query, MadeOnTheWay *made);
    bool doRemoveChild(const QString &name);
    /** remove() under the lock; @p gone tells whether the item is no longer there. */
    bool removeLocked(bool force, bool *gone);
    /** move() or (@p rename) rename(), and the tree forgets the old path. */
    bool moveAway(const QString &destination, bool rename);
    void computeETag();
    void detachRelatives();
    /** Lets go of the clones made from this resource; s_cloneMutex is held. */
    void releaseClonesLocked();
    /** Deletes every cached child; the lock is held. */
    void deleteCachedChildren();
    /** Deletes @p child, which its parent no longer holds. */
    static void discard(LocalResource *child);

    /**
     * Lets go of @p node, which its parent no longer holds: it and every node
     * below it refuse lookups and drop their clones at once, and are deleted
     * when no visit of the tree is under way (at once, if none is).
     */
    static void retire(LocalResource *node);
    /** Retires every cached child; the lock is held. */
    void retireChildren();
    /** Lets go of the child @p name (when it is @p expected, if given) and everything below it. */
    void forgetChild(const QString &name, const LocalResource *expected);
    /** Where the tree keeps the item a clone stands for. */
    struct TreePlace
    {
        LocalResource *parent = nullptr;
        QString name;
    };
    /** The place of the item this clone stands for; empty for items of the tree and clones of a share. */
    TreePlace treePlace() const;
    /** The tree forgets the item this clone stood for (called inside a visit, no lock held). */
    static void forgetPlace(const TreePlace &place);
    /** Forgets @p made unless its folder exists on disk (inside a visit, no lock held). */
    static void forgetIfMissing(const MadeOnTheWay &made);
    void adoptClone(LocalResource *clone);

    QString m_remotePath;
    LocalFileBackend m_fileBackend;
    MemFileBackend m_memBackend;
    IResourceBackend *m_backend = &m_fileBackend;
    QString m_fileName;
    bool m_isCopy = false;
    bool m_deleting = false;
    /** Let go of by the tree (see retire()): lookups no longer pass through it. */
    bool m_retired = false;
    QHash<QString, QVariant> m_customAttributes;
    QHash<QString, LocalResource *> m_children;
    QList<LocalResource *> m_clones;
    LocalResource *m_origin = nullptr;
    LocalResource *m_parent = nullptr;
    QString m_etag;
    QString m_link;
    QHash<QString, QVariant> m_linkData;
    QString m_contentType;
    QString m_storageId;
    bool m_preventDelete = false;
    bool m_exists = false;
    bool m_readable = false;
    bool m_writable = false;
    bool m_executable = false;
    bool m_writeOpened = false;
    QDateTime m_lastModified = QDateTime::currentDateTime();
    QDateTime m_lastRead = QDateTime::fromMSecsSinceEpoch(0);
    QDateTime m_created = QDateTime::currentDateTime();
    bool m_parentExists = false;
    bool m_isDir = false;
    bool m_isFile = false;
    int m_blockSize = 0;
    qint64 m_bytesAvailable = 0;
    qint64 m_bytesUsed = 0;
    qint64 m_bytesFree = 0;
    qint64 m_bytesTotal = 0;
    QString m_id = QUuid::createUuid().toString();
    int m_backendType = 1;
    int m_nlink = 1;
    std::atomic<bool> m_actual{false};
    QString m_query;
    mutable ResourceMutex m_mutex;

    /** Canonical root of the share this resource lies in. */
    QString m_confinementRoot;
    /** The folder this resource registered as trusted (see ConfinedDir); empty for all but top-level items. */
    QString m_trustedRoot;
    /** Size of the generated content, readable without the lock. */
    std::atomic<qint64> m_memSize{0};
    /** processQuery() waits for the lookup that made this clone to release its locks. */
    bool m_queryPending = false;
    /** Reading the disk waits likewise. */
    bool m_refreshPending = false;
    /** The tree's generation when the state was read (see isCurrent()). */
    std::atomic<quint64> m_generation{0};
};
