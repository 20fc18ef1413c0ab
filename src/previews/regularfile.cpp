/*
 * Opens a path as a descriptor and hands it on only after fstat confirms a regular file,
 * optionally wrapped in a QFile for readers. The race hook runs just before the open so that tests
 * can swap the file at that moment.
 */
#include "regularfile.h"

#include "testhook.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TestHook<const QString &> s_raceHook;

int openNoFollow(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

int RegularFile::open(const QString &path)
{
    if (path.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    s_raceHook.run(path);
    int fd = openNoFollow(path);
    // O_NOFOLLOW fails with ELOOP when the last element is a link. canonicalFilePath resolves it,
    // and an empty result means the target does not exist.
    if (fd < 0 && errno == ELOOP) {
        // A link the lookup let through: its target, itself not followed any further.
        const QString target = QFileInfo(path).canonicalFilePath();
        if (target.isEmpty()) {
            errno = ENOENT;
            return -1;
        }
        fd = openNoFollow(target);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    // The non-blocking open lets a FIFO open without waiting; fstat then refuses anything not
    // regular, with EINVAL.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool RegularFile::open(const QString &path, QFile *file)
{
    // Compiled into the program: nothing on disk to be swapped.
    if (path.startsWith(QLatin1Char(':'))) {
        file->setFileName(path);
        return file->open(QIODevice::ReadOnly);
    }
    const int fd = open(path);
    if (fd < 0)
        return false;
    // The descriptor is closed here because the QFile did not open it and so did not take it over.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

void RegularFile::setRaceHook(std::function<void(const QString &)> hook)
{
    s_raceHook.set(std::move(hook));
}
