// Property records of local items and the listing of folders; what the
// records cost to make is remembered in the RecordCache.
#include "localfilebackend.h"

#include "localfileinternals.h"
#include "recordcache.h"
#include "recordtemplate.h"
#include "sharelinks.h"

#include <QDateTime>
#include <QDir>
#include <QHostInfo>
#include <QSet>
#include <QStorageInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace LocalFiles;

namespace {

QVector<gid_t> supplementaryGroups()
{
    QVector<gid_t> groups(::getgroups(0, nullptr));
    if (!groups.isEmpty()) {
        const int n = ::getgroups(groups.size(), groups.data());
        groups.resize(qMax(0, n));
    }
    return groups;
}

/** Permission test from the mode bits, as the kernel decides for our own ids. */
bool permitted(const ItemStat &st, int bit)
{
    if (!st.exists)
        return false;
    static const uid_t euid = ::geteuid();
    static const gid_t egid = ::getegid();
    static const QVector<gid_t> groups = supplementaryGroups();
    if (euid == 0) {
        if (bit != 1)
            return true;
        return st.isDir || (st.mode & 0111);
    }
    int shift = 0;
    if (st.uid == euid)
        shift = 6;
    else if (st.gid == egid || groups.contains(gid_t(st.gid)))
        shift = 3;
    return st.mode & (quint32(bit) << shift);
}

QDateTime fromMs(qint64 ms)
{
    // UTC avoids a time-zone conversion per date; the instant is the same.
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString localHostName()
{
    static const QString name = QHostInfo::localHostName();
    return name;
}

std::mutex s_storageMutex;
QHash<quint64, QString> s_storageIds;

int countEntries(const QString &absDir)
{
    if (isResourcePath(absDir))
        return QDir(absDir).entryList(QDir::Files | QDir::Dirs | QDir::Drives | QDir::NoDotAndDotDot).size();
    DIR *dir = ::opendir(QFile::encodeName(absDir).constData());
    if (!dir)
        return 0;
    int count = 0;
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        ++count;
    }
    ::closedir(dir);
    return count;
}

// Entries a listing hands out at a time, and how many make a second thread worth its start.
constexpr size_t kSlice = 256;
constexpr size_t kWorthASecondThread = 2048;

/** How much of a remembered record still holds for an item in its current state. */
struct CacheState
{
    bool attrs = false;
    bool link = false;
};

/** The share database's state that link answers are judged by, taken once per listing. */
struct LinkState
{
    bool ready = false;
    quint64 generation = 0;

    static LinkState now() { return LinkState{ShareLinks::ready(), ShareLinks::generation()}; }
};

CacheState judge(const RecordState &rec, const ItemStat &st, qint64 readMeStamp, qint64 coverStamp, bool videoCovers,
                 const LinkState &links)
{
    CacheState state;
    state.attrs = rec.mtimeNs == st.mtimeNs && rec.ctimeNs == st.ctimeNs && rec.size == st.size && rec.ino == st.ino
               && rec.readMeStamp == readMeStamp && rec.coverStamp == coverStamp && rec.videoCovers == videoCovers;
    if (!state.attrs)
        return state;
    if (links.ready) {
        state.link = rec.linkValid && rec.linkGeneration == links.generation
                  && (rec.linkValidUntilMs == 0 || QDateTime::currentMSecsSinceEpoch() < rec.linkValidUntilMs);
    } else {
        state.link = !rec.linkValid;
    }
    return state;
}

/**
 * Looks the item @p name of the local folder @p dir up in the record cache;
 * @p remoteDir is the folder in the cloud's view (ending in "/"), which the
 * link answer belongs to. What is remembered goes to @p rec.
 */
CacheState lookupCached(const QString &dir, const QString &name, const QString &remoteDir, const ItemStat &st,
                        qint64 readMeStamp, qint64 coverStamp, bool videoCovers, ItemAttributes &rec)
{
    if (!st.exists || !RecordCache::instance().find(dir, name, remoteDir, &rec))
        return CacheState();
    return judge(rec, st, readMeStamp, coverStamp, videoCovers, LinkState::now());
}

/** Computes the attributes part: MIME type, description, tags, cover. */
void computeAttributes(const QString &absPath, const QString &fileName, const ItemStat &st, const Companions &c,
                       bool videoCovers, ItemAttributes &rec)
{
    rec = ItemAttributes();
    rec.mtimeNs = st.mtimeNs;
    rec.ctimeNs = st.ctimeNs;
    rec.size = st.size;
    rec.ino = st.ino;
    rec.readMeStamp = c.readMeStamp;
    rec.coverStamp = c.coverStamp;
    rec.videoCovers = videoCovers;
    rec.contentType = typeOf(absPath, fileName, st);
    rec.custom = customAttributes(absPath, fileName, st, rec.contentType, c, videoCovers);
    rec.fileCount = st.isDir ? countEntries(absPath) : 1;
}

/**
 * Asks the share database for the item's link (when it is ready). With
 * @p linked (every item path that has a link) an item without one needs no
 * question.
 */
void computeLink(const QString &linkItemPath, ItemAttributes &rec, const QSet<QString> *linked = nullptr)
{
    rec.link.clear();
    rec.linkData.clear();
    rec.linkValid = false;
    if (!ShareLinks::ready())
        return;
    rec.linkGeneration = ShareLinks::generation();
    if (!linked || linked->contains(linkItemPath))
        rec.link = ShareLinks::linkFor(linkItemPath, rec.linkData);
    rec.linkValid = true;
    rec.linkValidUntilMs = 0;
    // Most items have no link: parsing an empty date costs more than all the rest.
    const QString expiresText = rec.linkData.value(QStringLiteral("expires")).toString();
    if (expiresText.isEmpty())
        return;
    const QDateTime expires = QDateTime::fromString(expiresText, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    if (expires.isValid())
        rec.linkValidUntilMs = expires.toMSecsSinceEpoch();
}

/**
 * The cloud's view of the folder that holds the item @p fileName at
 * @p itemPath: its folder's path, ending in "/", where the item has its own
 * name there (a share's folder is named by the share instead: then the
 * item's whole path).
 */
QString viewOf(const QString &itemPath, const QString &fileName)
{
    int end = itemPath.size();
    while (end > 1 && itemPath.at(end - 1) == QLatin1Char('/'))
        --end;
    const int slash = itemPath.lastIndexOf(QLatin1Char('/'), end - 1);
    if (QStringRef(&itemPath, slash + 1, end - slash - 1) != fileName)
        return itemPath;
    return itemPath.left(slash + 1);
}

/** The expensive part of an item's record, from the cache when it still holds. */
void expensivePart(const QString &absPath, const QString &fileName, const ItemStat &st, const Companions &c,
                   bool videoCovers, const QString &linkItemPath, ItemAttributes &rec)
{
    const QString dir = dirOf(absPath);
    const QString remoteDir = viewOf(linkItemPath, fileName);
    const CacheState state = lookupCached(dir, fileName, remoteDir, st, c.readMeStamp, c.coverStamp, videoCovers, rec);
    if (state.link)
        return;
    if (!state.attrs)
        computeAttributes(absPath, fileName, st, c, videoCovers, rec);
    computeLink(linkItemPath, rec);
    if (st.exists)
        RecordCache::instance().store(dir, fileName, remoteDir, rec);
}

/**
 * Runs a listing's work over the entries [0, @p count) in slices. Each
 * thread taking part calls @p makeWorker() once for a worker of its own
 * (its own copies of shared texts: reference counts that two cores write to
 * cost more than the copies) and then calls it with slices (begin, end).
 * With enough entries and a second core, a second thread takes slices too.
 * Returns once every slice is done.
 */
template <typename MakeWorker>
void inSlices(size_t count, MakeWorker makeWorker)
{
    static const bool severalCores = std::thread::hardware_concurrency() > 1;
    std::atomic<size_t> next{0};
    auto run = [&] {
        auto worker = makeWorker();
        for (size_t begin = next.fetch_add(kSlice); begin < count; begin = next.fetch_add(kSlice))
            worker(begin, std::min(count, begin + kSlice));
    };
    std::thread helper;
    if (severalCores && count >= kWorthASecondThread) {
        try {
            helper = std::thread(run);
        } catch (const std::system_error &) {
            // No thread to be had: this one does it all.
        }
    }
    run();
    if (helper.joinable())
        helper.join();
}

/** A copy of @p text with data of its own. */
QString ownCopy(const QString &text)
{
    return QString(text.constData(), text.size());
}

struct Volume
{
    int blockSize = 0;
    qint64 available = 0;
    qint64 free = 0;
    qint64 total = 0;
};

/** What a record says beyond one stat: the expensive part, from the cache or computed. */
struct RecordParts
{
    const QString &contentType;
    int fileCount;
    const QHash<QString, QVariant> &custom;
    const QString &link;
    const QHash<QString, QVariant> &linkData;
};

// The keys of an existing item's record, in this order; a linked item's
// record has the last two too.
enum RecordKey {
    KeySize,
    KeyLastModDate,
    KeyCreatedDate,
    KeyLastReadDate,
    KeyContentType,
    KeyExists,
    KeyIsReadable,
    KeyIsWritable,
    KeyParentExists,
    KeyIsDir,
    KeyIsFile,
    KeyIsExecutable,
    KeyNlink,
    KeyStorageId,
    KeyCustomAttributes,
    KeyLink,
    KeyLinkData,
    RecordKeyCount
};

/** The template of an existing item's record (a listing's entries), this thread's own. */
const RecordTemplate &itemTemplate(bool linked)
{
    const auto keys = [](bool withLink) {
        QVector<QString> k{
            QStringLiteral("size"),         QStringLiteral("lastModDate"), QStringLiteral("createdDate"),
            QStringLiteral("lastReadDate"), QStringLiteral("contentType"), QStringLiteral("exists"),
            QStringLiteral("isReadable"),   QStringLiteral("isWritable"),  QStringLiteral("parentExists"),
            QStringLiteral("isDir"),        QStringLiteral("isFile"),      QStringLiteral("isExecutable"),
            QStringLiteral("nlink"),        QStringLiteral("storageID"),   QStringLiteral("customAttributes")};
        if (withLink)
            k << QStringLiteral("link") << QStringLiteral("linkData");
        return k;
    };
    thread_local const RecordTemplate plain(keys(false));
    thread_local const RecordTemplate withLink(keys(true));
    return linked ? withLink : plain;
}

QHash<QString, QVariant> buildRecord(const ItemStat &st, bool parentExists, const RecordParts &rec,
                                     const QString &storageId, const Volume *volume, const QString &linkItemPath)
{
    const bool linked = !rec.link.isEmpty();
    QHash<QString, QVariant> custom = rec.custom;
    if (linked)
        custom.insert(QStringLiteral("itemPath"), linkItemPath);
    if (st.exists && !volume) {
        // The shape of every entry of a listing.
        QVariant values[RecordKeyCount] = {
            QVariant(st.size),
            QVariant(fromMs(st.mtimeNs / 1000000)),
            QVariant(fromMs(st.btimeMs)),
            QVariant(fromMs(st.atimeMs)),
            QVariant(rec.contentType),
            QVariant(true),
            QVariant(permitted(st, 4)),
            QVariant(permitted(st, 2)),
            QVariant(parentExists),
            QVariant(st.isDir),
            QVariant(st.isFile),
            QVariant(permitted(st, 1)),
            QVariant(st.isDir ? rec.fileCount : 1),
            QVariant(storageId),
            QVariant(custom),
            linked ? QVariant(rec.link) : QVariant(),
            linked ? QVariant(rec.linkData) : QVariant(),
        };
        return itemTemplate(linked).make(values);
    }

    QHash<QString, QVariant> data;
    if (st.exists) {
        data.reserve(RecordKeyCount + 5);
        data.insert(QStringLiteral("size"), st.size);
        data.insert(QStringLiteral("lastModDate"), fromMs(st.mtimeNs / 1000000));
        data.insert(QStringLiteral("createdDate"), fromMs(st.btimeMs));
        data.insert(QStringLiteral("lastReadDate"), fromMs(st.atimeMs));
        data.insert(QStringLiteral("contentType"), rec.contentType);
        data.insert(QStringLiteral("exists"), true);
        data.insert(QStringLiteral("isReadable"), permitted(st, 4));
        data.insert(QStringLiteral("isWritable"), permitted(st, 2));
        data.insert(QStringLiteral("parentExists"), parentExists);
        data.insert(QStringLiteral("isDir"), st.isDir);
        data.insert(QStringLiteral("isFile"), st.isFile);
        data.insert(QStringLiteral("isExecutable"), permitted(st, 1));
        if (volume) {
            data.insert(QStringLiteral("blockSize"), volume->blockSize);
            data.insert(QStringLiteral("bytesAvailable"), volume->available);
            data.insert(QStringLiteral("bytesFree"), volume->free);
            data.insert(QStringLiteral("bytesTotal"), volume->total);
            data.insert(QStringLiteral("bytesUsed"),
                        volume->available < volume->total ? volume->total - volume->available : qint64(0));
        }
        data.insert(QStringLiteral("nlink"), st.isDir ? rec.fileCount : 1);
    } else {
        data.reserve(6);
        data.insert(QStringLiteral("exists"), false);
        data.insert(QStringLiteral("parentExists"), parentExists);
    }
    data.insert(QStringLiteral("storageID"), storageId);
    if (linked) {
        data.insert(QStringLiteral("link"), rec.link);
        data.insert(QStringLiteral("linkData"), rec.linkData);
    }
    data.insert(QStringLiteral("customAttributes"), custom);
    return data;
}

RecordParts partsOf(const ItemAttributes &rec)
{
    return RecordParts{rec.contentType, rec.fileCount, rec.custom, rec.link, rec.linkData};
}

} // namespace

namespace LocalFiles {

QString storageIdFor(const QString &path)
{
    // The nearest existing ancestor decides the volume of an item yet to be made.
    QString probe = path;
    ItemStat st;
    while (!statPath(probe, true, st)) {
        const QString up = QFileInfo(probe).absolutePath();
        if (up == probe || up.isEmpty())
            break;
        probe = up;
    }
    if (st.exists && !isResourcePath(probe)) {
        std::lock_guard<std::mutex> lock(s_storageMutex);
        auto it = s_storageIds.constFind(st.dev);
        if (it != s_storageIds.constEnd())
            return it.value();
    }
    const QStorageInfo storage(probe);
    QString id = QString::fromLatin1((localHostName().toUtf8() + storage.displayName().toUtf8()).toBase64());
    if (st.exists && !isResourcePath(probe)) {
        std::lock_guard<std::mutex> lock(s_storageMutex);
        s_storageIds.insert(st.dev, id);
    }
    return id;
}

} // namespace LocalFiles

int LocalFileBackend::getFileCount(const QFileInfo &info)
{
    return countEntries(info.absoluteFilePath());
}

QHash<QString, QVariant> LocalFileBackend::genData(const QFileInfo &info) const
{
    const QString path = info.absoluteFilePath();
    ItemStat st;
    statPath(path, true, st);
    if (!st.exists)
        statPath(path, true, st); // one more look: it may just have been made
    ItemStat parent;
    const bool parentExists = statPath(dirOf(path), true, parent) && parent.isDir;

    Companions c = companionsOf(path, info.fileName(), st.isDir);
    c.readMeStamp = companionStampOf(c.readMe);
    c.coverStamp = companionStampOf(c.cover);

    QString itemPath = (path == m_info.absoluteFilePath()) ? m_remotePath : joinPath(m_remotePath, info.fileName());
    if (!itemPath.startsWith(QLatin1Char('/')))
        itemPath.prepend(QLatin1Char('/'));
    while (itemPath.size() > 1 && itemPath.endsWith(QLatin1Char('/')))
        itemPath.chop(1);
    if (st.isDir)
        itemPath.append(QLatin1Char('/'));

    // What is gone from the disk is not remembered any more.
    if (!st.exists)
        RecordCache::instance().forget(path);
    ItemAttributes rec;
    expensivePart(path, info.fileName(), st, c, videoCovers(), itemPath, rec);

    Volume volume;
    const bool topLevel = m_isTopLevel && st.isDir && path == m_info.absoluteFilePath();
    if (topLevel) {
        const QStorageInfo storage(path);
        volume.blockSize = storage.blockSize();
        volume.available = storage.bytesAvailable();
        volume.free = storage.bytesFree();
        volume.total = storage.bytesTotal();
    }
    return buildRecord(st, parentExists, partsOf(rec), m_storageId, topLevel ? &volume : nullptr, itemPath);
}

QHash<QString, QHash<QString, QVariant>> LocalFileBackend::getEntryData() const
{
    const bool videoCovers = this->videoCovers();
    QHash<QString, QHash<QString, QVariant>> entries;
    const QString dirPath = m_info.absoluteFilePath();
    if (isResourcePath(dirPath)) {
        const QFileInfoList list = QDir(dirPath).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoSymLinks
                                                               | QDir::NoDotAndDotDot);
        for (const QFileInfo &child : list)
            entries.insert(child.fileName(), genData(child));
        return entries;
    }

    const int dirFd = ::open(QFile::encodeName(dirPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return entries;
    DIR *dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return entries;
    }
    struct Entry
    {
        /** Where the name as the disk has it begins in the buffer of names, and its length. */
        int nameAt = 0;
        int nameSize = 0;
        QString name;
        ItemStat st;
        /** Still there when it was looked at. */
        bool present = false;
    };
    // The names as the disk has them, one after the other, each ending in a
    // NUL: one buffer instead of one per entry.
    QByteArray nameBytes;
    std::vector<Entry> all;
    // Descriptions and covers beside files are stat'ed as they are met: the
    // threads below look at them while they go through their siblings.
    QHash<QString, qint64> companionStamps;
    while (dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const int size = int(std::strlen(e->d_name));
        all.emplace_back();
        all.back().nameAt = nameBytes.size();
        all.back().nameSize = size;
        nameBytes.append(e->d_name, size + 1);
        if (isCompanionName(e->d_name, size)) {
            ItemStat companion;
            if (statAt(dirFd, e->d_name, false, companion))
                companionStamps.insert(QString::fromLocal8Bit(e->d_name, size), companionStamp(companion));
        }
    }
    const auto rawName = [&nameBytes](const Entry &entry) { return nameBytes.constData() + entry.nameAt; };

    QString remoteBase = m_remotePath;
    if (!remoteBase.startsWith(QLatin1Char('/')))
        remoteBase.prepend(QLatin1Char('/'));
    if (!remoteBase.endsWith(QLatin1Char('/')))
        remoteBase.append(QLatin1Char('/'));
    const QString dirPrefix = joinPath(dirPath, QString());
    auto itemPathOf = [](const QString &base, const Entry &entry) {
        return base + entry.name + (entry.st.isDir ? QStringLiteral("/") : QString());
    };

    /** What the look at the disk and the cache found for one entry. */
    struct Looked
    {
        /** An item of the answer (not hidden, a link or a special file). */
        bool listed = false;
        /** Answered from the cache: the record is made. */
        bool answered = false;
        /** Not listed, yet remembered (asked for on its own once). */
        bool rememberedAside = false;
        qint64 readMeStamp = -1;
        qint64 coverStamp = -1;
        CacheState state;
        QHash<QString, QVariant> record;
        /** The remembered attributes when only the link answer is stale. */
        std::unique_ptr<ItemAttributes> attributes;
    };
    std::vector<Looked> looked(all.size());
    RecordCache &cache = RecordCache::instance();
    const LinkState links = LinkState::now();
    const QString readMeSuffix = QStringLiteral(".Readme.md");
    const QString coverSuffix = QStringLiteral(".cover.jpg");
    // One stat per entry, then the cache is asked for the slice.
    inSlices(all.size(), [&] {
        return [&, storageId = ownCopy(m_storageId), base = ownCopy(remoteBase),
                types = QVector<QString>()](size_t begin, size_t end) mutable {
            auto siblingStamp = [&](const QString &name, const QString &suffix) -> qint64 {
                return companionStamps.isEmpty() ? -1 : companionStamps.value(baseNameOf(name) + suffix, -1);
            };
            RecordCache::Name names[kSlice];
            for (size_t i = begin; i < end; ++i) {
                Entry &entry = all[i];
                Looked &look = looked[i];
                const char *raw = rawName(entry);
                entry.present = statAt(dirFd, raw, false, entry.st);
                if (!entry.present)
                    continue;
                entry.name = QString::fromLocal8Bit(raw, entry.nameSize);
                if (entry.name.startsWith(QLatin1Char('.')) || entry.st.isLink
                    || !(entry.st.isDir || entry.st.isFile)) {
                    // Asked for one by one, such an item may be remembered too.
                    look.rememberedAside = cache.contains(dirPath, entry.name);
                    continue;
                }
                look.listed = true;
                names[i - begin] = RecordCache::Name{raw, entry.nameSize};
                if (entry.st.isDir) {
                    const QByteArray folder(raw, entry.nameSize);
                    ItemStat companion;
                    statAt(dirFd, folder + "/Readme.md", false, companion);
                    look.readMeStamp = companionStamp(companion);
                    statAt(dirFd, folder + "/folder.jpg", false, companion);
                    look.coverStamp = companionStamp(companion);
                } else {
                    look.readMeStamp = suffixInList(entry.name, markdownText) ? companionStamp(entry.st)
                                                                              : siblingStamp(entry.name, readMeSuffix);
                    look.coverStamp = suffixInList(entry.name, images) ? companionStamp(entry.st)
                                                                       : siblingStamp(entry.name, coverSuffix);
                }
            }
            RecordCache::Record found[kSlice];
            bool isFound[kSlice];
            cache.findMany(dirPath, remoteBase, names, int(end - begin), found, isFound, &types);
            for (size_t i = begin; i < end; ++i) {
                Looked &look = looked[i];
                if (!look.listed || !isFound[i - begin])
                    continue;
                const Entry &entry = all[i];
                const RecordCache::Record &record = found[i - begin];
                look.state = judge(record, entry.st, look.readMeStamp, look.coverStamp, videoCovers, links);
                if (look.state.link) {
                    // Straight from the remembered entry into the answer.
                    QHash<QString, QVariant> custom;
                    QString link;
                    QHash<QString, QVariant> linkData;
                    record.unpack(entry.name, &custom, &link, &linkData);
                    // The item's path is part of the record only when it has a link.
                    look.record = buildRecord(entry.st, true,
                                              RecordParts{record.contentType, record.fileCount, custom, link, linkData},
                                              storageId, nullptr, link.isEmpty() ? QString() : itemPathOf(base, entry));
                    look.answered = true;
                } else if (look.state.attrs) {
                    look.attributes.reset(new ItemAttributes);
                    ItemAttributes &rec = *look.attributes;
                    static_cast<RecordState &>(rec) = record;
                    rec.contentType = record.contentType;
                    rec.fileCount = record.fileCount;
                    record.unpack(entry.name, &rec.custom, &rec.link, &rec.linkData);
                }
            }
        };
    });

    struct Pending
    {
        const Entry *entry;
        QString path;
        qint64 readMeStamp;
        qint64 coverStamp;
        QString itemPath;
        ItemAttributes rec;
        CacheState state;
    };
    // Entries of this folder the cache holds after the listing; more in the
    // cache means some vanished from the disk.
    int remembered = 0;
    std::vector<Pending> pending;
    entries.reserve(int(all.size()));
    for (size_t i = 0; i < all.size(); ++i) {
        Looked &look = looked[i];
        const Entry &entry = all[i];
        if (!look.listed) {
            remembered += look.rememberedAside ? 1 : 0;
            continue;
        }
        if (look.answered) {
            entries[entry.name].swap(look.record);
            ++remembered;
            continue;
        }
        ItemAttributes rec;
        if (look.attributes)
            rec = std::move(*look.attributes);
        pending.push_back(Pending{&entry, dirPrefix + entry.name, look.readMeStamp, look.coverStamp,
                                  itemPathOf(remoteBase, entry), std::move(rec), look.state});
    }
    ::closedir(dir);

    auto attributesOf = [videoCovers](Pending &p) {
        Companions c = companionsOf(p.path, p.entry->name, p.entry->st.isDir);
        c.readMeStamp = p.readMeStamp;
        c.coverStamp = p.coverStamp;
        computeAttributes(p.path, p.entry->name, p.entry->st, c, videoCovers, p.rec);
    };
    // Reading audio tags is most of a first listing's work and shares nothing
    // with the rest (the MIME database serialises its callers): on a machine
    // with more than one core a second thread reads the tags meanwhile and
    // then helps with the other entries. Only that thread reads tags.
    std::vector<Pending *> audioMisses;
    std::vector<Pending *> otherMisses;
    for (Pending &p : pending) {
        if (p.state.attrs)
            continue;
        if (!p.entry->st.isDir && suffixInList(p.entry->name, audio))
            audioMisses.push_back(&p);
        else
            otherMisses.push_back(&p);
    }
    std::atomic<size_t> nextOther{0};
    auto workOnOthers = [&otherMisses, &nextOther, &attributesOf] {
        for (size_t i = nextOther++; i < otherMisses.size(); i = nextOther++)
            attributesOf(*otherMisses[i]);
    };
    std::thread helper;
    if (audioMisses.size() + otherMisses.size() >= 64 && std::thread::hardware_concurrency() > 1) {
        helper = std::thread([&audioMisses, &attributesOf, &workOnOthers] {
            for (Pending *p : audioMisses)
                attributesOf(*p);
            workOnOthers();
        });
    } else {
        for (Pending *p : audioMisses)
            attributesOf(*p);
    }
    workOnOthers();
    if (helper.joinable())
        helper.join();

    // Many entries without a known link answer: one look at all links
    // instead of one question per entry.
    int linkQuestions = 0;
    for (const Pending &p : pending)
        linkQuestions += p.state.link ? 0 : 1;
    QSet<QString> linked;
    const bool bulk = linkQuestions > 16 && ShareLinks::ready();
    if (bulk) {
        const QMap<QString, QString> items = ShareLinks::linkItems();
        for (const QString &itemPath : items)
            linked.insert(itemPath);
    }
    for (Pending &p : pending) {
        if (!p.state.link)
            computeLink(p.itemPath, p.rec, bulk ? &linked : nullptr);
        entries.insert(p.entry->name, buildRecord(p.entry->st, true, partsOf(p.rec), m_storageId, nullptr, p.itemPath));
        const QByteArray raw(rawName(*p.entry), p.entry->nameSize);
        remembered += cache.store(dirPath, raw, p.entry->name, remoteBase, p.rec) ? 1 : 0;
    }
    if (cache.entryCount(dirPath) > remembered) {
        QSet<QString> present;
        present.reserve(int(all.size()));
        for (const Entry &entry : all) {
            if (entry.present)
                present.insert(entry.name);
        }
        cache.keepOnly(dirPath, present);
    }
    return entries;
}

void LocalFileBackend::clearRecordCache()
{
    RecordCache::instance().clear();
    clearMimeCache();
}

int LocalFileBackend::recordCacheSize()
{
    return RecordCache::instance().entryCount();
}

qint64 LocalFileBackend::recordCacheBytes()
{
    return RecordCache::instance().bytes();
}

QString LocalFileBackend::canonicalPath(const QString &path)
{
    if (isResourcePath(path))
        return QDir::cleanPath(path);
    return canonicalForm(path);
}

bool LocalFileBackend::isWithin(const QString &canonicalRoot, const QString &path)
{
    if (isResourcePath(path))
        return isResourcePath(canonicalRoot)
            && (QDir::cleanPath(path) == canonicalRoot
                || QDir::cleanPath(path).startsWith(canonicalRoot + QLatin1Char('/')));
    // A dangling link could be written through to wherever it points.
    const QFileInfo info(path);
    if (info.isSymLink() && !info.exists())
        return false;
    const QString canonical = canonicalForm(path);
    if (canonical.isEmpty())
        return false;
    if (canonicalRoot == QLatin1String("/"))
        return true;
    return canonical == canonicalRoot || canonical.startsWith(canonicalRoot + QLatin1Char('/'));
}
