#include "localfilebackend.h"

#include "cloudresource.h"
#include "confineddir.h"
#include "localfileinternals.h"

#include <QDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace LocalFiles;

namespace {

/** The open(2) flags of a device mode, as QFile uses them. */
int openFlags(QIODevice::OpenMode mode)
{
    const bool reads = mode & QIODevice::ReadOnly;
    const bool writes = mode & (QIODevice::WriteOnly | QIODevice::Append);
    int flags = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (writes)
        flags |= O_CREAT;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    // A write that neither reads nor appends starts the file afresh, as with QFile.
    if ((mode & QIODevice::Truncate) || (writes && !reads && !(mode & QIODevice::Append)))
        flags |= O_TRUNC;
    return flags;
}

/**
 * Opens a local file: for writing beneath its trusted folder without
 * following any link, for reading where the lookup found it. A FIFO is
 * never waited on. -1 on failure.
 */
int openLocalFile(const QString &path, QIODevice::OpenMode mode)
{
    const int flags = openFlags(mode) | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    if (flags & (O_WRONLY | O_RDWR)) {
        const ConfinedDir dir = ConfinedDir::around(path);
        QByteArray rel;
        if (!dir.relative(path, &rel))
            return -1;
        fd = dir.open(rel, flags, 0666);
    } else {
        fd = ::open(QFile::encodeName(path).constData(), flags);
    }
    if (fd < 0)
        return -1;
    // A FIFO or socket has no bytes of its own to serve, and a FIFO would
    // never answer. (Devices are refused higher up, where items are served.)
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

QMimeDatabase LocalFileBackend::m_db;
const QString LocalFileBackend::images = QStringLiteral("jpeg,jpg,png,bmp,gif");
const QString LocalFileBackend::audio = QStringLiteral("mp3,wav,flac,ogg,m4a,m4b");
const QString LocalFileBackend::video = QStringLiteral("mp4,ogv,mov,webm,mkv,avi");
const QString LocalFileBackend::markdownText = QStringLiteral("md,txt");
const QString LocalFileBackend::vectorformats = QStringLiteral("svg");

LocalFileBackend::LocalFileBackend(const QString &localPath, const QString &remotePath,
                                   const std::atomic<bool> *videoCovers, QObject *parent)
    : IResourceBackend(parent)
    , m_path(QFileInfo(localPath).absoluteFilePath())
    , m_file(localPath)
    , m_info(localPath)
    , m_videoCovers(videoCovers)
{
    m_storageId = storageIdFor(m_info.absoluteFilePath());
    setRemotePath(remotePath);
}

LocalFileBackend::~LocalFileBackend()
{
    // Called as this class's own: during destruction no override may run.
    LocalFileBackend::close();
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
    const QString path = m_info.absoluteFilePath();
    ConfinedDir::raceHook("open-file");
    // Unbuffered: a write the disk refuses (full, quota) fails when it is
    // made, not later at close, after the cloud was told it succeeded.
    const OpenMode fileMode = mode | QIODevice::Unbuffered;
    bool opened = false;
    if (isResourcePath(path)) {
        opened = m_file.open(fileMode);
    } else {
        const int fd = openLocalFile(path, mode);
        opened = fd >= 0 && m_file.open(fd, fileMode, QFileDevice::AutoCloseHandle);
        if (fd >= 0 && !opened)
            ::close(fd);
    }
    if (!opened) {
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
    // An open file answers for itself: since the item was looked up, its
    // name may have gone to another file (a copy renamed into place), and
    // the size handed out with a handle must be that of the bytes it reads.
    if (m_file.isOpen() && m_file.handle() >= 0) {
        struct stat st;
        if (::fstat(m_file.handle(), &st) == 0)
            return st.st_size;
    }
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
    QByteArray bytes = m_file.read(len);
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

LocalFileBackend::DiskStamp LocalFileBackend::stampNow() const
{
    return stampOf(m_info.absoluteFilePath());
}

LocalFileBackend::DiskStamp LocalFileBackend::stampOf(const QString &path)
{
    ItemStat st;
    statPath(path, true, st);
    DiskStamp stamp;
    stamp.exists = st.exists;
    stamp.ino = st.ino;
    stamp.size = st.size;
    stamp.mtimeNs = st.mtimeNs;
    stamp.ctimeNs = st.ctimeNs;
    return stamp;
}

bool LocalFileBackend::isSpecialFile() const
{
    ItemStat st;
    return statPath(m_info.absoluteFilePath(), true, st) && !st.isFile && !st.isDir;
}

bool LocalFileBackend::changedOnDisk() const
{
    return !(stampNow() == m_stamp);
}

bool LocalFileBackend::RefreshInfo(CloudResource *resource)
{
    m_stamp = stampNow();
    m_info.refresh();
    if (resource)
        resource->LoadData(genData(m_info));
    return true;
}

void LocalFileBackend::adoptState(const LocalFileBackend &probe)
{
    m_stamp = probe.m_stamp;
    m_info = probe.m_info;
    m_isTopLevel = probe.m_isTopLevel;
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
        resource->LoadData({{QStringLiteral("customAttributes"), genCustomAttributes(m_info, -1, videoCovers())}});
    return true;
}

bool LocalFileBackend::videoCovers() const
{
    return m_videoCovers && m_videoCovers->load();
}

QString LocalFileBackend::getFullPath() const
{
    return m_path;
}

QString LocalFileBackend::fileName() const
{
    return m_info.fileName();
}

QString LocalFileBackend::childFilePath(const QString &name) const
{
    return m_path + QDir::separator() + name;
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
