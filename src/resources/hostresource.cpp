/*
 * Routes cloud paths below the host root: a first element "shared" goes to the embedded shared
 * folder, refreshed first, and any other path goes to RootResource. getData builds the host's own
 * record under the root lock. getEntryData copies the share names under that lock, then reads each
 * share's record outside it. removeShare and localToRemote also run under the lock, the latter
 * turning a local path into "/host/share/rest".
 */
#include "hostresource.h"

#include <QDir>

#include <memory>

namespace {
// Compared exactly against the first path element, so "Shared" is routed like any other share
// name.
const QString kShared = QStringLiteral("shared");
}

HostResource::HostResource(QString hostName, QString rootItemsPath, QString themePath)
    : RootResource(rootItemsPath, themePath)
    , m_hostName(hostName)
    , m_shared(this)
{
}

HostResource::~HostResource() = default;

CloudResource *HostResource::getChild(QStringList path, bool refresh)
{
    if (!path.isEmpty() && path.first() == kShared) {
        // The path is a by-value copy, so dropping its first element leaves the caller's list
        // untouched.
        path.removeFirst();
        // The refresh asks the share database and reads the items' disks:
        // the folder keeps its own locks for the moments it publishes.
        m_shared.refresh();
        if (path.isEmpty())
            return &m_shared;
        // The folder was refreshed just above, so its children are looked up without a second
        // refresh.
        return m_shared.getChild(path, false);
    }
    return RootResource::getChild(path, refresh);
}

CloudResource *HostResource::getChildClone(QStringList path, QString query, bool useOrigin)
{
    CloneLookup lookup;
    // Both branches return from this lambda, so any result, null included, passes through
    // lookup.finish.
    CloudResource *found = [&]() -> CloudResource * {
        if (!path.isEmpty() && path.first() == kShared) {
            path.removeFirst();
            m_shared.refresh();
            if (path.isEmpty())
                return new SharedResource(&m_shared, this);
            return m_shared.getChildClone(path, query, useOrigin);
        }
        return RootResource::getChildClone(path, query, useOrigin);
    }();
    return lookup.finish(found);
}

QHash<QString, QVariant> HostResource::getData() const
{
    // Held for the whole record, since the dates and size are read from shared fields.
    ResourceLocker lock(m_mutex);
    QHash<QString, QVariant> data;
    data.insert(QStringLiteral("size"), size());
    data.insert(QStringLiteral("lastModDate"), m_lastModified);
    data.insert(QStringLiteral("createdDate"), m_created);
    data.insert(QStringLiteral("lastReadDate"), m_lastRead);
    data.insert(QStringLiteral("contentType"), QStringLiteral("desktop"));
    data.insert(QStringLiteral("exists"), true);
    data.insert(QStringLiteral("isReadable"), true);
    data.insert(QStringLiteral("isWritable"), false);
    data.insert(QStringLiteral("parentExists"), true);
    data.insert(QStringLiteral("isDir"), true);
    data.insert(QStringLiteral("isFile"), false);
    data.insert(QStringLiteral("isExecutable"), true);
    data.insert(QStringLiteral("blockSize"), blockSize());
    data.insert(QStringLiteral("bytesAvailable"), bytesAvailable());
    data.insert(QStringLiteral("bytesFree"), bytesFree());
    data.insert(QStringLiteral("bytesTotal"), bytesTotal());
    data.insert(QStringLiteral("bytesUsed"), bytesUsed());
    // Counts the registered shares: three shares give nlink 3.
    data.insert(QStringLiteral("nlink"), m_shares.size());
    // The host name's UTF-8 bytes in Base64: "ab" gives "YWI=".
    data.insert(QStringLiteral("storageID"), QString::fromLatin1(m_hostName.toUtf8().toBase64()));
    return data;
}

QHash<QString, QHash<QString, QVariant>> HostResource::getEntryData() const
{
    QStringList names;
    {
        ResourceLocker lock(m_mutex);
        names = m_shares.keys();
    }
    // Each share's record comes from a fresh look at its folder, read after
    // the root's lock is released (a share on a slow disk holds up only this
    // listing), through a clone that stays valid even if the share goes meanwhile.
    QHash<QString, QHash<QString, QVariant>> entries;
    auto *self = const_cast<HostResource *>(this);
    for (const QString &name : qAsConst(names)) {
        const std::unique_ptr<CloudResource> clone(self->cloneInShare(name, {}, QString()));
        // A share whose clone comes back null is left out of the listing.
        if (clone)
            entries.insert(name, clone->getData());
    }
    return entries;
}

void HostResource::removeShare(QString name)
{
    ResourceLocker lock(m_mutex);
    // Links are dropped while the share still exists; the refresh comes after it is gone.
    m_shared.removeSharedLinksFromShare(name);
    removeLocalResource(name);
    m_shared.refresh();
}

QString HostResource::localToRemote(QString localPath)
{
    ResourceLocker lock(m_mutex);
    const QString wanted = QDir::fromNativeSeparators(localPath);
    for (auto it = m_shares.cbegin(); it != m_shares.cend(); ++it) {
        // A share registered as "/data/Music/" holds "/data/Music/a.mp3" too.
        const QString root = QDir::cleanPath(QDir::fromNativeSeparators(it.value()->getLocalPath()));
        // "/data/Music" holds "/data/Music/a.mp3" but not "/data/Musical".
        if (wanted != root && !wanted.startsWith(root + QLatin1Char('/')))
            continue;
        // Root "/data/Music" and "/data/Music/a.mp3" leave "/a.mp3", then "a.mp3", giving
        // "/host/Music/a.mp3". The share root itself gives "/host/Music/".
        QString rest = wanted.mid(root.size());
        if (rest.startsWith(QLatin1Char('/')))
            rest.remove(0, 1);
        return QStringLiteral("/%1/%2/%3").arg(m_hostName, it.key(), rest);
    }
    return QString();
}
