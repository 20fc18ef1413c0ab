/*
 * Keeps the expected state of the shared files, keyed by share-relative path, along with a map
 * from share names to disk roots. Paths also sit in an array with an index into it, so random
 * picks are uniform and removal takes constant time. Entries move between certain and unsettled as
 * requests and tampering change files, and resync brings an entry back to what is on disk.
 */
#include "sharemodel.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>

void ShareModel::addShare(const QString& name, const QString& diskRoot)
{
    m_roots.insert(name, diskRoot);
    addFolder(name);
}

QString ShareModel::diskPath(const QString& path) const
{
    // The first part of the path is the share name, so "docs/a/b.txt" maps to the root of docs
    // plus "/a/b.txt".
    const QString share = path.section(QLatin1Char('/'), 0, 0);
    const QString below = path.section(QLatin1Char('/'), 1);
    return below.isEmpty() ? m_roots.value(share) : m_roots.value(share) + QLatin1Char('/') + below;
}

void ShareModel::insert(const QString& path, const ModelFile& file)
{
    if (!m_files.contains(path)) {
        // Only a new path gets a slot; inserting an existing path replaces its entry and keeps its
        // slot.
        m_index.insert(path, m_paths.size());
        m_paths.append(path);
    }
    m_files.insert(path, file);
}

void ShareModel::remove(const QString& path)
{
    if (!m_files.remove(path))
        return;
    const int at = m_index.take(path);
    // Removal swaps the last path into the gap: with paths [a, b, c], removing a moves c into slot
    // 0, giving [c, b].
    const QString last = m_paths.takeLast();
    if (at < m_paths.size()) {
        m_paths[at] = last;
        m_index[last] = at;
    }
}

void ShareModel::addFolder(const QString& path)
{
    if (!m_folders.contains(path))
        m_folders.append(path);
}

QString ShareModel::randomFolder(QRandomGenerator& random, const QString& share) const
{
    // Up to 50 random tries for a folder that is the share or lies under it, falling back to the
    // share itself; an empty share accepts any folder.
    for (int attempt = 0; attempt < 50; ++attempt) {
        QString folder = m_folders.at(int(random.bounded(m_folders.size())));
        if (share.isEmpty() || folder == share || folder.startsWith(share + QLatin1Char('/')))
            return folder;
    }
    return share;
}

QString ShareModel::pick(QRandomGenerator& random,
                         const std::function<bool(const QString&, const ModelFile&)>& usable) const
{
    if (m_paths.isEmpty())
        return QString();
    // Up to 64 random tries; an empty string means no usable path was drawn, which can happen even
    // when one exists.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const QString& path = m_paths.at(int(random.bounded(m_paths.size())));
        if (usable(path, m_files.value(path)))
            return path;
    }
    return QString();
}

namespace {
const qint64 kSettleMs = 3000;
}

void ShareModel::unsettle(const QString& path)
{
    ModelFile& entry = m_files[path];
    entry.certain = false;
    entry.acknowledged = false;
    // An unsettled entry becomes usable again 3 s later.
    entry.settledAt = QDateTime::currentMSecsSinceEpoch() + kSettleMs;
    ++entry.version;
}

bool ShareModel::usable(const ModelFile& file)
{
    return file.certain || QDateTime::currentMSecsSinceEpoch() >= file.settledAt;
}

void ShareModel::resync(const QString& path)
{
    ModelFile& entry = m_files[path];
    QByteArray sha1;
    qint64 size = 0;
    // A file that can no longer be opened is removed from the model.
    if (!hashFile(diskPath(path), &sha1, &size)) {
        remove(path);
        return;
    }
    entry.sha1 = sha1;
    entry.size = size;
    entry.certain = true;
    entry.acknowledged = false;
    ++entry.version;
}

bool ShareModel::hashFile(const QString& diskPath, QByteArray* sha1, qint64* size)
{
    QFile file(diskPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha1);
    qint64 total = 0;
    for (;;) {
        // The file is read in 1 MiB chunks, so a big file is never held in memory whole.
        const QByteArray chunk = file.read(qint64(1024) * 1024);
        if (chunk.isEmpty())
            break;
        hash.addData(chunk);
        total += chunk.size();
    }
    *sha1 = hash.result();
    *size = total;
    return true;
}
