#pragma once

#include <QIODevice>

class CloudResource;

/**
 * Byte-level backend of a local resource: a QIODevice with a positioned read,
 * metadata refresh into a resource, a storage id and a handle number.
 */
class IResourceBackend : public QIODevice
{
    Q_OBJECT
public:
    explicit IResourceBackend(QObject *parent = nullptr);
    ~IResourceBackend() override;

    bool isSequential() const override { return false; }

    /** Seeks to @p pos and reads up to @p len bytes; empty if the seek fails. */
    virtual QByteArray readFromPosition(qint64 pos, qint64 len) = 0;
    /** Re-reads metadata and loads it into @p resource (when given). */
    virtual bool RefreshInfo(CloudResource *resource) = 0;
    /** As RefreshInfo; for a directory also loads the children's records. */
    virtual bool RefreshAllInfo(CloudResource *resource) = 0;
    /** Id of the storage that holds the content. */
    virtual QString storageID() = 0;
    /** Handle number of the open content (0 for in-memory content). */
    virtual int fileHandle() = 0;
};
