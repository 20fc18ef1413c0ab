#include "regularfile.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex s_hookMutex;
std::function<void(const QString &)> s_hook;
std::atomic<bool> s_hookSet{false};

void runHook(const QString &path)
{
    if (!s_hookSet.load())
        return;
    std::function<void(const QString &)> hook;
    {
        std::lock_guard<std::mutex> lock(s_hookMutex);
        hook = s_hook;
    }
    if (hook)
        hook(path);
}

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
    runHook(path);
    int fd = openNoFollow(path);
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
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

void RegularFile::setRaceHook(std::function<void(const QString &)> hook)
{
    std::lock_guard<std::mutex> lock(s_hookMutex);
    s_hook = std::move(hook);
    s_hookSet = bool(s_hook);
}
