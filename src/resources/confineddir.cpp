/*
 * Keeps a process-wide, mutex-guarded count of trusted root folders and resolves paths beneath the
 * one that holds a given path. forPath picks the longest registered prefix and opens it as an
 * O_PATH descriptor. relative turns an absolute path into a root-relative byte path after refusing
 * "." and "..". open and openParent resolve that path from the descriptor with openat2, and switch
 * for good to a link-refusing, per-element openat walk once the kernel lacks or blocks openat2.
 * Each object owns its root descriptor and is move-only.
 */
#include "confineddir.h"

#include "testhook.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Guards s_roots; a root stays trusted until each registerRoot call for it has been matched by an
// unregisterRoot.
std::mutex s_rootsMutex;
// Registered root → how many resources stand for it.
QHash<QString, int> s_roots;

TestHook<const char *> s_raceHook;

// Cleared once the kernel says it has no openat2 (before 5.6, or filtered).
std::atomic<bool> s_haveOpenat2{true};

QString cleaned(const QString &path)
{
    return QDir::cleanPath(path);
}

int openat2Beneath(int rootFd, const QByteArray &rel, int flags, mode_t mode)
{
#ifdef SYS_openat2
    struct open_how how = {};
    how.flags = quint64(flags);
    // openat2 rejects a nonzero mode without O_CREAT or O_TMPFILE.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return int(::syscall(SYS_openat2, rootFd, rel.constData(), &how, sizeof how));
#else
    Q_UNUSED(rootFd)
    Q_UNUSED(rel)
    Q_UNUSED(flags)
    Q_UNUSED(mode)
    errno = ENOSYS;
    return -1;
#endif
}

/** The walk for kernels without openat2: one element at a time, never following a link. */
int walkBeneath(int rootFd, const QByteArray &rel, int flags, mode_t mode)
{
    const QList<QByteArray> parts = rel.split('/');
    // Working on a duplicate lets each step close the previous folder without closing the root,
    // which the caller still owns.
    int dirFd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (dirFd < 0)
        return -1;
    for (int i = 0; i < parts.size(); ++i) {
        const QByteArray &part = parts.at(i);
        // Empty elements (from a leading, doubled or trailing slash), "." and ".." fail with
        // EXDEV, as an escape does under openat2. An empty rel therefore fails here, which is why
        // open() treats it apart.
        if (part.isEmpty() || part == "." || part == "..") {
            ::close(dirFd);
            errno = EXDEV;
            return -1;
        }
        const bool last = i == parts.size() - 1;
        const int next = last ? ::openat(dirFd, part.constData(), flags, mode)
                              : ::openat(dirFd, part.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, so the error from openat is restored after it.
        const int saved = errno;
        ::close(dirFd);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        dirFd = next;
    }
    return dirFd;
}

} // namespace

ConfinedDir ConfinedDir::forPath(const QString &absPath)
{
    const QString path = cleaned(absPath);
    QString best;
    {
        std::lock_guard<std::mutex> lock(s_rootsMutex);
        for (auto it = s_roots.cbegin(); it != s_roots.cend(); ++it) {
            const QString &root = it.key();
            // With the roots "/srv" and "/srv/share", "/srv/share/a" gets "/srv/share", while
            // "/srv/shared" only gets "/srv".
            const bool holds = path == root || root == QLatin1String("/") || path.startsWith(root + QLatin1Char('/'));
            if (holds && root.size() > best.size())
                best = root;
        }
    }
    if (best.isEmpty())
        return ConfinedDir();
    return ConfinedDir(best);
}

ConfinedDir ConfinedDir::around(const QString &absPath)
{
    ConfinedDir dir = forPath(absPath);
    if (dir.isValid())
        return dir;
    const QString path = cleaned(absPath);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // A path under no root is confined to its own folder: "/a/b" gets "/a", and "/a" or a name
    // without a slash gets "/".
    return ConfinedDir(slash <= 0 ? QStringLiteral("/") : path.left(slash));
}

void ConfinedDir::registerRoot(const QString &absRoot)
{
    std::lock_guard<std::mutex> lock(s_rootsMutex);
    ++s_roots[cleaned(absRoot)];
}

void ConfinedDir::unregisterRoot(const QString &absRoot)
{
    std::lock_guard<std::mutex> lock(s_rootsMutex);
    auto it = s_roots.find(cleaned(absRoot));
    // The entry goes when its count reaches zero; unregistering an unknown root does nothing.
    if (it != s_roots.end() && --it.value() <= 0)
        s_roots.erase(it);
}

ConfinedDir::ConfinedDir(const QString &root)
    : m_root(root)
{
    // The root itself is trusted as registered, even when it is a link.
    m_rootFd = ::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

ConfinedDir::~ConfinedDir()
{
    if (m_rootFd >= 0)
        ::close(m_rootFd);
}

ConfinedDir::ConfinedDir(ConfinedDir &&other) noexcept
    : m_root(std::move(other.m_root))
    , m_rootFd(other.m_rootFd)
{
    other.m_rootFd = -1;
}

ConfinedDir &ConfinedDir::operator=(ConfinedDir &&other) noexcept
{
    if (this != &other) {
        if (m_rootFd >= 0)
            ::close(m_rootFd);
        m_root = std::move(other.m_root);
        m_rootFd = other.m_rootFd;
        other.m_rootFd = -1;
    }
    return *this;
}

bool ConfinedDir::relative(const QString &absPath, QByteArray *rel) const
{
    if (!isValid())
        return false;
    // Elements are checked before any cleaning: ".." is never walked.
    const QStringList parts = absPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    const QString path = cleaned(absPath);
    QString rest;
    // With the root "/srv/share", "/srv/share/a/b" gives "a/b"; with the root "/", "/x" gives "x".
    if (path == m_root)
        rest.clear();
    else if (m_root == QLatin1String("/"))
        rest = path.mid(1);
    else if (path.startsWith(m_root + QLatin1Char('/')))
        rest = path.mid(m_root.size() + 1);
    else
        return false;
    *rel = QFile::encodeName(rest);
    return true;
}

int ConfinedDir::open(const QByteArray &rel, int flags, mode_t mode) const
{
    if (!isValid()) {
        errno = EBADF;
        return -1;
    }
    flags |= O_NOFOLLOW | O_CLOEXEC;
    const QByteArray path = rel.isEmpty() ? QByteArray(".") : rel;
    if (s_haveOpenat2.load()) {
        const int fd = openat2Beneath(m_rootFd, path, flags, mode);
        // ENOSYS (no such syscall) and EPERM (blocked by a filter) mean openat2 can't be used. Any
        // other error, such as one for a link or an escape, is the answer and is not retried by
        // the walk.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        s_haveOpenat2 = false;
    }
    if (rel.isEmpty())
        return ::openat(m_rootFd, ".", flags, mode);
    return walkBeneath(m_rootFd, rel, flags, mode);
}

int ConfinedDir::openParent(const QByteArray &rel, QByteArray *name) const
{
    if (rel.isEmpty()) {
        errno = EINVAL;
        return -1;
    }
    // "a/b/c" gives the name "c" and opens "a/b"; "c" opens the root itself.
    const int slash = rel.lastIndexOf('/');
    *name = rel.mid(slash + 1);
    if (name->isEmpty() || *name == "." || *name == "..") {
        errno = EINVAL;
        return -1;
    }
    return open(slash < 0 ? QByteArray() : rel.left(slash), O_RDONLY | O_DIRECTORY);
}

void ConfinedDir::setRaceHook(std::function<void(const char *)> hook)
{
    s_raceHook.set(std::move(hook));
}

void ConfinedDir::raceHook(const char *step)
{
    s_raceHook.run(step);
}
