// File operations of LocalFileBackend: remove, rename, copy, move, make
// directory. Every change is made through descriptors of folders opened
// beneath the trusted folder that holds them (ConfinedDir), never through a
// symbolic link, so a link swapped in while an operation runs can't lead it
// out of the share.
#include "localfilebackend.h"

#include "confineddir.h"
#include "localfileinternals.h"
#include "recordcache.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

using namespace LocalFiles;

namespace {

/** A folder descriptor and a name in it: where an operation acts. */
struct Place
{
    int dirFd = -1;
    QByteArray name;

    Place() = default;
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;
    ~Place()
    {
        if (dirFd >= 0)
            ::close(dirFd);
    }
    bool isValid() const { return dirFd >= 0; }
};

/**
 * The folder holding @p absPath, opened beneath the trusted folder around it
 * without following links, and the last element. Outside every registered
 * folder (a backend on its own, as tests use it) the item's own folder is the
 * trusted one.
 */
bool placeOf(const QString &absPath, Place *place)
{
    const ConfinedDir dir = ConfinedDir::around(absPath);
    QByteArray rel;
    if (!dir.relative(absPath, &rel))
        return false;
    place->dirFd = dir.openParent(rel, &place->name);
    return place->isValid();
}

bool lstatAt(int dirFd, const QByteArray &name, struct stat *st)
{
    return ::fstatat(dirFd, name.constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool existsAt(int dirFd, const QByteArray &name)
{
    struct stat st;
    return lstatAt(dirFd, name, &st);
}

/** Removes @p name in @p dirFd with everything below it; a link goes itself, never what it points to. */
bool removeTreeAt(int dirFd, const QByteArray &name)
{
    struct stat st;
    if (!lstatAt(dirFd, name, &st))
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirFd, name.constData(), 0) == 0 || errno == ENOENT;
    ConfinedDir::raceHook("remove-folder");
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    std::vector<QByteArray> names;
    while (dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    bool removed = true;
    for (const QByteArray &child : names)
        removed = removeTreeAt(::dirfd(dir), child) && removed;
    ::closedir(dir);
    return removed && ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0;
}

/** Writes what @p from holds to @p to; false on the first error. */
bool copyBytes(int from, int to)
{
    while (true) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        break;
    }
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += w;
        }
    }
}

/**
 * Copies the regular file open at @p from into the folder @p dirFd as
 * @p name: first under a fresh temporary name beside it (short, so any
 * name that fits the folder fits, and made exclusively, so no file of the
 * user's is ever taken for it), then put in place in one step, so a failed
 * copy never costs the file that was there. A folder at @p name is not
 * replaced.
 */
bool copyFileInto(int from, mode_t mode, int dirFd, const QByteArray &name)
{
    QByteArray temp;
    int out = -1;
    for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
        temp = ".twk" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + ".part";
        out = ::openat(dirFd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0 && errno != EEXIST)
            return false;
    }
    if (out < 0)
        return false;
    bool copied = copyBytes(from, out);
    copied = ::fchmod(out, mode & 07777) == 0 && copied;
    copied = ::close(out) == 0 && copied;
    ConfinedDir::raceHook("copy-file");
    struct stat there;
    if (copied && lstatAt(dirFd, name, &there) && S_ISDIR(there.st_mode))
        copied = false;
    if (copied && ::renameat(dirFd, temp.constData(), dirFd, name.constData()) == 0)
        return true;
    ::unlinkat(dirFd, temp.constData(), 0);
    return false;
}

/** Opens a regular file for reading without following a link or waiting on a FIFO; -1 otherwise. */
int openRegularAt(int dirFd, const QByteArray &name, struct stat *st)
{
    return keepIfRegular(::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), st);
}

/**
 * Copies @p srcName in @p srcDir to @p dstName in @p dstDir: a folder with
 * everything in it (merging into a folder that is there), a file (failing
 * when something is there already), a link as a link. FIFOs, sockets and
 * devices have no contents to copy and are passed over. Stops with false at
 * the first failure.
 */
bool copyTreeAt(int srcDir, const QByteArray &srcName, int dstDir, const QByteArray &dstName)
{
    struct stat st;
    if (!lstatAt(srcDir, srcName, &st))
        return false;
    if (S_ISLNK(st.st_mode)) {
        // Following it could copy what lies outside the share, or loop forever.
        QByteArray target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(srcDir, srcName.constData(), target.data(), size_t(target.size()));
        if (n < 0 || n >= target.size())
            return false;
        target.truncate(int(n));
        return ::symlinkat(target.constData(), dstDir, dstName.constData()) == 0;
    }
    if (S_ISREG(st.st_mode)) {
        if (existsAt(dstDir, dstName))
            return false;
        struct stat opened;
        const int from = openRegularAt(srcDir, srcName, &opened);
        if (from < 0)
            return false;
        const bool copied = copyFileInto(from, opened.st_mode, dstDir, dstName);
        ::close(from);
        return copied;
    }
    if (!S_ISDIR(st.st_mode))
        return true;

    if (::mkdirat(dstDir, dstName.constData(), 0777) != 0) {
        struct stat there;
        if (errno != EEXIST || !lstatAt(dstDir, dstName, &there) || !S_ISDIR(there.st_mode))
            return false;
    }
    ConfinedDir::raceHook("copy-folder");
    const int to = ::openat(dstDir, dstName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (to < 0)
        return false;
    const int fromFd = ::openat(srcDir, srcName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *from = fromFd < 0 ? nullptr : ::fdopendir(fromFd);
    if (!from) {
        if (fromFd >= 0)
            ::close(fromFd);
        ::close(to);
        return false;
    }
    std::vector<QByteArray> names;
    while (dirent *e = ::readdir(from)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    bool copied = true;
    for (const QByteArray &name : names) {
        if (!copyTreeAt(::dirfd(from), name, to, name)) {
            copied = false;
            break;
        }
    }
    ::closedir(from);
    ::close(to);
    return copied;
}

/** Opens a regular file for reading, following a link as the lookup did, without waiting on a FIFO. */
int openRegularFollowingAt(int dirFd, const QByteArray &name, struct stat *st)
{
    return keepIfRegular(::openat(dirFd, name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), st);
}

/** Removes @p name in @p dirFd unless it is a folder; true when nothing is left there. */
bool removeFileAt(int dirFd, const QByteArray &name)
{
    struct stat st;
    if (!lstatAt(dirFd, name, &st))
        return true;
    return !S_ISDIR(st.st_mode) && ::unlinkat(dirFd, name.constData(), 0) == 0;
}

/** Removes the folder @p name when nothing but its own companions is in it; then those go too. */
bool removeEmptyFolderAt(int dirFd, const QByteArray &name)
{
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    std::vector<QByteArray> names;
    while (dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    // Only the folder's own companions may be in the way; anything else
    // means it is not empty and nothing is touched.
    bool onlyCompanions = true;
    for (const QByteArray &child : names)
        onlyCompanions = onlyCompanions && (child == "Readme.md" || child == "folder.jpg");
    if (onlyCompanions) {
        for (const QByteArray &child : names)
            removeFileAt(::dirfd(dir), child);
    }
    ::closedir(dir);
    return onlyCompanions && ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0;
}

/** Another item of the folder has the base name of @p fileName, and with it the same companions. */
bool baseNameShared(int dirFd, const QString &fileName)
{
    const QString base = baseNameOf(fileName);
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    bool shared = false;
    while (dirent *e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name != fileName && name != QLatin1String(".") && name != QLatin1String("..") && !isCompanionName(name)
            && baseNameOf(name) == base) {
            shared = true;
            break;
        }
    }
    ::closedir(dir);
    return shared;
}

} // namespace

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

/**
 * The companions that follow the item to @p destination (copied, or moved
 * with @p moveThem). Companions that another item of the folder shares (the
 * same base name: "song.live.mp3" and "song.studio.mp3") are copied even on a
 * move, so that the other item keeps them.
 */
void LocalFileBackend::copyCompanions(const QString &destination, bool moveThem) const
{
    const QString source = m_info.absoluteFilePath();
    const QString fileName = m_info.fileName();
    if (isCompanionName(fileName))
        return;
    Place from;
    Place to;
    if (!placeOf(source, &from) || !placeOf(destination, &to))
        return;
    const Companions own = companionsOf(source, fileName, false);
    const bool sameFolder = dirOf(source) == dirOf(QDir::cleanPath(destination));
    const QString destBase = baseNameOf(nameOf(destination));
    const bool keepForOthers = moveThem && baseNameShared(from.dirFd, fileName);

    auto carry = [&](const QString &fromPath, const QString &toName, bool itemIsOfKind) {
        const QByteArray fromName = QFile::encodeName(nameOf(fromPath));
        const QByteArray target = QFile::encodeName(toName);
        // Same base name in the same folder: the companion already fits.
        if (sameFolder && fromName == target)
            return;
        if (target != to.name)
            removeFileAt(to.dirFd, target);
        struct stat st;
        if (itemIsOfKind || target == to.name || !lstatAt(from.dirFd, fromName, &st) || !S_ISREG(st.st_mode))
            return;
        if (moveThem && !keepForOthers) {
            if (::renameat(from.dirFd, fromName.constData(), to.dirFd, target.constData()) == 0)
                RecordCache::instance().forget(fromPath);
            return;
        }
        struct stat opened;
        const int fd = openRegularAt(from.dirFd, fromName, &opened);
        if (fd >= 0) {
            copyFileInto(fd, opened.st_mode, to.dirFd, target);
            ::close(fd);
        }
    };
    carry(own.readMe, destBase + QStringLiteral(".Readme.md"), isMarkdown());
    carry(own.cover, destBase + QStringLiteral(".cover.jpg"), isImage());
}

bool LocalFileBackend::rm(bool force)
{
    m_info.refresh();
    const QString path = m_info.absoluteFilePath();
    Place at;
    if (!placeOf(path, &at))
        return false;
    struct stat st;
    if (!lstatAt(at.dirFd, at.name, &st))
        return false;
    bool gone = false;
    if (S_ISLNK(st.st_mode)) {
        // Remove the link itself, never what it points to.
        gone = ::unlinkat(at.dirFd, at.name.constData(), 0) == 0;
    } else if (S_ISDIR(st.st_mode)) {
        gone = force ? removeTreeAt(at.dirFd, at.name) : removeEmptyFolderAt(at.dirFd, at.name);
    } else {
        const bool othersUseCompanions = baseNameShared(at.dirFd, m_info.fileName());
        gone = ::unlinkat(at.dirFd, at.name.constData(), 0) == 0 || errno == ENOENT;
        const QString fileName = m_info.fileName();
        if (gone && !othersUseCompanions && !isCompanionName(fileName)) {
            const Companions c = companionsOf(path, fileName, false);
            for (const QString &companion : {c.readMe, c.cover}) {
                if (companion != path && removeFileAt(at.dirFd, QFile::encodeName(nameOf(companion))))
                    RecordCache::instance().forget(companion);
            }
        }
    }
    m_info.refresh();
    // Whatever went (the whole subtree of a forced remove) is not remembered.
    RecordCache::instance().forget(path);
    return gone && !existsAt(at.dirFd, at.name);
}

bool LocalFileBackend::rename(const QString &newPath)
{
    if (!isUsableDestination(newPath) || refusesTarget(newPath))
        return false;
    const QString oldPath = m_info.absoluteFilePath();
    const bool wasDir = m_info.isDir();
    Place from;
    Place to;
    if (!placeOf(oldPath, &from) || !placeOf(newPath, &to))
        return false;
    // A rename never replaces what is at the new name.
    if (::renameat2(from.dirFd, from.name.constData(), to.dirFd, to.name.constData(), RENAME_NOREPLACE) != 0)
        return false;
    RecordCache::instance().forget(oldPath);
    RecordCache::instance().forget(newPath);
    // The companions are copied to the new name; the old ones stay.
    if (!wasDir)
        copyCompanions(newPath, false);
    m_info.refresh();
    return true;
}

bool LocalFileBackend::startTransfer(const QString &destination, QString *source)
{
    if (!isUsableDestination(destination))
        return false;
    m_info.refresh();
    if (!m_info.exists() || refusesTarget(destination))
        return false;
    *source = m_info.absoluteFilePath();
    return true;
}

bool LocalFileBackend::cp(const QString &destination)
{
    QString source;
    if (!startTransfer(destination, &source))
        return false;
    // The source is read where the lookup found it (through links that stay
    // inside the share); only the destination side is written.
    const int sourceDir = ::open(QFile::encodeName(dirOf(source)).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (sourceDir < 0)
        return false;
    const QByteArray sourceName = QFile::encodeName(nameOf(source));
    Place to;
    bool copied = false;
    if (placeOf(destination, &to)) {
        if (m_info.isDir()) {
            copied = copyTreeAt(sourceDir, sourceName, to.dirFd, to.name);
        } else {
            // A copy replaces a file at the destination, never a folder.
            struct stat there;
            struct stat opened;
            const bool folderThere = lstatAt(to.dirFd, to.name, &there) && S_ISDIR(there.st_mode);
            const int from = folderThere ? -1 : openRegularFollowingAt(sourceDir, sourceName, &opened);
            if (from >= 0) {
                copied = copyFileInto(from, opened.st_mode, to.dirFd, to.name);
                ::close(from);
            }
            if (copied)
                copyCompanions(destination, false);
        }
    }
    ::close(sourceDir);
    // What the copy replaced is not remembered (a merge into a folder may
    // have replaced anything below it).
    RecordCache::instance().forget(destination);
    return copied;
}

bool LocalFileBackend::mv(const QString &destination)
{
    QString source;
    if (!startTransfer(destination, &source))
        return false;
    const bool isDir = m_info.isDir();
    Place from;
    Place to;
    if (!placeOf(source, &from) || !placeOf(destination, &to))
        return false;
    struct stat there;
    if (!isDir && lstatAt(to.dirFd, to.name, &there) && S_ISDIR(there.st_mode))
        return false;
    if (::renameat(from.dirFd, from.name.constData(), to.dirFd, to.name.constData()) == 0) {
        RecordCache::instance().forget(source);
        RecordCache::instance().forget(destination);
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
    Place at;
    const bool made = placeOf(m_info.absoluteFilePath(), &at) && ::mkdirat(at.dirFd, at.name.constData(), 0777) == 0;
    m_info.refresh();
    return made;
}

bool copyRecursively(const QString &src, const QString &dst)
{
    const int sourceDir = ::open(QFile::encodeName(dirOf(src)).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (sourceDir < 0)
        return false;
    Place to;
    const bool copied = placeOf(dst, &to) && copyTreeAt(sourceDir, QFile::encodeName(nameOf(src)), to.dirFd, to.name);
    ::close(sourceDir);
    return copied;
}
