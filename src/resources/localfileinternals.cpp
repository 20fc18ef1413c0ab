/*
 * Gathers the helpers that the local file backend's sources share. One stat fills an ItemStat from
 * statx, or from QFileInfo for Qt resource paths. String helpers split names into base, suffix,
 * folder and leaf. Companion description and cover paths are built from those pieces, and
 * companionStampOf states whether each companion is present. canonicalForm resolves a destination
 * that may not exist yet through its nearest existing ancestor.
 */
#include "localfileinternals.h"

#include "localfilebackend.h"
#include "regularfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LocalFiles {

const QString kFolder = QStringLiteral("folder");

bool isResourcePath(const QString &path)
{
    return path.startsWith(QLatin1Char(':'));
}

bool statAt(int dirfd, const QByteArray &name, bool follow, ItemStat &out)
{
    return statAt(dirfd, name.constData(), follow, out);
}

bool statAt(int dirfd, const char *name, bool follow, ItemStat &out)
{
    // Reset first, so a failed call leaves exists false and every field zero.
    out = ItemStat();
    struct statx stx;
    // Without following, a link is described itself and isLink becomes true.
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
        return false;
    out.exists = true;
    const mode_t type = stx.stx_mode & S_IFMT;
    out.isDir = type == S_IFDIR;
    out.isFile = type == S_IFREG;
    out.isLink = type == S_IFLNK;
    out.size = qint64(stx.stx_size);
    // Seconds and nanoseconds are combined: tv_sec 2 and tv_nsec 5 give 2000000005.
    out.mtimeNs = qint64(stx.stx_mtime.tv_sec) * 1000000000LL + stx.stx_mtime.tv_nsec;
    out.ctimeNs = qint64(stx.stx_ctime.tv_sec) * 1000000000LL + stx.stx_ctime.tv_nsec;
    // Sub-millisecond parts are truncated: 1 s and 999999999 ns give 1999 ms.
    out.atimeMs = qint64(stx.stx_atime.tv_sec) * 1000LL + stx.stx_atime.tv_nsec / 1000000;
    // Without a birth time the last status change is the closest thing.
    const auto &born = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime;
    out.btimeMs = qint64(born.tv_sec) * 1000LL + born.tv_nsec / 1000000;
    out.mode = stx.stx_mode;
    out.uid = stx.stx_uid;
    out.gid = stx.stx_gid;
    // The major number goes in the high 32 bits, so dev together with ino identifies one file, as
    // refusesTarget compares.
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
        // Resources only offer millisecond times; mtime is scaled to nanoseconds, and atime and
        // btime are taken back from it.
        out.mtimeNs = info.lastModified().toMSecsSinceEpoch() * 1000000LL;
        out.atimeMs = out.mtimeNs / 1000000LL;
        out.btimeMs = out.atimeMs;
        // Resources get read-only modes owned by the effective user, since no real owner exists.
        out.mode = (out.isDir ? (S_IFDIR | 0555) : (S_IFREG | 0444));
        out.uid = ::geteuid();
        out.gid = ::getegid();
        return true;
    }
    return statAt(AT_FDCWD, QFile::encodeName(path), follow, out);
}

QString baseNameOf(const QString &fileName)
{
    // Cuts at the first dot: "song.live.mp3" gives "song", and ".hidden" gives an empty base.
    const int dot = fileName.indexOf(QLatin1Char('.'));
    return dot < 0 ? fileName : fileName.left(dot);
}

QString suffixOf(const QString &fileName)
{
    // Cuts at the last dot: "song.live.mp3" gives "mp3", and a name without a dot gives an empty
    // suffix.
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot + 1);
}

bool suffixInList(const QString &fileName, const QString &list)
{
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    // No dot or a trailing dot means there is no suffix to look up.
    if (dot < 0 || dot == fileName.size() - 1)
        return false;
    const QStringRef suffix = fileName.midRef(dot + 1);
    // Listings ask this several times per entry: an ASCII suffix is lowered
    // into a small buffer and looked for in the list as it is (the lists are
    // lower-case ASCII), which gives what a case-insensitive search gives at
    // a fraction of its cost.
    constexpr int kLongest = 32;
    const int length = suffix.size();
    // A suffix over 32 characters cannot fit the buffer and takes the toLower path below.
    bool ascii = length <= kLongest;
    ushort lowered[kLongest];
    for (int i = 0; ascii && i < length; ++i) {
        const ushort c = suffix.at(i).unicode();
        ascii = c < 0x80;
        lowered[i] = (c >= 'A' && c <= 'Z') ? ushort(c + ('a' - 'A')) : c;
    }
    if (ascii) {
        bool listLowerAscii = true;
        const QChar *in = list.constData();
        for (int at = 0; listLowerAscii && at < list.size(); ++at)
            listLowerAscii = in[at].unicode() < 0x80 && !(in[at].unicode() >= 'A' && in[at].unicode() <= 'Z');
        if (listLowerAscii) {
            // Plain substring search over the list, as QString::contains does; "jpg" is found
            // anywhere in the list text.
            for (int at = 0; at + length <= list.size(); ++at) {
                int i = 0;
                while (i < length && in[at + i].unicode() == lowered[i])
                    ++i;
                if (i == length)
                    return true;
            }
            return false;
        }
        // A list with upper-case or non-ASCII characters falls back to Qt's case-insensitive
        // search.
        return list.contains(suffix, Qt::CaseInsensitive);
    }
    // A non-ASCII or long suffix is lower-cased and searched case-sensitively.
    return list.contains(suffix.toString().toLower());
}

QString dirOf(const QString &absPath)
{
    const int slash = absPath.lastIndexOf(QLatin1Char('/'));
    // "/a/b" gives "/a"; "/a" and a name without a slash both give "/".
    return slash <= 0 ? QStringLiteral("/") : absPath.left(slash);
}

QString nameOf(const QString &absPath)
{
    // With no slash, lastIndexOf gives -1, so the whole string is returned.
    return absPath.mid(absPath.lastIndexOf(QLatin1Char('/')) + 1);
}

QString joinPath(const QString &dir, const QString &name)
{
    // Avoids a double slash; an empty name yields dir with a trailing slash, which refusesTarget
    // uses as a prefix.
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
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
    // Links are not followed; a failed stat leaves a default ItemStat, so the stamp is -1.
    statPath(path, false, st);
    return companionStamp(st);
}

Companions companionsOf(const QString &absPath, const QString &fileName, bool isDir)
{
    Companions c;
    // A folder's companions lie inside it; a file's lie beside it: /m/song.mp3 gives
    // /m/song.Readme.md and /m/song.cover.jpg. Stamps stay -1.
    if (isDir) {
        c.readMe = absPath + QStringLiteral("/Readme.md");
        c.cover = absPath + QStringLiteral("/folder.jpg");
    } else {
        const QString dir = dirOf(absPath);
        const QString base = baseNameOf(fileName);
        // A markdown file is its own description, and an image is its own cover.
        c.readMe = suffixInList(fileName, LocalFileBackend::markdownText)
                     ? absPath
                     : joinPath(dir, base + QStringLiteral(".Readme.md"));
        c.cover = suffixInList(fileName, LocalFileBackend::images) ? absPath
                                                                   : joinPath(dir, base + QStringLiteral(".cover.jpg"));
    }
    return c;
}

/** Canonical form of a path that may not exist yet: the nearest existing ancestor, resolved, plus the rest. */
QString specialType(quint32 mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return QStringLiteral("inode/fifo");
    case S_IFSOCK:
        return QStringLiteral("inode/socket");
    case S_IFCHR:
        return QStringLiteral("inode/chardevice");
    case S_IFBLK:
        return QStringLiteral("inode/blockdevice");
    default:
        // Anything that is not a FIFO, socket or device gets the generic binary type.
        return QStringLiteral("application/octet-stream");
    }
}

int keepIfRegular(int fd, struct ::stat *st)
{
    if (fd < 0)
        return -1;
    // fstat checks the object actually opened, not a name that could change in between; on refusal
    // errno is EINVAL.
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int openRegularForReading(const QString &path)
{
    return RegularFile::open(path);
}

bool isCompanionName(const QString &fileName)
{
    return fileName.endsWith(QLatin1String(".Readme.md")) || fileName.endsWith(QLatin1String(".cover.jpg"));
}

bool isCompanionName(const char *name, int size)
{
    // The suffixes are ASCII, which every encoding of names keeps as it is.
    const auto endsWith = [name, size](const char *suffix, int length) {
        // Compares the tail bytes; a name shorter than the suffix never matches.
        return size >= length && std::memcmp(name + size - length, suffix, size_t(length)) == 0;
    };
    return endsWith(".Readme.md", 10) || endsWith(".cover.jpg", 10);
}

QString canonicalForm(const QString &path)
{
    QString probe = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList rest;
    while (true) {
        // An empty result means probe does not exist; the last element then moves into rest and
        // the walk goes one level up.
        const QString canonical = QFileInfo(probe).canonicalFilePath();
        if (!canonical.isEmpty()) {
            QString result = canonical;
            // rest holds elements leaf first, so it is joined in reverse: for /a/x/y with only /a
            // existing, rest is [y, x] and the result is canonical(/a)/x/y.
            for (auto it = rest.crbegin(); it != rest.crend(); ++it)
                result = joinPath(result, *it);
            return result;
        }
        // A dangling link on the way leads somewhere unknown.
        if (QFileInfo(probe).isSymLink())
            return QString();
        const int slash = probe.lastIndexOf(QLatin1Char('/'));
        // Root reached with nothing resolvable, so the cleaned input is returned unresolved.
        if (slash < 0 || probe == QLatin1String("/"))
            return QDir::cleanPath(path);
        rest.append(probe.mid(slash + 1));
        // A slash at index 0 means the parent is the root itself.
        probe = slash == 0 ? QStringLiteral("/") : probe.left(slash);
    }
}

} // namespace LocalFiles
