#include "localfilebackend.h"

#include "cloudresource.h"
#include "localresource.h"
#include "sharelinks.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QHostInfo>
#include <QSet>
#include <QStorageInfo>

#include <fileref.h>
#include <tag.h>
#include <tstring.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

QMimeDatabase LocalFileBackend::m_db;
const QString LocalFileBackend::images = QStringLiteral("jpeg,jpg,png,bmp,gif");
const QString LocalFileBackend::audio = QStringLiteral("mp3,wav,flac,ogg,m4a,m4b");
const QString LocalFileBackend::video = QStringLiteral("mp4,ogv,mov,webm,mkv,avi");
const QString LocalFileBackend::markdownText = QStringLiteral("md,txt");
const QString LocalFileBackend::vectorformats = QStringLiteral("svg");

namespace {

const QString kFolder = QStringLiteral("folder");

// Bounds the per-entry record cache (a few KiB per entry): enough for the
// folders in use at a time; past it the cache starts over.
constexpr int kMaxCachedRecords = 32768;

/** What one stat call tells about an item. */
struct ItemStat
{
    bool exists = false;
    bool isDir = false;
    bool isFile = false;
    bool isLink = false;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 atimeMs = 0;
    qint64 btimeMs = 0;
    quint32 mode = 0;
    quint32 uid = 0;
    quint32 gid = 0;
    quint64 dev = 0;
    quint64 ino = 0;
};

bool isResourcePath(const QString &path)
{
    return path.startsWith(QLatin1Char(':'));
}

bool statAt(int dirfd, const QByteArray &name, bool follow, ItemStat &out)
{
    out = ItemStat();
    struct statx stx;
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(dirfd, name.constData(), flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
        return false;
    out.exists = true;
    const mode_t type = stx.stx_mode & S_IFMT;
    out.isDir = type == S_IFDIR;
    out.isFile = type == S_IFREG;
    out.isLink = type == S_IFLNK;
    out.size = qint64(stx.stx_size);
    out.mtimeNs = qint64(stx.stx_mtime.tv_sec) * 1000000000LL + stx.stx_mtime.tv_nsec;
    out.atimeMs = qint64(stx.stx_atime.tv_sec) * 1000LL + stx.stx_atime.tv_nsec / 1000000;
    // Without a birth time the last status change is the closest thing.
    const auto &born = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime;
    out.btimeMs = qint64(born.tv_sec) * 1000LL + born.tv_nsec / 1000000;
    out.mode = stx.stx_mode;
    out.uid = stx.stx_uid;
    out.gid = stx.stx_gid;
    out.dev = (quint64(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
    out.ino = stx.stx_ino;
    return true;
}

/** Stat of a path; Qt resource paths are read through QFileInfo. */
bool statPath(const QString &path, bool follow, ItemStat &out)
{
    if (isResourcePath(path)) {
        out = ItemStat();
        const QFileInfo info(path);
        if (!info.exists())
            return false;
        out.exists = true;
        out.isDir = info.isDir();
        out.isFile = info.isFile();
        out.size = info.size();
        out.mtimeNs = info.lastModified().toMSecsSinceEpoch() * 1000000LL;
        out.atimeMs = out.mtimeNs / 1000000LL;
        out.btimeMs = out.atimeMs;
        out.mode = (out.isDir ? (S_IFDIR | 0555) : (S_IFREG | 0444));
        out.uid = ::geteuid();
        out.gid = ::getegid();
        return true;
    }
    return statAt(AT_FDCWD, QFile::encodeName(path), follow, out);
}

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

QString baseNameOf(const QString &fileName)
{
    const int dot = fileName.indexOf(QLatin1Char('.'));
    return dot < 0 ? fileName : fileName.left(dot);
}

QString suffixOf(const QString &fileName)
{
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot + 1);
}

bool suffixInList(const QString &fileName, const QString &list)
{
    const QString suffix = suffixOf(fileName);
    if (suffix.isEmpty())
        return false;
    return list.contains(suffix.toLower());
}

QString dirOf(const QString &absPath)
{
    const int slash = absPath.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : absPath.left(slash);
}

QString nameOf(const QString &absPath)
{
    return absPath.mid(absPath.lastIndexOf(QLatin1Char('/')) + 1);
}

QString joinPath(const QString &dir, const QString &name)
{
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

// The MIME type of a name is decided by its glob patterns unless they leave
// it open; such answers are kept per complete suffix so a listing asks the
// database once per suffix instead of once per file.
std::mutex s_mimeMutex;
QHash<QString, QString> s_mimeBySuffix;
// The name decides nothing: only the content can.
const QString kContentOnly = QStringLiteral("?content");
// Several types claim the name: name and content decide together.
const QString kNameAndContent = QStringLiteral("?both");

QString lookupMime(const QString &absPath, const QString &fileName)
{
    const int dot = fileName.indexOf(QLatin1Char('.'));
    QString known;
    if (dot > 0 && dot < fileName.size() - 1) {
        const QString complete = fileName.mid(dot + 1);
        {
            std::lock_guard<std::mutex> lock(s_mimeMutex);
            known = s_mimeBySuffix.value(complete);
        }
        if (known.isEmpty()) {
            const QList<QMimeType> byName = LocalFileBackend::m_db.mimeTypesForFileName(QStringLiteral("x.")
                                                                                        + complete);
            known = byName.size() == 1 ? byName.first().name() : byName.isEmpty() ? kContentOnly : kNameAndContent;
            std::lock_guard<std::mutex> lock(s_mimeMutex);
            if (s_mimeBySuffix.size() > 4096)
                s_mimeBySuffix.clear();
            s_mimeBySuffix.insert(complete, known);
        }
        if (!known.startsWith(QLatin1Char('?')))
            return known;
    }
    if (known == kContentOnly) {
        // What default matching does once no name pattern matched, without
        // matching the name patterns again.
        QFile file(absPath);
        if (file.open(QIODevice::ReadOnly))
            return LocalFileBackend::m_db.mimeTypeForData(&file).name();
    }
    // Default matching: the name, then a bounded look at the content.
    return LocalFileBackend::m_db.mimeTypeForFile(absPath).name();
}

/** State of a companion file: its modification time, -1 when absent. */
qint64 companionStamp(const ItemStat &st)
{
    // A companion that is a symbolic link could lead outside the share; it
    // counts as absent.
    return (st.exists && st.isFile) ? st.mtimeNs : -1;
}

qint64 companionStampOf(const QString &path)
{
    ItemStat st;
    statPath(path, false, st);
    return companionStamp(st);
}

QString textDateOfNs(qint64 ns)
{
    // The text has whole seconds; items saved together share it.
    thread_local qint64 lastSecond = -1;
    thread_local QString lastText;
    const qint64 second = ns / 1000000000LL;
    if (second != lastSecond) {
        lastText = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(Qt::TextDate);
        lastSecond = second;
    }
    return lastText;
}

/** Where an item's companion files are and what state they are in. */
struct Companions
{
    QString readMe;
    qint64 readMeStamp = -1;
    QString cover;
    qint64 coverStamp = -1;
};

void readDescription(const QString &fileName, const QString &mimeName, const Companions &c,
                     QHash<QString, QVariant> &attrs)
{
    // One bounded read: a description is a few lines at the top of the file.
    constexpr qint64 kHead = 16 * 1024;
    QFile file(c.readMe);
    if (c.readMeStamp < 0 || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        attrs.insert(QStringLiteral("title"), fileName);
        attrs.insert(QStringLiteral("description"), mimeName);
        attrs.insert(QStringLiteral("longdescr"), false);
        return;
    }
    char head[kHead];
    const qint64 got = qMax<qint64>(0, file.read(head, kHead));
    const bool wholeFile = got < kHead;
    file.close();
    int at = 0;
    auto atEnd = [&]() { return at >= got && wholeFile; };
    auto exhausted = [&]() { return at >= got; };
    auto nextLine = [&]() {
        int end = at;
        while (end < got && head[end] != '\n')
            ++end;
        QString line = QString::fromUtf8(head + at, end - at);
        at = end < got ? end + 1 : end;
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        return line;
    };
    auto isUnderline = [](const QString &trimmed) {
        return trimmed.startsWith(QLatin1String("==")) || trimmed.startsWith(QLatin1String("--"));
    };

    const QString first = nextLine().trimmed();
    if (first.isEmpty()) {
        attrs.insert(QStringLiteral("title"), QString());
        attrs.insert(QStringLiteral("customtitle"), false);
    } else {
        attrs.insert(QStringLiteral("title"), first);
        attrs.insert(QStringLiteral("customtitle"), true);
    }
    QStringList buffer;
    if (!exhausted()) {
        const QString second = nextLine();
        if (!isUnderline(second.trimmed()))
            buffer.append(second);
    }
    for (int read = 0; read < 3 && !exhausted(); ++read) {
        const QString line = nextLine();
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        if (isUnderline(trimmed)) {
            // The line before an underline was a heading, not description.
            if (!buffer.isEmpty())
                buffer.removeLast();
            break;
        }
        if (trimmed.startsWith(QLatin1Char('#')))
            continue;
        buffer.append(line);
    }
    const QString description = buffer.join(QLatin1Char('\n')).trimmed();
    if (description.isEmpty()) {
        attrs.insert(QStringLiteral("description"), QString());
        attrs.insert(QStringLiteral("longdescr"), false);
    } else {
        attrs.insert(QStringLiteral("description"), description);
        attrs.insert(QStringLiteral("longdescr"), !atEnd());
        attrs.insert(QStringLiteral("customdescr"), true);
    }
    attrs.insert(QStringLiteral("descrVersion"), ShareLinks::stringToHash(textDateOfNs(c.readMeStamp)));
}

QString fromTagString(const TagLib::String &s)
{
    return QString::fromUtf8(s.toCString(true));
}

/** Reads the tags of an audio file; false when it has none. */
bool readAudioTags(const QString &absPath, QHash<QString, QVariant> &attrs)
{
    const QByteArray name = QFile::encodeName(absPath);
    // Only the tags are used, so the audio properties (which may scan the
    // stream) are not read.
    TagLib::FileRef ref(name.constData(), false);
    if (ref.isNull() || !ref.tag() || ref.tag()->isEmpty())
        return false;
    const TagLib::Tag *tag = ref.tag();
    attrs.insert(QStringLiteral("cover"), true);
    attrs.insert(QStringLiteral("album"), fromTagString(tag->album()));
    attrs.insert(QStringLiteral("artist"), fromTagString(tag->artist()));
    const QString title = fromTagString(tag->title());
    if (!attrs.value(QStringLiteral("customtitle")).toBool() && !title.isEmpty()) {
        attrs.insert(QStringLiteral("title"), title);
        attrs.insert(QStringLiteral("customtitle"), true);
    }
    const QString comment = fromTagString(tag->comment());
    if (!attrs.value(QStringLiteral("customdescr")).toBool() && !comment.isEmpty()) {
        attrs.insert(QStringLiteral("description"), comment);
        attrs.insert(QStringLiteral("customdescr"), true);
    }
    return true;
}

QHash<QString, QVariant> customAttributes(const QString &absPath, const QString &fileName, bool isDir,
                                          const QString &mimeName, const Companions &c)
{
    QHash<QString, QVariant> attrs;
    attrs.insert(QStringLiteral("customtitle"), false);
    attrs.insert(QStringLiteral("customdescr"), false);
    attrs.insert(QStringLiteral("longdescr"), false);
    readDescription(fileName, mimeName, c, attrs);

    if (!isDir && suffixInList(fileName, LocalFileBackend::audio) && readAudioTags(absPath, attrs))
        return attrs;

    bool hasCover = c.coverStamp >= 0;
    const bool videoCovers = LocalResource::generateVidoCovers.load();
    if (!isDir && suffixInList(fileName, LocalFileBackend::video)) {
        hasCover = hasCover || videoCovers;
        attrs.insert(QStringLiteral("videoProcessor"), videoCovers);
    }
    attrs.insert(QStringLiteral("preview"), mimeName.startsWith(QLatin1String("image")) || hasCover);
    attrs.insert(QStringLiteral("cover"), hasCover);
    if (hasCover) {
        attrs.insert(QStringLiteral("coverImage"), nameOf(c.cover));
        // A video frame not made yet has no file; its version follows the name.
        const QString stamp = c.coverStamp >= 0 ? textDateOfNs(c.coverStamp) : QString();
        attrs.insert(QStringLiteral("coverVersion"), ShareLinks::stringToHash(stamp));
    }
    return attrs;
}

/** The expensive part of a record, cached per entry, and the whole record of a listing entry. */
struct CachedRecord
{
    // What the attributes were computed from.
    qint64 mtimeNs = 0;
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

CacheState judge(const CachedRecord &rec, const ItemStat &st, qint64 readMeStamp, qint64 coverStamp,
                 const QString &linkItemPath, const QString &storageId)
{
    CacheState state;
    state.attrs = rec.mtimeNs == st.mtimeNs && rec.size == st.size && rec.ino == st.ino
               && rec.readMeStamp == readMeStamp && rec.coverStamp == coverStamp
               && rec.videoCovers == LocalResource::generateVidoCovers.load();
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
                        const QString &linkItemPath, const QString &storageId, CachedRecord &rec,
                        QHash<QString, QVariant> *full = nullptr)
{
    if (!st.exists)
        return CacheState();
    std::lock_guard<std::mutex> lock(s_recordMutex);
    auto it = s_records.constFind(absPath);
    if (it == s_records.constEnd())
        return CacheState();
    const CacheState state = judge(it.value(), st, readMeStamp, coverStamp, linkItemPath, storageId);
    if (state.full && full)
        *full = it.value().full;
    else
        rec = it.value();
    return state;
}

/** Computes the attributes part: MIME type, description, tags, cover. */
void computeAttributes(const QString &absPath, const QString &fileName, const ItemStat &st, const Companions &c,
                       CachedRecord &rec)
{
    rec = CachedRecord();
    rec.mtimeNs = st.mtimeNs;
    rec.size = st.size;
    rec.ino = st.ino;
    rec.readMeStamp = c.readMeStamp;
    rec.coverStamp = c.coverStamp;
    rec.videoCovers = LocalResource::generateVidoCovers.load();
    rec.contentType = st.isDir ? kFolder : lookupMime(absPath, fileName);
    rec.custom = customAttributes(absPath, fileName, st.isDir, rec.contentType, c);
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
                   const QString &linkItemPath, CachedRecord &rec)
{
    const CacheState state = lookupCached(absPath, st, c.readMeStamp, c.coverStamp, linkItemPath, QString(), rec);
    if (state.link)
        return;
    if (!state.attrs)
        computeAttributes(absPath, fileName, st, c, rec);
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

Companions companionsOf(const QString &absPath, const QString &fileName, bool isDir)
{
    Companions c;
    if (isDir) {
        c.readMe = absPath + QStringLiteral("/Readme.md");
        c.cover = absPath + QStringLiteral("/folder.jpg");
    } else {
        const QString dir = dirOf(absPath);
        const QString base = baseNameOf(fileName);
        c.readMe = suffixInList(fileName, LocalFileBackend::markdownText)
                     ? absPath
                     : joinPath(dir, base + QStringLiteral(".Readme.md"));
        c.cover = suffixInList(fileName, LocalFileBackend::images) ? absPath
                                                                   : joinPath(dir, base + QStringLiteral(".cover.jpg"));
    }
    return c;
}

/** Canonical form of a path that may not exist yet: the nearest existing ancestor, resolved, plus the rest. */
QString canonicalForm(const QString &path)
{
    QString probe = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList rest;
    while (true) {
        const QString canonical = QFileInfo(probe).canonicalFilePath();
        if (!canonical.isEmpty()) {
            QString result = canonical;
            for (auto it = rest.crbegin(); it != rest.crend(); ++it)
                result = joinPath(result, *it);
            return result;
        }
        // A dangling link on the way leads somewhere unknown.
        if (QFileInfo(probe).isSymLink())
            return QString();
        const int slash = probe.lastIndexOf(QLatin1Char('/'));
        if (slash < 0 || probe == QLatin1String("/"))
            return QDir::cleanPath(path);
        rest.append(probe.mid(slash + 1));
        probe = slash == 0 ? QStringLiteral("/") : probe.left(slash);
    }
}

bool removeIfOther(const QString &path, const QString &keep)
{
    if (path == keep)
        return true;
    return !QFileInfo::exists(path) || QFile::remove(path);
}

} // namespace

LocalFileBackend::LocalFileBackend(const QString &localPath, const QString &remotePath, QObject *parent)
    : IResourceBackend(parent)
    , m_file(localPath)
    , m_info(localPath)
{
    m_storageId = storageIdFor(m_info.absoluteFilePath());
    setRemotePath(remotePath);
}

LocalFileBackend::~LocalFileBackend()
{
    close();
}

void LocalFileBackend::setRemotePath(const QString &remotePath)
{
    m_remotePath = remotePath;
    // A share folder itself ("/Music") carries the figures of its volume.
    QString normalised = remotePath;
    if (!normalised.startsWith(QLatin1Char('/')))
        normalised.prepend(QLatin1Char('/'));
    while (normalised.size() > 1 && normalised.endsWith(QLatin1Char('/')))
        normalised.chop(1);
    m_isTopLevel = m_info.isDir() && normalised.size() > 1 && normalised.count(QLatin1Char('/')) == 1;
}

bool LocalFileBackend::open(OpenMode mode)
{
    if (m_file.isOpen())
        close();
    // Unbuffered: a write the disk refuses (full, quota) fails when it is
    // made, not later at close, after the cloud was told it succeeded.
    if (!m_file.open(mode | QIODevice::Unbuffered)) {
        m_handle = -1;
        return false;
    }
    QIODevice::open(mode | QIODevice::Unbuffered);
    if ((mode & QIODevice::ReadWrite) == QIODevice::ReadWrite
        || (mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate)))
        m_writing = true;
    m_handle = ++CloudResource::m_Handle;
    return true;
}

void LocalFileBackend::close()
{
    if (!m_file.isOpen())
        return;
    m_handle = 0;
    --CloudResource::m_Handle;
    m_file.close();
    QIODevice::close();
}

qint64 LocalFileBackend::size() const
{
    return m_info.size();
}

bool LocalFileBackend::seek(qint64 pos)
{
    if (!m_file.isOpen() || !m_file.seek(pos))
        return false;
    QIODevice::seek(pos);
    return true;
}

bool LocalFileBackend::atEnd() const
{
    return !m_file.isOpen() || m_file.atEnd();
}

QByteArray LocalFileBackend::readFromPosition(qint64 pos, qint64 len)
{
    if (!m_file.isOpen() || len < 0 || !m_file.seek(pos))
        return QByteArray();
    const QByteArray bytes = m_file.read(len);
    // The device's position follows, as after a seek and a read.
    QIODevice::seek(pos + bytes.size());
    return bytes;
}

qint64 LocalFileBackend::readData(char *data, qint64 maxSize)
{
    return m_file.read(data, maxSize);
}

qint64 LocalFileBackend::writeData(const char *data, qint64 maxSize)
{
    return m_file.write(data, maxSize);
}

bool LocalFileBackend::RefreshInfo(CloudResource *resource)
{
    m_info.refresh();
    if (resource)
        resource->LoadData(genData(m_info));
    return true;
}

bool LocalFileBackend::RefreshAllInfo(CloudResource *resource)
{
    RefreshInfo(resource);
    if (resource && m_info.isDir())
        resource->LoadEntryData(getEntryData());
    return true;
}

bool LocalFileBackend::RefreshAttributes(CloudResource *resource)
{
    m_info.refresh();
    if (resource)
        resource->LoadData({{QStringLiteral("customAttributes"), genCustomAttributes(m_info, -1)}});
    return true;
}

QString LocalFileBackend::getFullPath() const
{
    return m_info.absoluteFilePath();
}

QString LocalFileBackend::fileName() const
{
    return m_info.fileName();
}

QString LocalFileBackend::childFilePath(const QString &name) const
{
    return m_info.absoluteFilePath() + QDir::separator() + name;
}

bool LocalFileBackend::isImage(const QFileInfo &info)
{
    return suffixInList(info.fileName(), images);
}

bool LocalFileBackend::isAudio(const QFileInfo &info)
{
    return suffixInList(info.fileName(), audio);
}

bool LocalFileBackend::isVideo(const QFileInfo &info)
{
    return suffixInList(info.fileName(), video);
}

bool LocalFileBackend::isMarkdown(const QFileInfo &info)
{
    return suffixInList(info.fileName(), markdownText);
}

bool LocalFileBackend::isVector(const QFileInfo &info)
{
    return suffixInList(info.fileName(), vectorformats);
}

QString LocalFileBackend::readMeFileName(const QFileInfo &info)
{
    return companionsOf(info.absoluteFilePath(), info.fileName(), info.isDir()).readMe;
}

QString LocalFileBackend::coverFileName(const QFileInfo &info)
{
    return companionsOf(info.absoluteFilePath(), info.fileName(), info.isDir()).cover;
}

int LocalFileBackend::getFileCount(const QFileInfo &info)
{
    return countEntries(info.absoluteFilePath());
}

QString LocalFileBackend::mimeNameFor(const QFileInfo &info)
{
    return lookupMime(info.absoluteFilePath(), info.fileName());
}

QHash<QString, QVariant> LocalFileBackend::genCustomAttributes(const QFileInfo &info, int)
{
    const QString path = info.absoluteFilePath();
    const bool isDir = info.isDir();
    Companions c = companionsOf(path, info.fileName(), isDir);
    c.readMeStamp = companionStampOf(c.readMe);
    c.coverStamp = companionStampOf(c.cover);
    const QString mime = isDir ? kFolder : lookupMime(path, info.fileName());
    return customAttributes(path, info.fileName(), isDir, mime, c);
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
    expensivePart(path, info.fileName(), st, c, itemPath, rec);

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
        const CacheState state = lookupCached(path, entry.st, readMeStamp, coverStamp, itemPath, m_storageId, rec,
                                              &full);
        if (state.full) {
            entries.insert(entry.name, full);
            continue;
        }
        pending.push_back(Pending{&entry, path, readMeStamp, coverStamp, itemPath, rec, state});
    }
    ::closedir(dir);

    auto attributesOf = [](Pending &p) {
        Companions c = companionsOf(p.path, p.entry->name, p.entry->st.isDir);
        c.readMeStamp = p.readMeStamp;
        c.coverStamp = p.coverStamp;
        computeAttributes(p.path, p.entry->name, p.entry->st, c, p.rec);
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
    std::lock_guard<std::mutex> lock(s_mimeMutex);
    s_mimeBySuffix.clear();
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

bool LocalFileBackend::isUsableDestination(const QString &destination)
{
    if (destination.isEmpty() || destination.contains(QChar(0)) || !destination.startsWith(QLatin1Char('/')))
        return false;
    return QDir::cleanPath(destination) != QLatin1String("/");
}

bool LocalFileBackend::refusesTarget(const QString &destination) const
{
    const QString source = m_info.canonicalFilePath();
    if (source.isEmpty())
        return false;
    const QString target = canonicalForm(destination);
    if (target == source)
        return true;
    if (m_info.isDir() && target.startsWith(joinPath(source, QString())))
        return true;
    // Another name for the same file (a hard link, a bind mount).
    ItemStat a, b;
    return statPath(source, true, a) && statPath(destination, true, b) && a.dev == b.dev && a.ino == b.ino;
}

void LocalFileBackend::copyCompanions(const QString &destination, bool moveThem) const
{
    const QString source = m_info.absoluteFilePath();
    const QString fileName = m_info.fileName();
    const Companions from = companionsOf(source, fileName, false);
    const QString destName = nameOf(destination);
    const QString destDir = dirOf(QFileInfo(destination).absoluteFilePath());
    const QString destBase = baseNameOf(destName);
    const QString toReadMe = joinPath(destDir, destBase + QStringLiteral(".Readme.md"));
    const QString toCover = joinPath(destDir, destBase + QStringLiteral(".cover.jpg"));

    auto carry = [&](const QString &from, const QString &to, bool itemIsOfKind) {
        // Same base name in the same folder: the companion already fits.
        if (from == to)
            return;
        removeIfOther(to, destination);
        if (itemIsOfKind || to == destination || companionStampOf(from) < 0)
            return;
        if (moveThem)
            QFile::rename(from, to);
        else
            QFile::copy(from, to);
    };
    carry(from.readMe, toReadMe, isMarkdown());
    carry(from.cover, toCover, isImage());
}

bool LocalFileBackend::rm(bool force)
{
    m_info.refresh();
    const QString path = m_info.absoluteFilePath();
    ItemStat self;
    statPath(path, false, self);
    if (!self.exists)
        return false;
    if (self.isLink) {
        // Remove the link itself, never what it points to.
        return ::unlink(QFile::encodeName(path).constData()) == 0;
    }
    const Companions c = companionsOf(path, m_info.fileName(), self.isDir);
    bool gone = false;
    if (self.isDir) {
        if (force) {
            gone = QDir(path).removeRecursively();
        } else {
            // Only the folder's own companions may be in the way; anything
            // else means it is not empty and nothing is touched.
            const QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                           | QDir::NoDotAndDotDot);
            for (const QString &name : names) {
                if (name != QLatin1String("Readme.md") && name != QLatin1String("folder.jpg"))
                    return false;
            }
            removeIfOther(c.readMe, path);
            removeIfOther(c.cover, path);
            gone = QDir().rmdir(path);
        }
    } else {
        gone = QFile::remove(path) || !QFileInfo::exists(path);
        if (gone) {
            removeIfOther(c.readMe, path);
            removeIfOther(c.cover, path);
        }
    }
    m_info.refresh();
    return gone && !QFileInfo(path).exists() && !QFileInfo(path).isSymLink();
}

bool LocalFileBackend::rename(const QString &newPath)
{
    if (!isUsableDestination(newPath) || refusesTarget(newPath))
        return false;
    const QString oldPath = m_info.absoluteFilePath();
    const bool wasDir = m_info.isDir();
    if (!QFile::rename(oldPath, newPath))
        return false;
    // The companions are copied to the new name; the old ones stay.
    if (!wasDir)
        copyCompanions(newPath, false);
    m_info.refresh();
    return true;
}

bool LocalFileBackend::cp(const QString &destination)
{
    if (!isUsableDestination(destination))
        return false;
    m_info.refresh();
    if (!m_info.exists() || refusesTarget(destination))
        return false;
    const QString source = m_info.absoluteFilePath();
    if (m_info.isDir())
        return copyRecursively(source, destination);

    // Copy beside the destination first and put it in place in one step, so
    // a failed copy never costs the file that was there.
    const QFileInfo dest(destination);
    if (dest.isDir() && !dest.isSymLink())
        return false;
    const QString partial = joinPath(dest.absolutePath(), QStringLiteral(".%1.twkpart").arg(dest.fileName()));
    QFile::remove(partial);
    if (!QFile::copy(source, partial))
        return false;
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(destination).constData()) != 0) {
        QFile::remove(partial);
        return false;
    }
    copyCompanions(destination, false);
    return true;
}

bool LocalFileBackend::mv(const QString &destination)
{
    if (!isUsableDestination(destination))
        return false;
    m_info.refresh();
    if (!m_info.exists() || refusesTarget(destination))
        return false;
    const QString source = m_info.absoluteFilePath();
    const bool isDir = m_info.isDir();
    const QFileInfo dest(destination);
    if (!isDir && dest.isDir() && !dest.isSymLink())
        return false;
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(destination).constData()) == 0) {
        // The companions follow, as a copy and a removal would have left them.
        if (!isDir)
            copyCompanions(destination, true);
        m_info.refresh();
        return true;
    }
    if (errno != EXDEV)
        return false;
    // Another volume: copy everything, and give up the source only when the
    // copy is complete.
    if (!cp(destination))
        return false;
    return rm(true);
}

bool LocalFileBackend::mkcol()
{
    const QString path = m_info.absoluteFilePath();
    QDir parent(dirOf(path));
    if (!parent.exists())
        return false;
    const bool made = parent.mkdir(nameOf(path));
    m_info.refresh();
    return made;
}

bool copyRecursively(const QString &src, const QString &dst)
{
    const QFileInfo from(src);
    if (from.isSymLink()) {
        // A link is copied as a link: following it could copy what lies
        // outside the share, or loop forever.
        char raw[4096];
        const ssize_t n = ::readlink(QFile::encodeName(src).constData(), raw, sizeof raw - 1);
        if (n < 0)
            return false;
        return ::symlink(QByteArray(raw, int(n)).constData(), QFile::encodeName(dst).constData()) == 0;
    }
    if (from.isDir()) {
        if (!QDir().mkpath(dst))
            return false;
        const QStringList names = QDir(src).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QString &name : names) {
            if (!copyRecursively(src + QLatin1Char('/') + name, dst + QLatin1Char('/') + name))
                return false;
        }
        return true;
    }
    return QFile::copy(src, dst);
}
