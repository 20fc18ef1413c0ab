#pragma once

#include "iresourcebackend.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>

/**
 * Backend over an in-memory buffer: serves generated content such as
 * previews, icons, description texts and style sheets.
 */
class MemFileBackend : public IResourceBackend
{
    Q_OBJECT
public:
    /** Empty content, storage id "RAM_{uuid}". */
    explicit MemFileBackend(QObject *parent = nullptr);
    /** The given content and type, storage id "RAM_{uuid}". */
    MemFileBackend(QByteArray bytes, QString contentType, QObject *parent = nullptr);
    /** Empty content standing for the cached @p source, storage id "CACHE_{uuid}". */
    MemFileBackend(const QString &source, const QString &contentType, QObject *parent = nullptr);
    ~MemFileBackend() override;

    bool open(OpenMode mode) override;
    void close() override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;

    QByteArray readFromPosition(qint64 pos, qint64 len) override;
    /** Loads a readable file record with the content type into @p resource. */
    bool RefreshInfo(CloudResource *resource) override;
    bool RefreshAllInfo(CloudResource *resource) override;
    QString storageID() override { return m_storageId; }
    int fileHandle() override { return 0; }

    /** Resizes the content to @p n bytes. */
    bool resize(qint64 n);
    QByteArray getBytes() const { return m_bytes; }
    /** Replaces the whole content; the buffer is closed and starts at 0 again. */
    void setBytes(const QByteArray &bytes);
    QString getContentType() const { return m_contentType; }
    void setContentType(const QString &type) { m_contentType = type; }
    QString source() const { return m_source; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    bool ensureBufferOpen(OpenMode mode);

    QByteArray m_bytes;
    QBuffer m_buffer;
    QString m_storageId;
    QString m_contentType;
    QString m_source;
};
