/*
 * Serves the top of the resource tree as a read-only folder: fixed answers for the file
 * operations, the document root and theme as members, and the shares as heap items owned in
 * m_shares under m_mutex. A share lookup is done in phases: read the share's path under the lock,
 * check confinement without it (this reads the disk), walk in memory under it, read the walk's
 * steps from disk after it, then publish them under it if the same share is still registered.
 * Volume figures add each storage ID once, and the root's dates are worked out from the shares.
 */
#include "rootresource.h"

#include <QSet>
#include <QUuid>

namespace {
// First path element that sends a lookup to the theme folder instead of the document root.
const QString kTheme = QStringLiteral("customtheme");
// Returned by getLocalPath() for every refusal; no share resolves to it.
const QString kUnusable = QStringLiteral("/");
} // namespace

// Each root gets a fresh id. The document root and theme are both given the remote path "/", while
// a share gets its name, so an item's topmost ancestor tells whether it lies in a share.
RootResource::RootResource(QString rootItemsPath, QString themePath)
    : m_id(QUuid::createUuid().toString())
    , m_rootItems(rootItemsPath, QStringLiteral("/"), QString(), true, nullptr)
    , m_theme(themePath, QStringLiteral("/"), QString(), true, nullptr)
{
    // No shares exist yet, so this refreshes the document root and sets the dates to now, the
    // epoch and now.
    doRefreshAllInfo();
}

RootResource::~RootResource()
{
    ResourceLocker lock(m_mutex);
    // The root owns every share: each one drops its children before it is deleted.
    for (LocalResource *share : qAsConst(m_shares)) {
        share->removeAllChildren();
        delete share;
    }
    m_shares.clear();
}

QString RootResource::ETag() const
{
    ResourceLocker lock(m_mutex);
    // The tag changes only when doRefreshAllInfo() moves m_lastModified.
    return generateETag(true, QStringLiteral("/"), m_lastModified.toString(Qt::TextDate), 4096);
}

QString RootResource::lastModifiedString() const
{
    ResourceLocker lock(m_mutex);
    return httpDate(m_lastModified);
}

QString RootResource::getContentType() const
{
    return QStringLiteral("httpd/unix-directory");
}
bool RootResource::isOpen() const
{
    return false;
}
qint64 RootResource::size() const
{
    return 0;
}
bool RootResource::seek(qint64)
{
    return false;
}
qint64 RootResource::pos() const
{
    return -1;
}
qint64 RootResource::openResource(QIODevice::OpenMode)
{
    return 1;
}
void RootResource::close() {}
QByteArray RootResource::read(qint64)
{
    return QByteArray();
}
QByteArray RootResource::read(qint64, qint64)
{
    return QByteArray();
}
qint64 RootResource::write(const QByteArray &)
{
    return 0;
}
bool RootResource::atEnd() const
{
    return false;
}
bool RootResource::exists() const
{
    return true;
}
bool RootResource::isReadable() const
{
    return true;
}
bool RootResource::isWritable() const
{
    return false;
}
bool RootResource::isExecutable() const
{
    return true;
}
bool RootResource::mkcol()
{
    return false;
}
bool RootResource::parentExists() const
{
    return false;
}
bool RootResource::isDir() const
{
    return true;
}
bool RootResource::isFile() const
{
    return false;
}
QString RootResource::path() const
{
    return QStringLiteral("/");
}
void RootResource::removeChild(QString) {}
QString RootResource::fileName() const
{
    return QStringLiteral("/");
}
QString RootResource::storageID() const
{
    return QString();
}
void RootResource::updateUrl() {}
bool RootResource::isCopy() const
{
    return false;
}
void RootResource::LoadData(QHash<QString, QVariant>) {}
void RootResource::LoadEntryData(QHash<QString, QHash<QString, QVariant>>) {}
QHash<QString, QVariant> RootResource::getData() const
{
    return {};
}
QHash<QString, QHash<QString, QVariant>> RootResource::getEntryData() const
{
    return {};
}

QUrl RootResource::url(QUrl base) const
{
    base.setPath(QStringLiteral("/"));
    return base;
}

QString RootResource::GetID() const
{
    return m_id;
}

int RootResource::nLink() const
{
    ResourceLocker lock(m_mutex);
    // Counted like a directory's links, two plus one per share: three shares give 5.
    return m_shares.size() + 2;
}

QStringList RootResource::entryList()
{
    ResourceLocker lock(m_mutex);
    QStringList names = m_shares.keys();
    names.removeDuplicates();
    return names;
}

void RootResource::refresh()
{
    doRefreshAllInfo();
}

void RootResource::SetParentOutdated()
{
    doRefreshAllInfo();
}

void RootResource::removeAllChildren()
{
    ResourceLocker lock(m_mutex);
    for (LocalResource *share : qAsConst(m_shares))
        share->removeAllChildren();
}

QDateTime RootResource::created() const
{
    ResourceLocker lock(m_mutex);
    return m_created;
}

QDateTime RootResource::lastModified() const
{
    ResourceLocker lock(m_mutex);
    return m_lastModified;
}

QDateTime RootResource::lastRead() const
{
    ResourceLocker lock(m_mutex);
    return m_lastRead;
}

void RootResource::setSessionId(QString id)
{
    ResourceLocker lock(m_mutex);
    // Only the root and the document root receive the id here; the theme and the shares are not
    // passed it.
    CloudResource::setSessionId(id);
    m_rootItems.setSessionId(id);
}

// Copies are returned so that callers can use them after the lock is released.
bool RootResource::shareOrigin(const QString &name, QString *localPath, QString *confinementRoot) const
{
    ResourceLocker lock(m_mutex);
    LocalResource *share = m_shares.value(name);
    if (!share)
        return false;
    *localPath = share->getLocalPath();
    *confinementRoot = share->confinementRoot();
    return true;
}

CloudResource *RootResource::getChild(QStringList path, bool refresh)
{
    if (path.isEmpty())
        return this;
    const QString first = path.first();
    QString localPath;
    QString confinementRoot;
    // The first element names a share; the rest of the path is walked inside it.
    if (shareOrigin(first, &localPath, &confinementRoot)) {
        path.removeFirst();
        // Checked without the root's lock (resolving links reads the disk),
        // walked in memory under it, read from disk after it.
        if (!LocalResource::isConfinedWalk(confinementRoot, localPath, path))
            return nullptr;
        // The walk records the disk reads it needs here, and they are done after the lock is
        // released.
        QList<LocalResource::WalkStep> steps;
        LocalResource *found = nullptr;
        {
            ResourceLocker lock(m_mutex);
            LocalResource *share = m_shares.value(first);
            // The share went, or another took its name, while this checked.
            if (!share || share->getLocalPath() != localPath)
                return nullptr;
            // The share is checked again under the lock, so the walk runs on a share whose path
            // matches the one checked for confinement.
            found = share->walkChecked(path, refresh, &steps);
        }
        LocalResource::readSteps(&steps);
        ResourceLocker lock(m_mutex);
        if (LocalResource *share = m_shares.value(first)) {
            // Steps read for a share that was replaced meanwhile are not published.
            if (share->getLocalPath() == localPath)
                share->publishSteps(steps);
        }
        return found;
    }
    // The theme and the document root live as long as the root: no lock of its own is needed.
    if (first == kTheme) {
        path.removeFirst();
        return m_theme.getChild(path, refresh);
    }
    // Any other first element, including unknown names, is resolved by the document root.
    return m_rootItems.getChild(path, refresh);
}

CloudResource *RootResource::cloneInShare(const QString &name, const QStringList &rest, const QString &query)
{
    QString localPath;
    QString confinementRoot;
    if (!shareOrigin(name, &localPath, &confinementRoot))
        return nullptr;
    if (!LocalResource::isConfinedWalk(confinementRoot, localPath, rest))
        return nullptr;
    CloneLookup lookup;
    // The lock is held only inside this lambda, not while lookup.finish() runs.
    CloudResource *found = [&]() -> CloudResource * {
        ResourceLocker lock(m_mutex);
        LocalResource *share = m_shares.value(name);
        if (!share || share->getLocalPath() != localPath)
            return nullptr;
        return share->getCheckedChildClone(rest, query);
    }();
    return lookup.finish(found);
}

CloudResource *RootResource::getChildClone(QStringList path, QString query, bool useOrigin)
{
    CloneLookup lookup;
    CloudResource *found = [&]() -> CloudResource * {
        if (path.isEmpty())
            return this;
        const QString first = path.first();
        // share() and cloneInShare() each take the lock; if the share goes in between,
        // cloneInShare() returns null.
        if (share(first))
            return cloneInShare(first, path.mid(1), query);
        if (first == kTheme) {
            path.removeFirst();
            return m_theme.getChildClone(path, query, useOrigin);
        }
        return m_rootItems.getChildClone(path, query, useOrigin);
    }();
    return lookup.finish(found);
}

// Applies the LocalResource figure @p figure to the document root when it exists, and to one share
// per storage ID. Two shares on one volume with 100 bytes free add 100, not 200.
qint64 RootResource::volumeFigure(qint64 (LocalResource::*figure)() const) const
{
    ResourceLocker lock(m_mutex);
    qint64 total = m_rootItems.exists() ? (m_rootItems.*figure)() : 0;
    // Shares on one volume share its space: each volume counts once.
    QSet<QString> counted;
    for (LocalResource *share : qAsConst(m_shares)) {
        const QString id = share->storageID();
        if (counted.contains(id))
            continue;
        counted.insert(id);
        total += (share->*figure)();
    }
    return total;
}

int RootResource::blockSize() const
{
    ResourceLocker lock(m_mutex);
    if (m_rootItems.exists())
        return m_rootItems.blockSize();
    if (!m_shares.isEmpty())
        return m_shares.cbegin().value()->blockSize();
    return 512;
}

qint64 RootResource::bytesAvailable() const
{
    return volumeFigure(&LocalResource::bytesAvailable);
}

qint64 RootResource::bytesFree() const
{
    return volumeFigure(&LocalResource::bytesFree);
}

qint64 RootResource::bytesTotal() const
{
    return volumeFigure(&LocalResource::bytesTotal);
}

qint64 RootResource::bytesUsed() const
{
    // The two figures are read under separate locks; the clamp keeps the result at zero or more.
    // For example, total 1000 and available 400 give 600.
    const qint64 available = bytesAvailable();
    const qint64 total = bytesTotal();
    return available < total ? total - available : 0;
}

void RootResource::addLocalResource(QString name, QString localPath)
{
    {
        // Checked, built without the lock, then checked again: constructing a share reads its
        // folder, and lookups must not wait on that. If two callers add the same name at once, the
        // first one inserted wins and the other's copy is deleted.
        ResourceLocker lock(m_mutex);
        if (m_shares.contains(name))
            return;
    }
    // A new share reads its folder: not while lookups wait for the root.
    auto *share = new LocalResource(localPath, name, QString(), false, nullptr);
    ResourceLocker lock(m_mutex);
    if (m_shares.contains(name)) {
        delete share;
        return;
    }
    m_shares.insert(name, share);
}

void RootResource::removeLocalResource(QString name)
{
    // The caller must hold m_mutex, as removeShare() does.
    LocalResource *share = m_shares.take(name);
    if (!share)
        return;
    share->removeAllChildren();
    delete share;
}

void RootResource::removeShare(QString name)
{
    ResourceLocker lock(m_mutex);
    removeLocalResource(name);
}

void RootResource::addCustomThemeItem(QString name, QString path)
{
    // Takes no root lock: the theme lives as long as the root.
    m_theme.addSymbolicLink(name, path);
}

QString RootResource::getLocalPath(QStringList path)
{
    if (path.isEmpty())
        return kUnusable;
    const QString name = path.takeFirst();
    // Every element after the share name must pass isSafeName() before it is joined into a path.
    for (const QString &element : qAsConst(path)) {
        if (!LocalResource::isSafeName(element))
            return kUnusable;
    }
    QString local;
    QString confinementRoot;
    {
        ResourceLocker lock(m_mutex);
        LocalResource *share = m_shares.value(name);
        if (!share)
            return kUnusable;
        // For the share "music" at /srv/m, the path ["music","a","b.mp3"] gives "/srv/m/a/b.mp3";
        // with no further elements it gives "/srv/m/".
        local = share->getLocalPath() + QLatin1Char('/') + path.join(QLatin1Char('/'));
        confinementRoot = share->confinementRoot();
    }
    // A destination reached through a link out of the share is no
    // destination. Resolving links reads the disk: not under the root's lock.
    if (!LocalFileBackend::isWithin(confinementRoot, local))
        return kUnusable;
    return local;
}

LocalResource *RootResource::share(const QString &name) const
{
    ResourceLocker lock(m_mutex);
    return m_shares.value(name);
}

void RootResource::doRefreshAllInfo()
{
    // The document root reads its folder under its own lock, not the root's.
    m_rootItems.refresh();
    ResourceLocker lock(m_mutex);
    // m_lastModified and m_created start at now, and m_lastRead starts at the epoch. Each share
    // can then only make the last-modified date later, the last-read date later or the created
    // date earlier. The document root's dates are not consulted.
    m_lastModified = QDateTime::currentDateTime();
    m_lastRead = QDateTime::fromMSecsSinceEpoch(0);
    m_created = QDateTime::currentDateTime();
    for (LocalResource *share : qAsConst(m_shares)) {
        if (share->lastModified() > m_lastModified)
            m_lastModified = share->lastModified();
        if (share->lastRead() > m_lastRead)
            m_lastRead = share->lastRead();
        if (share->created() < m_created)
            m_created = share->created();
    }
}
