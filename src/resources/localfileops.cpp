// File operations of LocalFileBackend: remove, rename, copy, move, make
// directory.
#include "localfilebackend.h"

#include "localfileinternals.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

#include <cerrno>

using namespace LocalFiles;

namespace {

bool removeIfOther(const QString &path, const QString &keep)
{
    if (path == keep)
        return true;
    return !QFileInfo::exists(path) || QFile::remove(path);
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
