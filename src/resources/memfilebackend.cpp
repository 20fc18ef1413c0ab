/*
 * Serves a byte array as a readable and writable device. Reads, writes and seeks on the outer
 * device go to an inner QBuffer over the backend's own array, which does the actual positioning.
 * The outer device is opened unbuffered so that its position stays in step with the buffer's. The
 * buffer opens by itself for reading when needed, and it is reopened read-write on the first
 * write.
 */
#include "memfilebackend.h"

#include "cloudresource.h"

#include <QUuid>

MemFileBackend::MemFileBackend(QObject *parent)
    : MemFileBackend(QByteArray(), QString(), parent)
{
}

// Each instance gets a fresh random UUID in its storage id, so equal content still yields
// different ids.
MemFileBackend::MemFileBackend(QByteArray bytes, QString contentType, QObject *parent)
    : IResourceBackend(parent)
    , m_bytes(std::move(bytes))
    , m_storageId(QStringLiteral("RAM_%1").arg(QUuid::createUuid().toString()))
    , m_contentType(std::move(contentType))
{
    // The buffer works on m_bytes itself, so resize and setBytes change what the buffer reads.
    m_buffer.setBuffer(&m_bytes);
}

MemFileBackend::MemFileBackend(const QString &source, const QString &contentType, QObject *parent)
    : IResourceBackend(parent)
    , m_storageId(QStringLiteral("CACHE_%1").arg(QUuid::createUuid().toString()))
    , m_contentType(contentType)
    , m_source(source)
{
    m_buffer.setBuffer(&m_bytes);
}

MemFileBackend::~MemFileBackend()
{
    m_buffer.close();
}

bool MemFileBackend::open(OpenMode mode)
{
    if (m_buffer.isOpen())
        m_buffer.close();
    // Unbuffered stops QIODevice from reading ahead, so its position matches m_buffer's after each
    // readData.
    if (!QIODevice::open(mode | QIODevice::Unbuffered))
        return false;
    if (!m_buffer.open(mode)) {
        // If the buffer refuses the mode, the outer device is closed again, so the two agree on
        // being open.
        QIODevice::close();
        return false;
    }
    return true;
}

void MemFileBackend::close()
{
    m_buffer.close();
    QIODevice::close();
}

qint64 MemFileBackend::size() const
{
    return m_buffer.size();
}

bool MemFileBackend::seek(qint64 pos)
{
    if (!ensureBufferOpen(QIODevice::ReadOnly))
        return false;
    if (isOpen())
        QIODevice::seek(pos);
    return m_buffer.seek(pos);
}

bool MemFileBackend::atEnd() const
{
    return m_buffer.atEnd();
}

QByteArray MemFileBackend::readFromPosition(qint64 pos, qint64 len)
{
    if (!ensureBufferOpen(QIODevice::ReadOnly) || len < 0)
        return QByteArray();
    if (!m_buffer.seek(pos))
        return QByteArray();
    QByteArray bytes = m_buffer.read(len);
    // Reading straight from the buffer bypasses QIODevice, so its position is set past the
    // returned bytes: pos 10 with 4 bytes read gives 14.
    if (isOpen())
        QIODevice::seek(pos + bytes.size());
    return bytes;
}

bool MemFileBackend::RefreshInfo(CloudResource *resource)
{
    if (resource) {
        resource->LoadData({
            {QStringLiteral("isFile"), true},
            {QStringLiteral("isDir"), false},
            {QStringLiteral("isReadable"), true},
            {QStringLiteral("contentType"), m_contentType},
        });
    }
    return true;
}

bool MemFileBackend::RefreshAllInfo(CloudResource *resource)
{
    return RefreshInfo(resource);
}

bool MemFileBackend::resize(qint64 n)
{
    m_bytes.resize(int(qMax<qint64>(0, n)));
    return true;
}

void MemFileBackend::setBytes(const QByteArray &bytes)
{
    const bool wasOpen = isOpen();
    const OpenMode mode = openMode();
    m_buffer.close();
    m_bytes = bytes;
    if (wasOpen)
        m_buffer.open(mode & ~QIODevice::Unbuffered);
}

qint64 MemFileBackend::readData(char *data, qint64 maxSize)
{
    if (!ensureBufferOpen(QIODevice::ReadOnly))
        return -1;
    return m_buffer.read(data, maxSize);
}

qint64 MemFileBackend::writeData(const char *data, qint64 maxSize)
{
    // A buffer left read-only by an earlier read is reopened read-write at its old position, so
    // the write lands there, e.g. at offset 5 after reading 5 bytes.
    if (!m_buffer.isOpen() || !m_buffer.isWritable()) {
        const qint64 at = m_buffer.isOpen() ? m_buffer.pos() : 0;
        m_buffer.close();
        if (!m_buffer.open(QIODevice::ReadWrite) || !m_buffer.seek(at))
            return -1;
    }
    return m_buffer.write(data, maxSize);
}

bool MemFileBackend::ensureBufferOpen(OpenMode mode)
{
    return m_buffer.isOpen() || m_buffer.open(mode);
}
