#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QHash>
#include <QString>
#include <QVariant>

class LinkMessage;
class QIODevice;

/**
 * Byte-level pieces of the link frame, shared by LinkMessage, the frame
 * assembler and the message communicator.
 *
 * A frame is: frame length (qint64, the frame's own 8 bytes included),
 * type (qint32), result (qint32), payload byte count (quint32, 0xFFFFFFFF for
 * a null payload) and payload bytes, then the "tail": data map, entry data and
 * error text. Everything is big-endian, in the QDataStream version 16 format.
 */
namespace LinkWire {

/** QDataStream version of every frame (the Qt 5.4 format). */
constexpr int StreamVersion = QDataStream::Qt_5_4;

/** Length, type, result and payload byte count: the fixed start of a frame. */
constexpr qint64 HeaderSize = 20;

/** The smallest frame: header plus empty data, entry data and error text. */
constexpr qint64 MinFrameSize = 32;

/**
 * The largest frame the node accepts from a peer. A frame announcing more is
 * a protocol error that closes the connection before anything is allocated.
 * It sits well above the largest reply the node produces (a file read is capped
 * at 16 MiB) and above any write request the cloud is expected to send.
 */
constexpr qint64 MaxFrameSize = qint64(64) * 1024 * 1024;

/**
 * How deeply lists and maps may nest inside one value. Decoding is recursive,
 * so a frame nesting deeper is refused instead of exhausting the stack.
 */
constexpr int MaxValueDepth = 64;

/** Writes data map, entry data and error text of @p message. */
void writeTail(QDataStream& stream, const LinkMessage& message);

/** The 20 header bytes of a frame carrying @p payload and a tail of @p tailSize bytes. */
QByteArray header(qint32 type, qint32 result, const QByteArray& payload, qint64 tailSize);

/**
 * Writes the frame of @p message to @p device in three writes: header,
 * payload, tail. The payload goes straight from the message to the device,
 * so it is not copied into an intermediate frame buffer first. Returns false
 * when a write reports an error.
 */
bool writeFrame(QIODevice* device, const LinkMessage& message);

/** The fields a frame's tail holds. */
struct Tail
{
    QHash<QString, QVariant> data;
    QHash<QString, QHash<QString, QVariant>> entryData;
    QString errorMsg;
};

/**
 * Decodes a tail that must end exactly where @p stream ends. Returns false
 * when a field does not decode, a value has a type the protocol does not
 * carry, values nest deeper than MaxValueDepth, or bytes are left over.
 */
bool readTail(QDataStream& stream, Tail* tail);

/**
 * Reads one QVariant as QDataStream version 16 writes it. Lists, maps and
 * hashes are read here (no reservation from untrusted counts, bounded
 * nesting); the scalar types the protocol carries are read by Qt, date-times
 * only with a known time spec and, for a time zone, a zone this system lists.
 * Every other type id is refused: loading arbitrary types from a peer is not
 * safe.
 */
bool readValue(QDataStream& stream, QVariant* value, int depth = 0);

} // namespace LinkWire
