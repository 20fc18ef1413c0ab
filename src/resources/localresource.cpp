#include "localresource.h"

#include "confineddir.h"
#include "previewquery.h"
#include "resourcepreviews.h"
#include "sharelinks.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QUrlQuery>
#include <QUuid>

#include <chrono>
#include <mutex>
#include <vector>

std::atomic<bool> LocalResource::generateVidoCovers{false};

namespace {

// Guards the links between clones and the resources they were made from
// (m_clones, and m_origin / m_parent of clones). Nothing else is locked while
// it is held, so it can be taken under any resource lock.
std::mutex s_cloneMutex;

// Every resource of the program makes pictures; tests may install another hook.
std::atomic<PreviewHook *> s_previewHook{ResourcePreviews::instance()};

// Moves on with every change made through the tree (see isCurrent()).
std::atomic<quint64> s_treeGeneration{1};

// Number of clone lookups open on this thread (see CloneLookup).
thread_local int t_cloneLookups = 0;

// Folder nodes the open lookups of this thread made on their way (see CloneLookup::settle()).
thread_local QList<LocalResource::MadeOnTheWay> t_madeOnTheWay;

// Nodes let go of while a visit of the tree was under way (see TreeVisit):
// deleted when the last visit ends. One lock for the count and the list, so
// that no visit can begin between the count reaching zero and the list being
// taken.
std::mutex s_retiredMutex;
int s_treeVisits = 0;
std::vector<LocalResource *> s_retired;

// Generated text is bounded so that a huge description file can't exhaust memory.
constexpr qint64 kMaxReadmeBytes = qint64(1024) * 1024;

const QString kTextPlain = QStringLiteral("text/plain; charset=UTF-8");

// A parent that doesn't exist (yet) has no trailing "/" on its path.
QString childRemote(const LocalResource *parent, const QString &parentPath, const QString &name)
{
    if (!parent)
        return name;
    return parentPath.endsWith(QLatin1Char('/')) ? parentPath + name : parentPath + QLatin1Char('/') + name;
}

QString normalisedRemote(const QString &remote)
{
    return remote.startsWith(QLatin1Char('/')) ? remote : QLatin1Char('/') + remote;
}

} // namespace

LocalResource::LocalResource(const QString &localPath, const QString &remotePath, const QString &name,
                             const QString &query, LocalResource *parent, const QString &confinementRoot)
    : m_remotePath(remotePath)
    , m_fileBackend(localPath, normalisedRemote(remotePath), &generateVidoCovers)
    , m_fileName(name)
    , m_parent(parent)
    , m_query(query)
    , m_confinementRoot(confinementRoot.isNull() ? LocalFileBackend::canonicalPath(m_fileBackend.getFullPath())
                                                 : confinementRoot)
{
    m_storageId = m_fileBackend.storageID();
}

LocalResource::LocalResource(QString localPath, QString name, QString query, bool preventDelete, LocalResource *parent)
    : LocalResource(localPath, childRemote(parent, parent ? parent->m_remotePath : QString(), name), name, query,
                    parent, parent ? parent->m_confinementRoot : QString())
{
    m_preventDelete = preventDelete;
    m_parentExists = parent ? parent->m_parentExists : false;
    if (!parent) {
        // A share (or the document root, the theme): what lies below it is
        // changed only through descriptors opened beneath it.
        m_trustedRoot = m_fileBackend.getFullPath();
        ConfinedDir::registerRoot(m_trustedRoot);
    }
    m_fileBackend.RefreshInfo(this);
    // This class's own versions: no override runs during construction.
    LocalResource::updateUrl();
    computeETag();
    if (!query.isEmpty()) {
        doRefresh();
        if (CloneLookup::active())
            m_queryPending = true;
        else
            processQuery();
        m_isCopy = true;
    }
}

LocalResource::LocalResource(const QString &localPath, const QString &name, LocalResource *parent,
                             const QHash<QString, QVariant> &record)
    : LocalResource(localPath, childRemote(parent, parent->m_remotePath, name), name, QString(), parent,
                    parent->m_confinementRoot)
{
    LoadData(record);
    updateUrl();
    computeETag();
    m_generation = s_treeGeneration.load();
    m_actual = true;
}

LocalResource::LocalResource(LocalResource *origin, QString query)
    : LocalResource(origin->m_fileBackend.getFullPath(), origin->m_remotePath, origin->m_fileName, query, nullptr,
                    origin->m_confinementRoot)
{
    m_isCopy = true;
    m_origin = origin;
    m_preventDelete = origin->m_preventDelete;
    m_id = origin->m_id + QStringLiteral("_copy_%1").arg(query);
    std::unique_lock<ResourceMutex> originLock(origin->m_mutex);
    m_memBackend.setBytes(origin->m_memBackend.getBytes());
    m_memBackend.setContentType(origin->m_memBackend.getContentType());
    m_storageId = origin->m_storageId;
    m_backendType = origin->m_backendType;
    m_backend = m_backendType == 2 ? static_cast<IResourceBackend *>(&m_memBackend) : &m_fileBackend;
    m_memSize = m_memBackend.getBytes().size();
    // Protected children (theme items) can't be found on disk again, so the
    // clone takes them along; the others are read from disk when asked for.
    for (auto it = origin->m_children.cbegin(); it != origin->m_children.cend(); ++it) {
        LocalResource *child = it.value();
        if (!child->m_preventDelete)
            continue;
        auto *copy = new LocalResource(child, QString());
        copy->runPendingWork();
        {
            std::lock_guard<std::mutex> lock(s_cloneMutex);
            child->m_clones.removeOne(copy);
            copy->m_origin = nullptr;
            copy->m_isCopy = false;
        }
        copy->m_parent = this;
        m_children.insert(it.key(), copy);
    }
    if (origin->m_actual) {
        LocalResource::LoadData(origin->getData());
        computeETag();
    }
    originLock.unlock();
    // The lookup that asked for this clone still holds the origin's lock and
    // those above it: the clone reads the disk, and makes what its query
    // asks for, once they are released.
    m_refreshPending = true;
    m_queryPending = !query.isEmpty();
    if (!CloneLookup::active())
        runPendingWork();
}

CloneLookup::CloneLookup()
{
    ++t_cloneLookups;
}

CloneLookup::~CloneLookup()
{
    if (!m_open)
        return;
    if (--t_cloneLookups == 0)
        settle();
}

void CloneLookup::settle()
{
    // Taken first: forgetting a node may end a visit, and nothing else runs
    // on this thread meanwhile.
    const QList<LocalResource::MadeOnTheWay> made = std::move(t_madeOnTheWay);
    t_madeOnTheWay.clear();
    for (const LocalResource::MadeOnTheWay &folder : made)
        LocalResource::forgetIfMissing(folder);
}

bool CloneLookup::active()
{
    return t_cloneLookups > 0;
}

CloudResource *CloneLookup::finish(CloudResource *result)
{
    if (!m_open)
        return result;
    m_open = false;
    --t_cloneLookups;
    // Inner lookups hand their clone up unfinished; the outermost one runs
    // the query once no lock of the tree is held on this thread any more.
    if (t_cloneLookups == 0) {
        if (auto *clone = dynamic_cast<LocalResource *>(result))
            clone->runPendingWork();
        settle();
    }
    return result;
}

TreeVisit::TreeVisit()
{
    std::lock_guard<std::mutex> lock(s_retiredMutex);
    ++s_treeVisits;
}

TreeVisit::~TreeVisit()
{
    std::vector<LocalResource *> due;
    {
        std::lock_guard<std::mutex> lock(s_retiredMutex);
        if (--s_treeVisits == 0)
            due.swap(s_retired);
    }
    // Nothing reaches these any more: their parents, clones and lookups let
    // go of them when they were retired, and every visit that might still
    // have held one has ended.
    for (LocalResource *node : due)
        LocalResource::discard(node);
}

LocalResource::~LocalResource()
{
    if (!m_trustedRoot.isEmpty())
        ConfinedDir::unregisterRoot(m_trustedRoot);
    detachRelatives();
    ResourceLocker lock(m_mutex);
    m_deleting = true;
    deleteCachedChildren();
}

void LocalResource::detachRelatives()
{
    std::lock_guard<std::mutex> lock(s_cloneMutex);
    if (m_isCopy) {
        if (m_origin)
            m_origin->m_clones.removeOne(this);
        if (m_parent)
            m_parent->m_clones.removeOne(this);
        m_origin = nullptr;
        m_parent = nullptr;
    }
    releaseClonesLocked();
}

void LocalResource::releaseClonesLocked()
{
    for (LocalResource *clone : qAsConst(m_clones)) {
        if (clone->m_origin == this)
            clone->m_origin = nullptr;
        if (clone->m_parent == this)
            clone->m_parent = nullptr;
    }
    m_clones.clear();
}

void LocalResource::discard(LocalResource *child)
{
    // Its parent is the one letting go: it must not be told again.
    child->m_deleting = true;
    delete child;
}

void LocalResource::retire(LocalResource *node)
{
    TreeVisit visit;
    {
        std::lock_guard<std::mutex> cloneLock(s_cloneMutex);
        node->m_parent = nullptr;
    }
    // Top down, one lock at a time: a lookup that got in before still holds
    // the locks above it, and finds the way closed below.
    QList<LocalResource *> pending{node};
    while (!pending.isEmpty()) {
        LocalResource *next = pending.takeLast();
        ResourceLocker lock(next->m_mutex);
        next->m_retired = true;
        pending.append(next->m_children.values());
        std::lock_guard<std::mutex> cloneLock(s_cloneMutex);
        next->releaseClonesLocked();
    }
    std::lock_guard<std::mutex> lock(s_retiredMutex);
    s_retired.push_back(node);
}

void LocalResource::retireChildren()
{
    const QList<LocalResource *> children = m_children.values();
    m_children.clear();
    for (LocalResource *child : children)
        retire(child);
}

void LocalResource::forgetChild(const QString &name, const LocalResource *expected)
{
    ResourceLocker lock(m_mutex);
    if (m_retired)
        return;
    auto it = m_children.find(name);
    if (it == m_children.end() || (expected && it.value() != expected) || it.value()->m_preventDelete)
        return;
    LocalResource *child = it.value();
    m_children.erase(it);
    retire(child);
}

LocalResource::TreePlace LocalResource::treePlace() const
{
    TreePlace place;
    std::lock_guard<std::mutex> lock(s_cloneMutex);
    if (!m_isCopy)
        return place;
    if (m_origin) {
        // A clone of a clone has no place of its own in the tree.
        if (!m_origin->m_isCopy) {
            place.parent = m_origin->m_parent;
            place.name = m_origin->m_fileName;
        }
    } else if (m_parent) {
        place.parent = m_parent;
        place.name = m_fileName;
    }
    return place;
}

void LocalResource::forgetPlace(const TreePlace &place)
{
    // Whatever node the tree has under the name now, not only the one the
    // clone was made from: the item is gone from there, and a lookup on
    // another connection may have made a new node for it while it went
    // (its own check found it still there).
    if (place.parent)
        place.parent->forgetChild(place.name, nullptr);
}

void LocalResource::forgetIfMissing(const MadeOnTheWay &made)
{
    TreeVisit visit;
    if (QFileInfo::exists(made.localPath))
        return;
    LocalResource *parent = nullptr;
    {
        // Null once the node was retired: its parent may be gone then.
        std::lock_guard<std::mutex> cloneLock(s_cloneMutex);
        parent = made.node->m_parent;
    }
    if (parent)
        parent->forgetChild(made.node->m_fileName, made.node);
}

void LocalResource::deleteCachedChildren()
{
    for (LocalResource *child : qAsConst(m_children))
        discard(child);
    m_children.clear();
}

void LocalResource::adoptClone(LocalResource *clone)
{
    std::lock_guard<std::mutex> lock(s_cloneMutex);
    m_clones.append(clone);
}

void LocalResource::computeETag()
{
    // The modification time as local text, whatever zone the record keeps it in.
    m_etag = generateETag(true, m_fileBackend.getFullPath() + m_query,
                          m_lastModified.toLocalTime().toString(Qt::TextDate), m_backend->size());
}

QString LocalResource::ETag() const
{
    ResourceLocker lock(m_mutex);
    return m_etag;
}

QString LocalResource::lastModifiedString() const
{
    ResourceLocker lock(m_mutex);
    return httpDate(m_lastModified);
}

QString LocalResource::getContentType() const
{
    ResourceLocker lock(m_mutex);
    return m_contentType;
}

bool LocalResource::isOpen() const
{
    ResourceLocker lock(m_mutex);
    return m_backend->isOpen();
}

qint64 LocalResource::size() const
{
    ResourceLocker lock(m_mutex);
    return m_backend->size();
}

bool LocalResource::seek(qint64 pos)
{
    ResourceLocker lock(m_mutex);
    return m_backend->seek(pos);
}

qint64 LocalResource::pos() const
{
    ResourceLocker lock(m_mutex);
    return m_backend->pos();
}

qint64 LocalResource::openResource(QIODevice::OpenMode mode)
{
    ResourceLocker lock(m_mutex);
    const bool writing = (mode & QIODevice::ReadWrite) == QIODevice::ReadWrite
                      || (mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate));
    // FIFOs, sockets and devices in a share are listed by type, never served.
    if ((writing || m_backend == &m_fileBackend) && m_fileBackend.isSpecialFile())
        return -1;
    if (writing) {
        if (!m_exists)
            m_isFile = true;
        m_writeOpened = true;
        m_backend = &m_fileBackend;
        m_backendType = 1;
    }
    if (!m_backend->open(mode)) {
        if (writing)
            m_writeOpened = false;
        return -1;
    }
    if (writing)
        m_writable = true;
    m_exists = true;
    return m_backend->fileHandle();
}

void LocalResource::close()
{
    ResourceLocker lock(m_mutex);
    m_backend->close();
    if (m_writeOpened) {
        m_writeOpened = false;
        // What was written is the item's state now (size, dates, type).
        doRefresh();
        m_readable = true;
        m_writable = true;
        SetParentOutdated();
        treeChanged();
    }
}

QByteArray LocalResource::read(qint64 maxSize)
{
    ResourceLocker lock(m_mutex);
    if (!m_backend->isOpen() || maxSize <= 0)
        return QByteArray();
    return m_backend->read(maxSize);
}

QByteArray LocalResource::read(qint64 pos, qint64 len)
{
    ResourceLocker lock(m_mutex);
    if (!m_backend->seek(pos))
        return QByteArray();
    return m_backend->readFromPosition(pos, len);
}

qint64 LocalResource::write(const QByteArray &data)
{
    ResourceLocker lock(m_mutex);
    if (!m_fileBackend.isOpen())
        return -1;
    return m_fileBackend.write(data);
}

bool LocalResource::atEnd() const
{
    ResourceLocker lock(m_mutex);
    return m_backend->atEnd();
}

bool LocalResource::exists() const
{
    ResourceLocker lock(m_mutex);
    return m_exists;
}

bool LocalResource::isReadable() const
{
    ResourceLocker lock(m_mutex);
    return m_readable;
}

bool LocalResource::isWritable() const
{
    ResourceLocker lock(m_mutex);
    return m_writable;
}

bool LocalResource::isExecutable() const
{
    ResourceLocker lock(m_mutex);
    return m_executable;
}

bool LocalResource::mkcol()
{
    ResourceLocker lock(m_mutex);
    if (!m_fileBackend.mkcol())
        return false;
    m_exists = true;
    m_isDir = true;
    m_isFile = false;
    m_readable = true;
    m_writable = true;
    m_contentType = QStringLiteral("folder");
    updateUrl();
    m_actual = false;
    SetParentOutdated();
    treeChanged();
    return true;
}

bool LocalResource::parentExists() const
{
    ResourceLocker lock(m_mutex);
    return m_parentExists;
}

bool LocalResource::remove(bool force)
{
    TreeVisit visit;
    const TreePlace place = treePlace();
    bool gone = false;
    const bool removed = removeLocked(force, &gone);
    // What the tree kept of the item (a forced remove: of all below it) goes too.
    if (gone)
        forgetPlace(place);
    return removed;
}

bool LocalResource::removeLocked(bool force, bool *gone)
{
    ResourceLocker lock(m_mutex);
    if (m_preventDelete)
        return false;
    SetParentOutdated();
    {
        std::lock_guard<std::mutex> cloneLock(s_cloneMutex);
        if (m_origin)
            m_origin->m_actual = false;
    }
    m_deleting = true;
    detachRelatives();
    {
        // Clones of other items read these to find their way up.
        std::lock_guard<std::mutex> cloneLock(s_cloneMutex);
        m_origin = nullptr;
        m_parent = nullptr;
    }
    retireChildren();
    const bool removed = m_fileBackend.rm(force);
    m_exists = m_fileBackend.info().exists();
    *gone = removed || !m_exists;
    treeChanged();
    return removed;
}

bool LocalResource::isDir() const
{
    ResourceLocker lock(m_mutex);
    return m_isDir;
}

bool LocalResource::isFile() const
{
    ResourceLocker lock(m_mutex);
    return m_isFile;
}

QStringList LocalResource::entryList()
{
    ResourceLocker lock(m_mutex);
    doRefreshAllInfo(true);
    return m_children.keys();
}

void LocalResource::refresh()
{
    ResourceLocker lock(m_mutex);
    doRefreshAllInfo(true);
}

bool LocalResource::isSafeName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

bool LocalResource::isConfinedPath(const QString &localPath) const
{
    return LocalFileBackend::isWithin(m_confinementRoot, localPath);
}

CloudResource *LocalResource::getChild(QStringList path, bool refresh)
{
    TreeVisit visit;
    for (const QString &name : qAsConst(path)) {
        if (!isSafeName(name))
            return nullptr;
    }
    // The path checks read the disk (links are resolved): they are made
    // before any lock of the tree is taken. A cached node may have been
    // swapped for a link out of the share since it was cached.
    if (!isConfinedWalk(path))
        return nullptr;
    QList<WalkStep> steps;
    LocalResource *found = walkChecked(path, refresh, &steps);
    readSteps(&steps);
    publishSteps(steps);
    return found;
}

LocalResource *LocalResource::walkChecked(const QStringList &path, bool refresh, QList<WalkStep> *steps)
{
    ResourceLocker lock(m_mutex);
    return doGetChild(path, refresh, steps, QStringList());
}

void LocalResource::readSteps(QList<WalkStep> *steps)
{
    for (WalkStep &step : *steps) {
        if (!step.mustRead && LocalFileBackend::stampOf(step.localPath) == step.stamp)
            continue;
        step.read = readDisk(step.localPath, step.remotePath);
        step.wasRead = true;
    }
}

void LocalResource::publishSteps(const QList<WalkStep> &steps)
{
    ResourceLocker lock(m_mutex);
    for (const WalkStep &step : steps) {
        if (!step.wasRead)
            continue;
        if (LocalResource *node = doGetChild(step.path, false, nullptr, QStringList()))
            node->publishRead(step.read);
    }
}

LocalResource *LocalResource::doGetChild(QStringList path, bool refresh, QList<WalkStep> *steps,
                                         const QStringList &walked)
{
    ResourceLocker lock(m_mutex);
    if (m_retired)
        return nullptr;
    if (path.isEmpty()) {
        // The item found: read again when its state is stale or it changed on disk.
        if (steps) {
            WalkStep step;
            step.path = walked;
            step.localPath = m_fileBackend.getFullPath();
            step.remotePath = m_fileBackend.remotePath();
            step.mustRead = !m_exists || !isCurrent();
            step.stamp = m_fileBackend.stamp();
            steps->append(step);
        }
        return this;
    }
    const QString name = path.takeFirst();
    LocalResource *child = m_children.value(name);
    QStringList below = walked;
    below.append(name);
    if (!child) {
        if (!refresh)
            return nullptr;
        child = new LocalResource(m_fileBackend.childFilePath(name), childRemote(this, m_remotePath, name), name,
                                  QString(), this, m_confinementRoot);
        child->m_parentExists = m_parentExists;
        m_children.insert(name, child);
        // Read from disk once the walk is done, like every node it makes.
        if (steps && !path.isEmpty()) {
            WalkStep step;
            step.path = below;
            step.localPath = child->m_fileBackend.getFullPath();
            step.remotePath = child->m_fileBackend.remotePath();
            step.mustRead = true;
            steps->append(step);
        }
        refresh = true;
    }
    return child->doGetChild(path, refresh, steps, below);
}

bool LocalResource::isConfinedWalk(const QStringList &path) const
{
    return isConfinedWalk(m_confinementRoot, getLocalPath(), path);
}

bool LocalResource::isConfinedWalk(const QString &confinementRoot, QString localPath, const QStringList &path)
{
    if (!LocalFileBackend::isWithin(confinementRoot, localPath))
        return false;
    for (const QString &name : path) {
        if (!isSafeName(name))
            return false;
        localPath += QLatin1Char('/') + name;
        if (!LocalFileBackend::isWithin(confinementRoot, localPath))
            return false;
    }
    return true;
}

CloudResource *LocalResource::getChildClone(QStringList path, QString query, bool useOrigin)
{
    // The origin may be let go of by the tree the moment it is read.
    TreeVisit visit;
    for (const QString &name : qAsConst(path)) {
        if (!isSafeName(name))
            return nullptr;
    }
    if (m_isCopy && useOrigin) {
        LocalResource *origin = nullptr;
        {
            std::lock_guard<std::mutex> lock(s_cloneMutex);
            origin = m_origin;
        }
        if (origin)
            return origin->getChildClone(path, query, true);
    }
    // As for getChild(): the checks that read the disk come before the locks.
    if (!isConfinedWalk(path))
        return nullptr;
    return getCheckedChildClone(path, query);
}

CloudResource *LocalResource::getCheckedChildClone(const QStringList &path, const QString &query)
{
    CloneLookup lookup;
    MadeOnTheWay made;
    LocalResource *found = doGetChildClone(path, query, &made);
    // Checked on disk once every lock of the lookup is released.
    if (made.node)
        t_madeOnTheWay.append(made);
    return lookup.finish(found);
}

LocalResource *LocalResource::doGetChildClone(QStringList path, QString query, MadeOnTheWay *made)
{
    ResourceLocker lock(m_mutex);
    // Let go of by the tree while the lookup was on its way here.
    if (m_retired)
        return nullptr;
    if (path.isEmpty()) {
        auto *clone = new LocalResource(this, query);
        adoptClone(clone);
        return clone;
    }
    const QString name = path.takeFirst();
    if (!isSafeName(name))
        return nullptr;
    if (LocalResource *child = m_children.value(name))
        return child->doGetChildClone(path, query, made);
    const QString localPath = m_fileBackend.childFilePath(name);
    // Neither the new clone nor a new folder on the way reads the disk here,
    // under the locks of the tree: the clone does once the lookup is done
    // (CloneLookup), the folder when it is asked for itself.
    auto *item = new LocalResource(localPath, childRemote(this, m_remotePath, name), name, query, this,
                                   m_confinementRoot);
    item->m_parentExists = m_parentExists;
    if (path.isEmpty()) {
        item->m_isCopy = true;
        item->m_refreshPending = true;
        item->m_queryPending = !query.isEmpty();
        adoptClone(item);
        if (!CloneLookup::active())
            item->runPendingWork();
        return item;
    }
    m_children.insert(name, item);
    // A folder on the way that doesn't exist must not stay: the lookup
    // checks once it is done (any below it go with it).
    if (made && !made->node) {
        made->node = item;
        made->localPath = localPath;
    }
    return item->doGetChildClone(path, query, made);
}

void LocalResource::addSymbolicLink(const QString &name, const QString &localPath)
{
    ResourceLocker lock(m_mutex);
    if (m_children.contains(name))
        return;
    auto *child = new LocalResource(localPath, name, QString(), true, this);
    // The link was placed here on purpose: it is its own confinement root.
    child->m_confinementRoot = LocalFileBackend::canonicalPath(localPath);
    m_children.insert(name, child);
}

QString LocalResource::getPublicLink()
{
    ResourceLocker lock(m_mutex);
    return m_link;
}

QString LocalResource::getPublicLink(QHash<QString, QVariant> linkData)
{
    ResourceLocker lock(m_mutex);
    m_linkData = linkData;
    m_linkData.insert(QStringLiteral("title"), m_customAttributes.value(QStringLiteral("title")).toString());
    if (!ShareLinks::ready())
        return m_link;
    m_link = ShareLinks::addLink(m_remotePath, m_fileBackend.getFullPath(), m_linkData);
    treeChanged();
    // The origin lives in the tree and may be busy in another thread: it is
    // told to reload rather than written into.
    std::lock_guard<std::mutex> cloneLock(s_cloneMutex);
    if (m_origin)
        m_origin->m_actual = false;
    return m_link;
}

bool LocalResource::makesPublicLinks() const
{
    return ShareLinks::ready();
}

void LocalResource::removePublicLink()
{
    ResourceLocker lock(m_mutex);
    const bool removed = !ShareLinks::ready() || ShareLinks::removeLink(m_remotePath);
    treeChanged();
    m_link.clear();
    m_linkData.clear();
    // A link the database kept is still the item's link (getPublicLink()).
    if (!removed)
        m_link = ShareLinks::linkFor(m_remotePath, m_linkData);
    std::lock_guard<std::mutex> cloneLock(s_cloneMutex);
    if (m_origin)
        m_origin->m_actual = false;
}

QString LocalResource::path() const
{
    ResourceLocker lock(m_mutex);
    return m_remotePath;
}

void LocalResource::removeChild(QString name)
{
    ResourceLocker lock(m_mutex);
    doRemoveChild(name);
}

bool LocalResource::doRemoveChild(const QString &name)
{
    if (LocalResource *child = m_children.take(name))
        retire(child);
    return true;
}

void LocalResource::removeAllChildren()
{
    ResourceLocker lock(m_mutex);
    retireChildren();
    // Clones belong to their holders: they are let go of, not deleted.
    std::lock_guard<std::mutex> cloneLock(s_cloneMutex);
    releaseClonesLocked();
}

QDateTime LocalResource::created() const
{
    ResourceLocker lock(m_mutex);
    return m_created;
}

QDateTime LocalResource::lastModified() const
{
    ResourceLocker lock(m_mutex);
    return m_lastModified;
}

QDateTime LocalResource::lastRead() const
{
    ResourceLocker lock(m_mutex);
    return m_lastRead;
}

QString LocalResource::fileName() const
{
    ResourceLocker lock(m_mutex);
    return m_fileName;
}

QUrl LocalResource::url(QUrl base) const
{
    ResourceLocker lock(m_mutex);
    base.setPath(m_remotePath);
    if (!m_query.isEmpty())
        base.setQuery(m_query);
    return base;
}

int LocalResource::blockSize() const
{
    ResourceLocker lock(m_mutex);
    return m_blockSize;
}

qint64 LocalResource::bytesAvailable() const
{
    ResourceLocker lock(m_mutex);
    return m_bytesAvailable;
}

qint64 LocalResource::bytesFree() const
{
    ResourceLocker lock(m_mutex);
    return m_bytesFree;
}

qint64 LocalResource::bytesTotal() const
{
    ResourceLocker lock(m_mutex);
    return m_bytesTotal;
}

qint64 LocalResource::bytesUsed() const
{
    ResourceLocker lock(m_mutex);
    return m_bytesUsed;
}

QString LocalResource::storageID() const
{
    ResourceLocker lock(m_mutex);
    return m_storageId;
}

void LocalResource::updateUrl()
{
    ResourceLocker lock(m_mutex);
    if (!m_remotePath.startsWith(QLatin1Char('/')))
        m_remotePath.prepend(QLatin1Char('/'));
    if (m_isDir) {
        if (!m_remotePath.endsWith(QLatin1Char('/')))
            m_remotePath.append(QLatin1Char('/'));
    } else if (m_remotePath.size() > 1 && m_remotePath.endsWith(QLatin1Char('/'))) {
        m_remotePath.chop(1);
    }
    m_fileBackend.setRemotePath(m_remotePath);
}

int LocalResource::nLink() const
{
    ResourceLocker lock(m_mutex);
    return m_nlink;
}

QString LocalResource::GetID() const
{
    ResourceLocker lock(m_mutex);
    return m_id;
}

bool LocalResource::isCopy() const
{
    ResourceLocker lock(m_mutex);
    return m_isCopy;
}

void LocalResource::SetParentOutdated()
{
    std::lock_guard<std::mutex> lock(s_cloneMutex);
    if (m_parent)
        m_parent->m_actual = false;
}

void LocalResource::setOutdated()
{
    m_actual = false;
}

void LocalResource::LoadData(QHash<QString, QVariant> data)
{
    ResourceLocker lock(m_mutex);
    for (auto it = data.cbegin(); it != data.cend(); ++it) {
        const QString &key = it.key();
        const QVariant &v = it.value();
        if (key == QLatin1String("size")) {
            // The size is the backend's; nothing to keep here.
        } else if (key == QLatin1String("lastModDate")) {
            m_lastModified = v.toDateTime();
        } else if (key == QLatin1String("createdDate")) {
            m_created = v.toDateTime();
        } else if (key == QLatin1String("lastReadDate")) {
            m_lastRead = v.toDateTime();
        } else if (key == QLatin1String("contentType")) {
            m_contentType = v.toString();
        } else if (key == QLatin1String("exists")) {
            m_exists = v.toBool();
        } else if (key == QLatin1String("isReadable")) {
            m_readable = v.toBool();
        } else if (key == QLatin1String("isWritable")) {
            m_writable = v.toBool();
        } else if (key == QLatin1String("parentExists")) {
            m_parentExists = v.toBool();
        } else if (key == QLatin1String("isDir")) {
            m_isDir = v.toBool();
        } else if (key == QLatin1String("isFile")) {
            m_isFile = v.toBool();
        } else if (key == QLatin1String("isExecutable")) {
            m_executable = v.toBool();
        } else if (key == QLatin1String("blockSize")) {
            m_blockSize = v.toInt();
        } else if (key == QLatin1String("bytesAvailable")) {
            m_bytesAvailable = v.toLongLong();
        } else if (key == QLatin1String("bytesFree")) {
            m_bytesFree = v.toLongLong();
        } else if (key == QLatin1String("bytesTotal")) {
            m_bytesTotal = v.toLongLong();
        } else if (key == QLatin1String("bytesUsed")) {
            m_bytesUsed = v.toLongLong();
        } else if (key == QLatin1String("nlink")) {
            m_nlink = v.toInt();
        } else if (key == QLatin1String("storageID")) {
            m_storageId = v.toString();
        } else if (key == QLatin1String("customAttributes")) {
            m_customAttributes = v.toHash();
        } else if (key == QLatin1String("link")) {
            m_link = v.toString();
        } else if (key == QLatin1String("linkData")) {
            m_linkData = v.toHash();
        }
    }
    // A record without a link means the item has none (any more).
    if (data.contains(QStringLiteral("customAttributes")) && !data.contains(QStringLiteral("link"))) {
        m_link.clear();
        m_linkData.clear();
    }
}

void LocalResource::LoadEntryData(QHash<QString, QHash<QString, QVariant>> entries)
{
    ResourceLocker lock(m_mutex);
    const quint64 generation = s_treeGeneration.load();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        LocalResource *child = m_children.value(it.key());
        if (!child) {
            child = new LocalResource(m_fileBackend.childFilePath(it.key()), it.key(), this, it.value());
            m_children.insert(it.key(), child);
        } else {
            child->LoadData(it.value());
            child->updateUrl();
            child->m_fileBackend.RefreshInfo(nullptr);
            child->computeETag();
            child->m_generation = generation;
            child->m_actual = true;
        }
    }
    for (auto it = m_children.begin(); it != m_children.end();) {
        LocalResource *child = it.value();
        if (!entries.contains(it.key()) && !child->m_preventDelete) {
            it = m_children.erase(it);
            retire(child);
        } else {
            ++it;
        }
    }
}

QHash<QString, QVariant> LocalResource::getData() const
{
    ResourceLocker lock(m_mutex);
    QHash<QString, QVariant> data;
    data.reserve(28);
    data.insert(QStringLiteral("size"), m_backend->size());
    data.insert(QStringLiteral("lastModDate"), m_lastModified);
    data.insert(QStringLiteral("createdDate"), m_created);
    data.insert(QStringLiteral("lastReadDate"), m_lastRead);
    data.insert(QStringLiteral("contentType"), m_contentType);
    data.insert(QStringLiteral("exists"), m_exists);
    data.insert(QStringLiteral("isReadable"), m_readable);
    data.insert(QStringLiteral("isWritable"), m_writable);
    data.insert(QStringLiteral("parentExists"), m_parentExists);
    data.insert(QStringLiteral("isDir"), m_isDir);
    data.insert(QStringLiteral("isFile"), m_isFile);
    data.insert(QStringLiteral("isExecutable"), m_executable);
    data.insert(QStringLiteral("blockSize"), m_blockSize);
    data.insert(QStringLiteral("bytesAvailable"), m_bytesAvailable);
    data.insert(QStringLiteral("bytesFree"), m_bytesFree);
    data.insert(QStringLiteral("bytesTotal"), m_bytesTotal);
    data.insert(QStringLiteral("bytesUsed"), m_bytesUsed);
    data.insert(QStringLiteral("nlink"), m_nlink);
    data.insert(QStringLiteral("storageID"), m_storageId);
    data.insert(QStringLiteral("etag"), m_etag);
    data.insert(QStringLiteral("customAttributes"), m_customAttributes);
    if (!m_link.isEmpty()) {
        data.insert(QStringLiteral("link"), m_link);
        data.insert(QStringLiteral("linkData"), m_linkData);
    }
    if (m_backendType == 2)
        data.insert(QStringLiteral("bytesToCache"), m_memBackend.getBytes());
    return data;
}

QHash<QString, QHash<QString, QVariant>> LocalResource::getEntryData() const
{
    ResourceLocker lock(m_mutex);
    return m_fileBackend.getEntryData();
}

QHash<QString, QVariant> LocalResource::getCustomAttributes() const
{
    ResourceLocker lock(m_mutex);
    return m_customAttributes;
}

QHash<QString, QVariant> LocalResource::getLinkData() const
{
    ResourceLocker lock(m_mutex);
    return m_linkData;
}

bool LocalResource::copy(const QString &destination)
{
    ResourceLocker lock(m_mutex);
    if (!LocalFileBackend::isUsableDestination(destination))
        return false;
    const bool copied = m_fileBackend.cp(destination);
    if (copied)
        treeChanged();
    return copied;
}

bool LocalResource::move(const QString &destination)
{
    return moveAway(destination, false);
}

bool LocalResource::rename(const QString &newName)
{
    return moveAway(newName, true);
}

bool LocalResource::moveAway(const QString &destination, bool rename)
{
    TreeVisit visit;
    const TreePlace place = treePlace();
    {
        ResourceLocker lock(m_mutex);
        if (!LocalFileBackend::isUsableDestination(destination))
            return false;
        if (!(rename ? m_fileBackend.rename(destination) : m_fileBackend.mv(destination)))
            return false;
        SetParentOutdated();
        m_actual = false;
        treeChanged();
    }
    // The tree knows the item, and all below it, by its old path only.
    forgetPlace(place);
    return true;
}

LocalResource *LocalResource::getParent()
{
    std::lock_guard<std::mutex> lock(s_cloneMutex);
    LocalResource *p = m_parent;
    while (p && !p->m_isDir)
        p = p->m_parent;
    return p;
}

LocalResource *LocalResource::getParentResource_ptr()
{
    std::lock_guard<std::mutex> lock(s_cloneMutex);
    const LocalResource *r = this;
    while (r->m_isCopy && r->m_origin)
        r = r->m_origin;
    return r->m_parent;
}

void LocalResource::doRefresh()
{
    QString remotePath;
    {
        ResourceLocker lock(m_mutex);
        remotePath = m_fileBackend.remotePath();
    }
    // The disk is read without the lock (MIME type, tags, description, on
    // a disk that may be slow), so that other requests walking through this
    // item don't wait for it; what was read is published under the lock.
    publishRead(readDisk(m_fileBackend.getFullPath(), remotePath));
}

LocalResource::DiskRead LocalResource::readDisk(const QString &localPath, const QString &remotePath)
{
    DiskRead read;
    // Taken first: a change made while this reads makes the state stale.
    read.generation = s_treeGeneration.load();
    read.probe = std::make_shared<LocalFileBackend>(localPath, remotePath, &generateVidoCovers);
    read.probe->RefreshInfo(nullptr);
    read.record = read.probe->genData(read.probe->info());
    return read;
}

void LocalResource::publishRead(const DiskRead &read)
{
    ResourceLocker lock(m_mutex);
    // A reading that began after this one has been published meanwhile: it stays.
    if (m_generation.load() > read.generation)
        return;
    m_fileBackend.adoptState(*read.probe);
    LoadData(read.record);
    if (m_backendType == 2)
        m_memBackend.RefreshInfo(this);
    // The item may have turned from nothing (or a file) into a folder.
    updateUrl();
    computeETag();
    m_generation = read.generation;
    m_actual = true;
}

void LocalResource::doRefreshAllInfo(bool force)
{
    ResourceLocker lock(m_mutex);
    if (!force && m_exists && isCurrent() && !m_fileBackend.changedOnDisk())
        return;
    const quint64 generation = s_treeGeneration.load();
    if (m_backendType == 2) {
        m_fileBackend.RefreshInfo(this);
        m_memBackend.RefreshInfo(this);
    } else {
        m_fileBackend.RefreshAllInfo(this);
    }
    updateUrl();
    computeETag();
    m_generation = generation;
    m_actual = true;
}

void LocalResource::doRefreshAttributes()
{
    ResourceLocker lock(m_mutex);
    if (m_backendType != 1)
        return;
    m_fileBackend.RefreshAttributes(this);
    computeETag();
}

QString LocalResource::getRemotePath() const
{
    ResourceLocker lock(m_mutex);
    return m_remotePath;
}

QString LocalResource::getLocalPath() const
{
    return m_fileBackend.getFullPath();
}

QString LocalResource::absoluteFilePath() const
{
    return m_fileBackend.getFullPath();
}

QDateTime LocalResource::LastModifiedDayTime() const
{
    ResourceLocker lock(m_mutex);
    return m_lastModified.toUTC();
}

bool LocalResource::isImage() const
{
    return m_fileBackend.isImage();
}

bool LocalResource::isAudio() const
{
    return m_fileBackend.isAudio();
}

bool LocalResource::isVideo() const
{
    return m_fileBackend.isVideo();
}

bool LocalResource::isVector() const
{
    return m_fileBackend.isVector();
}

bool LocalResource::hasIcon() const
{
    return isImage() || isAudio() || isVector() || (isVideo() && generateVidoCovers.load());
}

QString LocalResource::getQuery() const
{
    return m_query;
}

int LocalResource::getCurrentBackendType() const
{
    ResourceLocker lock(m_mutex);
    return m_backendType;
}

QByteArray LocalResource::getMemBackendData() const
{
    ResourceLocker lock(m_mutex);
    return m_memBackend.getBytes();
}

QString LocalResource::getMemBackendContentType() const
{
    ResourceLocker lock(m_mutex);
    return m_memBackend.getContentType();
}

bool LocalResource::isActual() const
{
    return m_actual;
}

bool LocalResource::preventDelete() const
{
    return m_preventDelete;
}

void LocalResource::useGeneratedContent(const QByteArray &bytes, const QString &contentType)
{
    ResourceLocker lock(m_mutex);
    m_memBackend.setBytes(bytes);
    m_memBackend.setContentType(contentType);
    m_memSize = bytes.size();
    m_memBackend.RefreshInfo(this);
    m_backendType = 2;
    m_backend = &m_memBackend;
    computeETag();
}

void LocalResource::setCustomAttribute(const QString &key, const QVariant &value)
{
    ResourceLocker lock(m_mutex);
    m_customAttributes.insert(key, value);
}

void LocalResource::runPendingWork()
{
    // Only the thread that made the clone gets here, before it hands it out.
    if (m_refreshPending) {
        m_refreshPending = false;
        doRefresh();
    }
    if (m_queryPending) {
        m_queryPending = false;
        processQuery();
    }
}

void LocalResource::refreshIfStale()
{
    LocalFileBackend::DiskStamp seen;
    bool stale = false;
    {
        ResourceLocker lock(m_mutex);
        stale = !m_exists || !isCurrent();
        seen = m_fileBackend.stamp();
    }
    // One stat (and perhaps the reading), without the lock.
    if (stale || !(LocalFileBackend::stampOf(m_fileBackend.getFullPath()) == seen))
        doRefresh();
}

bool LocalResource::isCurrent() const
{
    return m_actual && m_generation == s_treeGeneration.load();
}

void LocalResource::treeChanged()
{
    ++s_treeGeneration;
}

void LocalResource::processQuery()
{
    // The pictures walk up the tree to the share (see ResourcePreviews).
    TreeVisit visit;
    const QHash<QString, QString> params = PreviewQuery::parse(m_query);
    // The picture steps (resized image, video frame, icon, style sheet).
    if (PreviewHook *maker = previewHook()) {
        if (maker->processPictureQuery(this, params))
            return;
    }
    parseMetaTags();
}

bool LocalResource::parseMetaTags()
{
    ResourceLocker lock(m_mutex);
    if (!m_exists || !m_actual)
        doRefreshAttributes();
    const QUrlQuery query(m_query);
    static const QStringList items{
        QStringLiteral("cover"),       QStringLiteral("poster"), QStringLiteral("readme"),
        QStringLiteral("description"), QStringLiteral("title"),  QStringLiteral("preview"),
    };
    QString item;
    for (const QString &candidate : items) {
        if (query.hasQueryItem(candidate)) {
            item = candidate;
            break;
        }
    }
    if (item == QLatin1String("cover") || item == QLatin1String("poster") || item == QLatin1String("preview")) {
        if (PreviewHook *maker = previewHook())
            maker->makeMetaPicture(this, item);
    } else if (item == QLatin1String("readme")) {
        const QString readMe = LocalFileBackend::readMeFileName(m_fileBackend.info());
        QByteArray text;
        // A description file that is a link could show what lies outside the share.
        if (!QFileInfo(readMe).isSymLink() && LocalFileBackend::readRegularFile(readMe, kMaxReadmeBytes, &text))
            useGeneratedContent(text, kTextPlain);
        else
            useGeneratedContent(m_customAttributes.value(QStringLiteral("description")).toString().toUtf8(),
                                kTextPlain);
    } else if (item == QLatin1String("description")) {
        useGeneratedContent(m_customAttributes.value(QStringLiteral("description")).toString().toUtf8(), kTextPlain);
    } else if (item == QLatin1String("title")) {
        useGeneratedContent(m_customAttributes.value(QStringLiteral("title")).toString().toUtf8(), kTextPlain);
    }
    // The record carries the (possibly empty) generated bytes from here on;
    // reads stay with the file unless content was produced.
    m_backendType = 2;
    return true;
}

void LocalResource::childRemoved(LocalResource *child)
{
    ResourceLocker lock(m_mutex);
    if (!child)
        return;
    auto it = m_children.find(child->m_fileName);
    if (it != m_children.end() && it.value() == child)
        m_children.erase(it);
    std::lock_guard<std::mutex> cloneLock(s_cloneMutex);
    m_clones.removeOne(child);
}

int LocalResource::childCount()
{
    ResourceLocker lock(m_mutex);
    int count = m_children.size();
    {
        std::lock_guard<std::mutex> cloneLock(s_cloneMutex);
        count += m_clones.size();
    }
    for (LocalResource *child : qAsConst(m_children))
        count += child->childCount();
    return count;
}

qint64 LocalResource::cacheSize()
{
    if (!m_mutex.try_lock_for(std::chrono::milliseconds(1000)))
        return 0;
    qint64 total = m_memSize.load();
    for (LocalResource *child : qAsConst(m_children))
        total += child->cacheSize();
    {
        std::lock_guard<std::mutex> cloneLock(s_cloneMutex);
        for (LocalResource *clone : qAsConst(m_clones))
            total += clone->m_memSize.load();
    }
    m_mutex.unlock();
    return total;
}

void LocalResource::setPreviewHook(PreviewHook *maker)
{
    s_previewHook = maker;
}

PreviewHook *LocalResource::previewHook()
{
    return s_previewHook.load();
}
