#pragma once

#include "rootresource.h"
#include "sharedresource.h"

/**
 * The host root: the root of shares, theme folder and document root, plus the
 * host name that begins every request path, the "shared" folder of public
 * links and the host's own property record.
 */
class HostResource : public RootResource
{
public:
    HostResource(QString hostName, QString rootItemsPath, QString themePath);
    ~HostResource() override;

    CloudResource *getChild(QStringList path, bool refresh) override;
    CloudResource *getChildClone(QStringList path, QString query, bool useOrigin) override;
    QHash<QString, QVariant> getData() const override;
    QHash<QString, QHash<QString, QVariant>> getEntryData() const override;

    /** Removes a share together with its items in the "shared" folder. */
    void removeShare(QString name) override;

    /**
     * The cloud path ("/host/share/rest") of a local path inside a share;
     * empty when no share holds it.
     */
    QString localToRemote(QString localPath);

    QString hostName() const { return m_hostName; }
    SharedResource *sharedFolder() { return &m_shared; }

protected:
    QString m_hostName;
    SharedResource m_shared;
};
