#pragma once

#include <QString>

#include <functional>

class QFile;

/**
 * Opens a user's file for reading only when it is a regular file, in one
 * step with the check: the descriptor is opened without waiting (O_NONBLOCK)
 * and without following a link in its last element (O_NOFOLLOW), checked
 * with fstat() and only then made blocking. So a FIFO, socket or device
 * swapped in after an earlier check is refused instead of blocking the
 * thread that reads it.
 *
 * A path whose last element is a symbolic link is opened at the link's
 * resolved target, again without following anything there: the lookups
 * above have already decided that the link may be read through.
 */
class RegularFile
{
public:
    /** The descriptor (O_CLOEXEC, the caller's to close), or -1 with errno set. */
    static int open(const QString &path);
    /**
     * Opens @p path into @p file (which closes the descriptor); false when it
     * is no regular file. Qt resource paths (":/...") open as they are.
     */
    static bool open(const QString &path, QFile *file);

    /**
     * Called just before the descriptor is opened, with the path (tests swap
     * the file for a FIFO there); null removes the hook.
     */
    static void setRaceHook(std::function<void(const QString &path)> hook);
};
