#pragma once

#include "localresource.h"

#include <QMap>

#include <atomic>
#include <mutex>

class RootResource;

/**
 * The virtual folder "shared": every item that has a public link, under a
 * display name (its file name, made unique with "-1", "-2", ... suffixes).
 * Rebuilt from the share database on each refresh. It holds no files of its
 * own: writing, creating, copying and removing here are refused.
 */
class SharedResource : public LocalResource
{
public:
    explicit SharedResource(RootResource *root);
    /** A clone of @p origin holding a snapshot of its record and entries. */
    SharedResource(SharedResource *origin, RootResource *root);
    ~SharedResource() override;

    /** Re-reads the public links and resolves their items through the root. */
    void updateSharedItems();
    /** Forgets the shared items that lie in the share @p shareName. */
    void removeSharedLinksFromShare(const QString &shareName);

    void refresh() override;
    QStringList entryList() override;
    QHash<QString, QHash<QString, QVariant>> getEntryData() const override;
    QHash<QString, QVariant> getData() const override;
    void LoadEntryData(QHash<QString, QHash<QString, QVariant>> entries) override;
    CloudResource *getChild(QStringList path, bool refresh) override;
    CloudResource *getChildClone(QStringList path, QString query, bool useOrigin) override;

    qint64 openResource(QIODevice::OpenMode mode) override;
    qint64 write(const QByteArray &data) override;
    bool mkcol() override;
    bool remove(bool force) override;
    bool copy(const QString &destination) override;
    bool move(const QString &destination) override;
    bool rename(const QString &newName) override;

private:
    void dropItem(const QString &itemPath);

    RootResource *m_root = nullptr;
    QMap<QString, CloudResource *> m_itemsByName;
    QMap<QString, CloudResource *> m_itemsByPath;
    mutable std::mutex m_sharedMutex;

    /** Numbers the refreshes as they begin; the view on show is that of m_publishedTicket. */
    std::atomic<quint64> m_refreshTickets{0};
    quint64 m_publishedTicket = 0;

    bool m_snapshot = false;
    QHash<QString, QHash<QString, QVariant>> m_snapshotEntries;
};
