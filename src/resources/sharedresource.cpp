#include "sharedresource.h"

#include "rootresource.h"
#include "sharelinks.h"

#include <QSet>

SharedResource::SharedResource(RootResource *root)
    : LocalResource(QStringLiteral("/shared"), QStringLiteral("shared"), QString(), true, nullptr)
    , m_root(root)
{
}

SharedResource::SharedResource(SharedResource *origin, RootResource *root)
    : LocalResource(origin, QString())
    , m_root(root)
    , m_snapshot(true)
    , m_snapshotEntries(origin->getEntryData())
{
    // The folder is virtual: its state is the origin's, not something on disk.
    m_refreshPending = false;
    LoadData(origin->getData());
    // Known to the folder like every clone, so that whichever goes first
    // leaves the other intact.
    origin->adoptClone(this);
}

SharedResource::~SharedResource()
{
    std::lock_guard<std::mutex> lock(m_sharedMutex);
    for (CloudResource *item : qAsConst(m_itemsByPath)) {
        if (item->isCopy())
            delete item;
    }
    m_itemsByPath.clear();
    m_itemsByName.clear();
}

void SharedResource::dropItem(const QString &itemPath)
{
    CloudResource *item = m_itemsByPath.take(itemPath);
    for (auto it = m_itemsByName.begin(); it != m_itemsByName.end();) {
        if (it.value() == item)
            it = m_itemsByName.erase(it);
        else
            ++it;
    }
    if (item && item->isCopy())
        delete item;
}

void SharedResource::updateSharedItems()
{
    if (m_snapshot || !m_root)
        return;
    const quint64 ticket = ++m_refreshTickets;
    // Asking the share database and reading the items' disks are done
    // without any lock of the tree: a slow database or disk holds up this
    // refresh only. What was read is published below, under the folder's lock.
    const QMap<QString, QString> links = ShareLinks::linkItems();
    QList<QPair<QString, CloudResource *>> fresh;
    for (const QString &itemPath : links) {
        const QStringList parts = itemPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        CloudResource *item = m_root->RootResource::getChildClone(parts, QString(), false);
        if (!item)
            continue;
        // Inside another lookup the clone has not read the disk yet; whether
        // it exists is needed right here.
        if (auto *local = dynamic_cast<LocalResource *>(item))
            local->runPendingWork();
        if (!item->isCopy() || !item->exists() || item == m_root) {
            if (item->isCopy())
                delete item;
            continue;
        }
        fresh.append({itemPath, item});
    }

    std::lock_guard<std::mutex> lock(m_sharedMutex);
    // A refresh that began after this one has published already: its view stays.
    if (ticket < m_publishedTicket) {
        for (const auto &entry : qAsConst(fresh))
            delete entry.second;
        return;
    }
    m_publishedTicket = ticket;
    QSet<QString> current;
    for (const auto &entry : qAsConst(fresh)) {
        const QString &itemPath = entry.first;
        CloudResource *item = entry.second;
        current.insert(itemPath);
        if (CloudResource *known = m_itemsByPath.value(itemPath)) {
            // An item keeps its display name; an unchanged one keeps its object too.
            if (known->getData() == item->getData()) {
                delete item;
                continue;
            }
            for (auto it = m_itemsByName.begin(); it != m_itemsByName.end(); ++it) {
                if (it.value() == known)
                    it.value() = item;
            }
            m_itemsByPath.insert(itemPath, item);
            if (known->isCopy())
                delete known;
            continue;
        }
        QString name = item->fileName();
        int counter = 1;
        // Joined in one pass, so that a name holding "%1" stays as it is.
        while (m_itemsByName.contains(name))
            name = QStringLiteral("%1-%2").arg(name, QString::number(counter++));
        m_itemsByName.insert(name, item);
        m_itemsByPath.insert(itemPath, item);
    }
    const QStringList known = m_itemsByPath.keys();
    for (const QString &itemPath : known) {
        if (!current.contains(itemPath))
            dropItem(itemPath);
    }
}

void SharedResource::removeSharedLinksFromShare(const QString &shareName)
{
    std::lock_guard<std::mutex> lock(m_sharedMutex);
    // The share's own folder and everything below it, but not a share whose
    // name merely starts the same way.
    const QString prefix = QStringLiteral("/%1/").arg(shareName);
    const QStringList known = m_itemsByPath.keys();
    for (const QString &itemPath : known) {
        if (itemPath.startsWith(prefix) || itemPath == prefix.chopped(1))
            dropItem(itemPath);
    }
}

void SharedResource::refresh()
{
    LoadData(getData());
    updateSharedItems();
}

QStringList SharedResource::entryList()
{
    if (m_snapshot)
        return m_snapshotEntries.keys();
    std::lock_guard<std::mutex> lock(m_sharedMutex);
    return m_itemsByName.keys();
}

QHash<QString, QHash<QString, QVariant>> SharedResource::getEntryData() const
{
    if (m_snapshot)
        return m_snapshotEntries;
    std::lock_guard<std::mutex> lock(m_sharedMutex);
    QHash<QString, QHash<QString, QVariant>> entries;
    for (auto it = m_itemsByName.cbegin(); it != m_itemsByName.cend(); ++it)
        entries.insert(it.key(), it.value()->getData());
    return entries;
}

QHash<QString, QVariant> SharedResource::getData() const
{
    QHash<QString, QVariant> data;
    const qint64 available = bytesAvailable();
    const qint64 total = bytesTotal();
    data.insert(QStringLiteral("size"), size());
    data.insert(QStringLiteral("lastModDate"), lastModified());
    data.insert(QStringLiteral("createdDate"), created());
    data.insert(QStringLiteral("lastReadDate"), lastRead());
    data.insert(QStringLiteral("contentType"), QStringLiteral("inode/directory"));
    data.insert(QStringLiteral("exists"), true);
    data.insert(QStringLiteral("isReadable"), true);
    data.insert(QStringLiteral("isWritable"), false);
    data.insert(QStringLiteral("parentExists"), true);
    data.insert(QStringLiteral("isDir"), true);
    data.insert(QStringLiteral("isFile"), false);
    data.insert(QStringLiteral("isExecutable"), true);
    data.insert(QStringLiteral("blockSize"), blockSize());
    data.insert(QStringLiteral("bytesAvailable"), available);
    data.insert(QStringLiteral("bytesFree"), bytesFree());
    data.insert(QStringLiteral("bytesTotal"), total);
    data.insert(QStringLiteral("bytesUsed"), available < total ? total - available : qint64(0));
    data.insert(QStringLiteral("nlink"), qint64(size()));
    data.insert(QStringLiteral("storageID"), storageID());
    return data;
}

void SharedResource::LoadEntryData(QHash<QString, QHash<QString, QVariant>>)
{
    updateSharedItems();
}

CloudResource *SharedResource::getChild(QStringList path, bool refresh)
{
    std::lock_guard<std::mutex> lock(m_sharedMutex);
    if (path.isEmpty())
        return nullptr;
    CloudResource *item = m_itemsByName.value(path.takeFirst());
    if (!item)
        return nullptr;
    return path.isEmpty() ? item : item->getChild(path, refresh);
}

CloudResource *SharedResource::getChildClone(QStringList path, QString query, bool useOrigin)
{
    if (path.isEmpty() || !m_root)
        return nullptr;
    for (const QString &name : qAsConst(path)) {
        if (!LocalResource::isSafeName(name))
            return nullptr;
    }
    CloneLookup lookup;
    updateSharedItems();
    CloudResource *found = [&]() -> CloudResource * {
        QString itemPath;
        {
            std::lock_guard<std::mutex> lock(m_sharedMutex);
            CloudResource *item = m_itemsByName.value(path.first());
            if (!item)
                return nullptr;
            itemPath = m_itemsByPath.key(item);
        }
        path.removeFirst();
        QStringList parts = itemPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        parts.append(path);
        // The root takes its own lock for the moment of its walk.
        return m_root->RootResource::getChildClone(parts, query, useOrigin);
    }();
    return lookup.finish(found);
}

qint64 SharedResource::openResource(QIODevice::OpenMode mode)
{
    // Reading the folder is harmless; writing would create a file named "/shared".
    if (mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate))
        return -1;
    return LocalResource::openResource(mode);
}

qint64 SharedResource::write(const QByteArray &)
{
    return -1;
}

bool SharedResource::mkcol()
{
    return false;
}

bool SharedResource::remove(bool)
{
    return false;
}

bool SharedResource::copy(const QString &)
{
    return false;
}

bool SharedResource::move(const QString &)
{
    return false;
}

bool SharedResource::rename(const QString &)
{
    return false;
}
