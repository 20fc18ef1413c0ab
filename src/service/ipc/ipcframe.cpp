/*
 * Encodes and decodes the length-prefixed frames used in both IPC directions. inspect() classifies
 * a byte buffer and take() consumes one complete frame from it, for socket reading; write() and
 * read() do the same on a data stream. Each entry point calls prepare() so both ends agree on
 * stream version and byte order. lengthIsSane() rejects negative lengths and anything above
 * kMaxDataSize.
 */
#include "ipcframe.h"

#include <QDataStream>

namespace IpcFrame {

namespace {

// Applied on every call, since a stream passed in may carry other settings.
void prepare(QDataStream& stream)
{
    stream.setVersion(kStreamVersion);
    stream.setByteOrder(QDataStream::BigEndian);
}

bool lengthIsSane(qint32 length)
{
    return length >= 0 && length <= kMaxDataSize;
}

} // namespace

Status inspect(const QByteArray& buffer, MessageHead* head)
{
    if (buffer.size() < kHeadSize)
        return Status::Incomplete;
    QDataStream stream(buffer);
    prepare(stream);
    MessageHead parsed;
    stream >> parsed.type >> parsed.length;
    // The head is handed back even when it is Invalid, so callers can report the bad length.
    if (head)
        *head = parsed;
    if (!lengthIsSane(parsed.length))
        return Status::Invalid;
    // Example: a head announcing 20 bytes with 15 data bytes buffered is Incomplete.
    if (buffer.size() - kHeadSize < parsed.length)
        return Status::Incomplete;
    return Status::Complete;
}

Status take(QByteArray& buffer, qint32* type, QByteArray* data)
{
    MessageHead head;
    const Status status = inspect(buffer, &head);
    if (status != Status::Complete)
        return status;
    if (type)
        *type = head.type;
    if (data)
        *data = buffer.mid(kHeadSize, head.length);
    // Removes head and data together, leaving any following frame at the start of the buffer.
    buffer.remove(0, kHeadSize + head.length);
    return status;
}

QByteArray encode(qint32 type, const QByteArray& data)
{
    QByteArray frame;
    frame.reserve(kHeadSize + data.size());
    QDataStream stream(&frame, QIODevice::WriteOnly);
    write(stream, type, data);
    return frame;
}

void write(QDataStream& stream, qint32 type, const QByteArray& data)
{
    prepare(stream);
    // Written by hand rather than with the stream's byte-array operator:
    // that one marks a null array with length -1, which a reader must
    // treat as a broken frame.
    stream << type << static_cast<qint32>(data.size());
    // Null and empty data both write only the head, with length 0.
    if (!data.isEmpty())
        stream.writeRawData(data.constData(), data.size());
}

void read(QDataStream& stream, qint32* type, QByteArray* data)
{
    prepare(stream);
    // A stream that has already failed is left as it is, and the outputs are not touched.
    if (stream.status() != QDataStream::Ok)
        return;
    qint32 readType = 0;
    qint32 length = 0;
    stream >> readType >> length;
    if (stream.status() != QDataStream::Ok)
        return;
    if (!lengthIsSane(length)) {
        stream.setStatus(QDataStream::ReadCorruptData);
        return;
    }
    // Allocated only after the length check, so it never exceeds kMaxDataSize bytes.
    QByteArray bytes(length, Qt::Uninitialized);
    if (length > 0 && stream.readRawData(bytes.data(), length) != length) {
        stream.setStatus(QDataStream::ReadPastEnd);
        return;
    }
    if (type)
        *type = readType;
    if (data)
        *data = length > 0 ? bytes : QByteArray("");
}

QString dataText(const QByteArray& data)
{
    // qstrnlen stops at the first zero byte or at the array's end, so any bytes after a zero byte
    // are dropped.
    return QString::fromUtf8(data.constData(), static_cast<int>(qstrnlen(data.constData(), uint(data.size()))));
}

} // namespace IpcFrame
