#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

#include <sys/types.h>

/**
 * Paths below a trusted folder (a share, the document root, a theme item),
 * resolved relative to that folder's descriptor without following any
 * symbolic link on the way, so that a link swapped in between a check and
 * the use that follows cannot lead a change out of the folder.
 *
 * Linux openat2() with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS does the walk
 * where the kernel has it; older kernels get an O_NOFOLLOW walk one element
 * at a time. Every descriptor handed out is the caller's to close.
 *
 * The trusted folders are registered by the resources that stand for them
 * (registerRoot()); an absolute path belongs to the registered folder that
 * is the longest prefix of it.
 */
class ConfinedDir
{
public:
    /** The folder of the registered root that holds @p absPath; invalid when none does. */
    static ConfinedDir forPath(const QString &absPath);
    /** forPath(), or else the folder that holds @p absPath (a backend used on its own). */
    static ConfinedDir around(const QString &absPath);
    /** @p absRoot is trusted from now on, once more for every call. */
    static void registerRoot(const QString &absRoot);
    /** Takes back one registerRoot() of @p absRoot. */
    static void unregisterRoot(const QString &absRoot);

    ConfinedDir() = default;
    ~ConfinedDir();
    ConfinedDir(ConfinedDir &&other) noexcept;
    ConfinedDir &operator=(ConfinedDir &&other) noexcept;
    ConfinedDir(const ConfinedDir &) = delete;
    ConfinedDir &operator=(const ConfinedDir &) = delete;

    /** The root folder could be opened. */
    bool isValid() const { return m_rootFd >= 0; }
    /** The root folder's path, as registered. */
    QString rootPath() const { return m_root; }
    /**
     * @p absPath relative to the root ("" for the root itself); false when it
     * does not lie below it or holds an element "." or "..".
     */
    bool relative(const QString &absPath, QByteArray *rel) const;

    /**
     * Opens @p rel beneath the root with @p flags (O_NOFOLLOW is added: the
     * last element is never followed either). -1 with errno set on failure.
     */
    int open(const QByteArray &rel, int flags, mode_t mode = 0) const;
    /**
     * Opens the folder that holds @p rel and gives the last element in
     * @p name; -1 when @p rel is the root itself or the folder can't be had.
     */
    int openParent(const QByteArray &rel, QByteArray *name) const;

    /**
     * Called between a check and the use that follows it (tests swap links
     * in there). @p step names the place; null removes the hook.
     */
    static void setRaceHook(std::function<void(const char *step)> hook);
    /** Runs the hook, if any. */
    static void raceHook(const char *step);

private:
    explicit ConfinedDir(const QString &root);

    QString m_root;
    int m_rootFd = -1;
};
