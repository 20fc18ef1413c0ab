// Property records of local items and the listing of folders, with the
// per-entry cache that keeps repeated listings cheap.
#include "localfilebackend.h"

#include "localfileinternals.h"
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

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace LocalFiles;

namespace {

// Bounds the per-entry record cache (a few KiB per entry): enough for the
// folders in use at a time; past it the cache starts over.
constexpr int kMaxCachedRecords = 32768;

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

/** The expensive part of a record, cached per entry, and the whole record of a listing entry. */
struct CachedRecord
{
    // What the attributes were computed from.
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    qint64 size = 0;
    quint64 ino = 0;
    qint64 readMeStamp = -1;
    qint64 coverStamp = -1;
    bool videoCovers = false;
    QString contentType;
    QHash<QString, QVariant> custom;
    int fileCount = 0;
    // What the link answer was computed from.
    bool linkValid = false;
    quint64 linkGeneration = 0;
    QString linkItemPath;
    qint64 linkValidUntilMs = 0;
    QString link;
    QHash<QString, QVariant> linkData;
    // The whole listing record and the cheap fields it was built from, so
    // that an unchanged entry costs one stat and one lookup.
    bool fullValid = false;
    qint64 atimeMs = 0;
    qint64 btimeMs = 0;
    quint32 mode = 0;
    quint32 uid = 0;
    quint32 gid = 0;
    QString storageId;
    QHash<QString, QVariant> full;
};

std::mutex s_recordMutex;
QHash<QString, CachedRecord> s_records;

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

/** How much of a cached record still holds for an item in its current state. */
struct CacheState
{
    bool attrs = false;
    bool link = false;
    bool full = false;
};

CacheState judge(const CachedRecord &rec, const ItemStat &st, qint64 readMeStamp, qint64 coverStamp, bool videoCovers,
                 const QString &linkItemPath, const QString &storageId)
{
    CacheState state;
    state.attrs = rec.mtimeNs == st.mtimeNs && rec.ctimeNs == st.ctimeNs && rec.size == st.size && rec.ino == st.ino
               && rec.readMeStamp == readMeStamp && rec.coverStamp == coverStamp && rec.videoCovers == videoCovers;
    if (!state.attrs)
        return state;
    if (ShareLinks::ready()) {
        state.link = rec.linkValid && rec.linkGeneration == ShareLinks::generation() && rec.linkItemPath == linkItemPath
                  && (rec.linkValidUntilMs == 0 || QDateTime::currentMSecsSinceEpoch() < rec.linkValidUntilMs);
    } else {
        state.link = !rec.linkValid;
    }
    state.full = state.link && rec.fullValid && rec.atimeMs == st.atimeMs && rec.btimeMs == st.btimeMs
              && rec.mode == st.mode && rec.uid == st.uid && rec.gid == st.gid && rec.storageId == storageId;
    return state;
}

/**
 * Looks an item up in the record cache. On a full hit only the finished
 * record is copied to @p full; otherwise whatever is cached goes to @p rec.
 */
CacheState lookupCached(const QString &absPath, const ItemStat &st, qint64 readMeStamp, qint64 coverStamp,
                        bool videoCovers, const QString &linkItemPath, const QString &storageId, CachedRecord &rec,
                        QHash<QString, QVariant> *full = nullptr)
{
    if (!st.exists)
        return CacheState();
    std::lock_guard<std::mutex> lock(s_recordMutex);
    auto it = s_records.constFind(absPath);
    if (it == s_records.constEnd())
        return CacheState();
    const CacheState state = judge(it.value(), st, readMeStamp, coverStamp, videoCovers, linkItemPath, storageId);
    if (state.full && full)
        *full = it.value().full;
    else
        rec = it.value();
    return state;
}

/** Computes the attributes part: MIME type, description, tags, cover. */
void computeAttributes(const QString &absPath, const QString &fileName, const ItemStat &st, const Companions &c,
                       bool videoCovers, CachedRecord &rec)
{
    rec = CachedRecord();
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
void computeLink(const QString &linkItemPath, CachedRecord &rec, const QSet<QString> *linked = nullptr)
{
    rec.link.clear();
    rec.linkData.clear();
    rec.linkValid = false;
    rec.fullValid = false;
    if (!ShareLinks::ready())
        return;
    rec.linkGeneration = ShareLinks::generation();
    if (!linked || linked->contains(linkItemPath))
        rec.link = ShareLinks::linkFor(linkItemPath, rec.linkData);
    rec.linkValid = true;
    rec.linkItemPath = linkItemPath;
    rec.linkValidUntilMs = 0;
    const QDateTime expires = QDateTime::fromString(rec.linkData.value(QStringLiteral("expires")).toString(),
                                                    QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    if (expires.isValid())
        rec.linkValidUntilMs = expires.toMSecsSinceEpoch();
}

void storeCached(const QString &absPath, const ItemStat &st, const CachedRecord &rec)
{
    if (!st.exists)
        return;
    std::lock_guard<std::mutex> lock(s_recordMutex);
    if (s_records.size() >= kMaxCachedRecords)
        s_records.clear();
    s_records.insert(absPath, rec);
}

/** The expensive part of an item's record, from the cache when it still holds. */
void expensivePart(const QString &absPath, const QString &fileName, const ItemStat &st, const Companions &c,
                   bool videoCovers, const QString &linkItemPath, CachedRecord &rec)
{
    const CacheState state = lookupCached(absPath, st, c.readMeStamp, c.coverStamp, videoCovers, linkItemPath,
                                          QString(), rec);
    if (state.link)
        return;
    if (!state.attrs)
        computeAttributes(absPath, fileName, st, c, videoCovers, rec);
    computeLink(linkItemPath, rec);
    storeCached(absPath, st, rec);
}

struct Volume
{
    int blockSize = 0;
    qint64 available = 0;
    qint64 free = 0;
    qint64 total = 0;
};

QHash<QString, QVariant> buildRecord(const ItemStat &st, bool parentExists, const CachedRecord &rec,
                                     const QString &storageId, const Volume *volume, const QString &linkItemPath)
{
    QHash<QString, QVariant> data;
    data.reserve(24);
    if (st.exists) {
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
        data.insert(QStringLiteral("exists"), false);
        data.insert(QStringLiteral("parentExists"), parentExists);
    }
    data.insert(QStringLiteral("storageID"), storageId);
    QHash<QString, QVariant> custom = rec.custom;
    if (!rec.link.isEmpty()) {
        data.insert(QStringLiteral("link"), rec.link);
        data.insert(QStringLiteral("linkData"), rec.linkData);
        custom.insert(QStringLiteral("itemPath"), linkItemPath);
    }
    data.insert(QStringLiteral("customAttributes"), custom);
    return data;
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
    const QString id = QString::fromLatin1((localHostName().toUtf8() + storage.displayName().toUtf8()).toBase64());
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

    CachedRecord rec;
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
    return buildRecord(st, parentExists, rec, m_storageId, topLevel ? &volume : nullptr, itemPath);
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
        QByteArray raw;
        QString name;
        ItemStat st;
    };
    // One scan, one stat per entry; the companions of a file are its siblings
    // and are found in the same scan.
    std::vector<Entry> all;
    QHash<QString, int> byName;
    while (dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        Entry entry;
        entry.raw = QByteArray(e->d_name);
        if (!statAt(dirFd, entry.raw, false, entry.st))
            continue;
        entry.name = QFile::decodeName(entry.raw);
        byName.insert(entry.name, int(all.size()));
        all.push_back(std::move(entry));
    }

    QString remoteBase = m_remotePath;
    if (!remoteBase.startsWith(QLatin1Char('/')))
        remoteBase.prepend(QLatin1Char('/'));
    if (!remoteBase.endsWith(QLatin1Char('/')))
        remoteBase.append(QLatin1Char('/'));
    const QString dirPrefix = joinPath(dirPath, QString());

    auto siblingStamp = [&](const QString &name) -> qint64 {
        auto it = byName.constFind(name);
        return it == byName.constEnd() ? -1 : companionStamp(all[size_t(it.value())].st);
    };

    struct Pending
    {
        const Entry *entry;
        QString path;
        qint64 readMeStamp;
        qint64 coverStamp;
        QString itemPath;
        CachedRecord rec;
        CacheState state;
    };
    std::vector<Pending> pending;
    entries.reserve(int(all.size()));
    const QString readMeSuffix = QStringLiteral(".Readme.md");
    const QString coverSuffix = QStringLiteral(".cover.jpg");
    for (const Entry &entry : all) {
        if (entry.name.startsWith(QLatin1Char('.')) || entry.st.isLink || !(entry.st.isDir || entry.st.isFile))
            continue;
        qint64 readMeStamp = -1;
        qint64 coverStamp = -1;
        if (entry.st.isDir) {
            ItemStat companion;
            statAt(dirFd, entry.raw + "/Readme.md", false, companion);
            readMeStamp = companionStamp(companion);
            statAt(dirFd, entry.raw + "/folder.jpg", false, companion);
            coverStamp = companionStamp(companion);
        } else {
            const QString base = baseNameOf(entry.name);
            readMeStamp = suffixInList(entry.name, markdownText) ? companionStamp(entry.st)
                                                                 : siblingStamp(base + readMeSuffix);
            coverStamp = suffixInList(entry.name, images) ? companionStamp(entry.st) : siblingStamp(base + coverSuffix);
        }
        QString path = dirPrefix + entry.name;
        QString itemPath = remoteBase + entry.name;
        if (entry.st.isDir)
            itemPath.append(QLatin1Char('/'));
        CachedRecord rec;
        QHash<QString, QVariant> full;
        const CacheState state = lookupCached(path, entry.st, readMeStamp, coverStamp, videoCovers, itemPath,
                                              m_storageId, rec, &full);
        if (state.full) {
            entries.insert(entry.name, full);
            continue;
        }
        pending.push_back(Pending{&entry, path, readMeStamp, coverStamp, itemPath, rec, state});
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
    // with more than one core a second thread reads the tags meanwhile.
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
    std::thread tagReader;
    if (audioMisses.size() >= 32 && std::thread::hardware_concurrency() > 1) {
        tagReader = std::thread([&audioMisses, &attributesOf] {
            for (Pending *p : audioMisses)
                attributesOf(*p);
        });
    } else {
        for (Pending *p : audioMisses)
            attributesOf(*p);
    }
    for (Pending *p : otherMisses)
        attributesOf(*p);
    if (tagReader.joinable())
        tagReader.join();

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
        QHash<QString, QVariant> record = buildRecord(p.entry->st, true, p.rec, m_storageId, nullptr, p.itemPath);
        p.rec.full = record;
        p.rec.fullValid = true;
        p.rec.atimeMs = p.entry->st.atimeMs;
        p.rec.btimeMs = p.entry->st.btimeMs;
        p.rec.mode = p.entry->st.mode;
        p.rec.uid = p.entry->st.uid;
        p.rec.gid = p.entry->st.gid;
        p.rec.storageId = m_storageId;
        storeCached(p.path, p.entry->st, p.rec);
        entries.insert(p.entry->name, record);
    }
    return entries;
}

void LocalFileBackend::clearRecordCache()
{
    {
        std::lock_guard<std::mutex> lock(s_recordMutex);
        s_records.clear();
    }
    clearMimeCache();
}

int LocalFileBackend::recordCacheSize()
{
    std::lock_guard<std::mutex> lock(s_recordMutex);
    return s_records.size();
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
