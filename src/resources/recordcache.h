#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVector>

#include <mutex>

/**
 * The state of an item and of its companion files that a remembered record
 * was computed from, and how long its link answer counts.
 */
struct RecordState
{
    quint64 ino = 0;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    qint64 readMeStamp = -1;
    qint64 coverStamp = -1;
    bool videoCovers = false;
    /** The link answer below is the share database's answer for the item. */
    bool linkValid = false;
    quint64 linkGeneration = 0;
    /** When a link with an expiry date stops counting; 0 for none. */
    qint64 linkValidUntilMs = 0;
};

/**
 * The expensive part of one item's property record: what reading the disk
 * beyond one stat found (content type, description and tags, cover, the
 * entry count of a folder) and the share database's link answer, with the
 * state of the item and its companion files they were computed from.
 */
struct ItemAttributes : RecordState
{
    QString contentType;
    QHash<QString, QVariant> custom;
    int fileCount = 0;
    QString link;
    QHash<QString, QVariant> linkData;
};

/**
 * What the listings remember of the items they described, so that a
 * repeated listing of an unchanged folder costs one stat per entry.
 *
 * Each entry is a compact record of at most kMaxEntryBytes (counted with
 * the allocator's overhead): fixed fields for the identity, size and times
 * it was computed from, the content type as an index into a table of type
 * names, flags for the usual attributes (a title that is the file name, a
 * description that is the content type, ...) and one buffer holding the
 * name once and the few texts that differ from those. Attributes that don't
 * fit are not remembered; the listing then reads them again.
 *
 * Entries are grouped by folder. The whole cache stays below a number of
 * bytes given at construction (kDefaultMaxBytes): past it, the folders used
 * least recently are let go of; a single folder larger than the cap keeps
 * what it has and remembers no more.
 *
 * The cache does not judge whether an entry still holds: callers compare
 * the returned state with the disk. Thread-safe.
 */
class RecordCache
{
    struct Entry;

public:
    /** The most one remembered entry may cost. */
    static constexpr int kMaxEntryBytes = 256;
    /** The cap of the cache the listings share. */
    static constexpr qint64 kDefaultMaxBytes = qint64(32) * 1024 * 1024;

    explicit RecordCache(qint64 maxBytes = kDefaultMaxBytes);
    ~RecordCache();
    RecordCache(const RecordCache &) = delete;
    RecordCache &operator=(const RecordCache &) = delete;

    /** The cache of every listing in the program. */
    static RecordCache &instance();

    /**
     * One remembered entry as found: the state it was computed from, its
     * content type and entry count at once, its attributes and link answer
     * only when unpacked (a listing unpacks only what still holds).
     */
    class Record : public RecordState
    {
    public:
        QString contentType;
        int fileCount = 0;

        /**
         * The entry's custom attributes into @p custom and, when the link
         * answer counts, the link into @p link and @p linkData. @p name is
         * the item's name, which the entry holds only once.
         */
        void unpack(const QString &name, QHash<QString, QVariant> *custom, QString *link,
                    QHash<QString, QVariant> *linkData) const;

    private:
        friend class RecordCache;
        /** Fills the state from an entry's fields and its buffer (already in m_blob). */
        void take(const Entry &entry, int nameBytes);
        quint32 m_flags = 0;
        QByteArray m_blob;
        /** Where the attributes begin in the buffer, past the name and the state. */
        int m_attributesAt = 0;
    };

    /**
     * The remembered entry of the item whose name on disk is @p encodedName
     * in the local folder @p dir; its link answer counts only for the view
     * @p remoteDir (see the other find()). False when nothing is remembered.
     */
    bool find(const QString &dir, const QByteArray &encodedName, const QString &remoteDir, Record *out);
    /** A name as the disk has it: @p size bytes followed by a NUL; no name when @p bytes is null. */
    struct Name
    {
        const char *bytes = nullptr;
        int size = 0;
    };
    /**
     * find() of @p count names of one folder at once, under one lock (a
     * listing asks for its entries a slice at a time): @p found[i] tells
     * whether @p out[i] holds the entry of @p names[i]; a null name is
     * skipped. With @p typeNames, the caller's own copies of the content
     * types by their index (brought up to date here), the records' types
     * are taken from there: a type every record shares would otherwise have
     * its reference count written by every thread that lists at once.
     */
    void findMany(const QString &dir, const QString &remoteDir, const Name *names, int count, Record *out, bool *found,
                  QVector<QString> *typeNames = nullptr);

    /**
     * The remembered attributes of @p name in the local folder @p dir. The
     * link answer counts only when it was given for the same view of the
     * folder: @p remoteDir, the folder's path in the cloud's view ending in
     * "/" (or any other text that names the view). False when nothing is
     * remembered.
     */
    bool find(const QString &dir, const QString &name, const QString &remoteDir, ItemAttributes *out);
    /** find() with the name as the disk has it too (QFile::encodeName of @p name). */
    bool find(const QString &dir, const QByteArray &encodedName, const QString &name, const QString &remoteDir,
              ItemAttributes *out);
    /**
     * Remembers @p attrs for @p name in @p dir (replacing what was there);
     * the link answer only when it fits too. False when the entry can't be
     * remembered (too large, attributes of an unknown shape, no room).
     */
    bool store(const QString &dir, const QString &name, const QString &remoteDir, const ItemAttributes &attrs);
    /** store() with the name as the disk has it too (QFile::encodeName of @p name). */
    bool store(const QString &dir, const QByteArray &encodedName, const QString &name, const QString &remoteDir,
               const ItemAttributes &attrs);
    /** Forgets the item at the local path @p absPath and, for a folder, everything below it. */
    void forget(const QString &absPath);
    /** Forgets the entries of @p dir whose names are not in @p present (a scan of the whole folder). */
    void keepOnly(const QString &dir, const QSet<QString> &present);
    /** Something is remembered for @p name in @p dir. */
    bool contains(const QString &dir, const QString &name) const;
    /** Number of entries remembered for @p dir. */
    int entryCount(const QString &dir) const;
    void clear();

    /** Number of remembered entries. */
    int entryCount() const;
    /** Bytes the remembered entries cost, as counted against the cap. */
    qint64 bytes() const;
    qint64 maxBytes() const;
    /** Changes the cap (tests, memory pressure); lets go of folders at once when the cache is above it. */
    void setMaxBytes(qint64 maxBytes);

private:
    struct Folder;
    class NameKey;
    friend uint qHash(const NameKey &key, uint seed);

    /** What one entry costs with buffer @p blob: its hash node, a bucket and the buffer, as allocated. */
    static qint64 entryCost(const QByteArray &blob);
    /** The type's index in the table of type names; false when the table is full. */
    bool internType(const QString &type, quint16 *index);
    /** Lets go of the least recently used folders but @p keep until the cache costs at most @p target bytes. */
    void evictDownTo(qint64 target, const QString &keep);
    void eraseFolder(QHash<QString, Folder *>::iterator it);
    void eraseEntries(Folder *folder);

    qint64 m_maxBytes;
    mutable std::mutex m_mutex;
    QHash<QString, Folder *> m_folders;
    QVector<QString> m_typeNames;
    QHash<QString, quint16> m_typeIndex;
    qint64 m_bytes = 0;
    int m_entries = 0;
    quint64 m_tick = 0;
};
