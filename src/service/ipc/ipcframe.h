#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class QDataStream;

/** Head of one IPC frame: the record type and the number of data bytes after the head. */
struct MessageHead
{
    qint32 type = 0;
    qint32 length = 0;
};

/**
 * Framing shared by requests and responses. A frame is the record type and
 * the data length (both signed 32-bit, big-endian, as a data stream of
 * version 13 writes them) followed by the raw data bytes.
 */
namespace IpcFrame {

/** Size of the frame head in bytes. */
constexpr int kHeadSize = 8;

/**
 * Largest data length accepted. Requests and responses are short texts;
 * anything bigger is a broken or hostile peer, and accepting it would let
 * one client make the service buffer without bound.
 */
constexpr qint32 kMaxDataSize = 1024 * 1024;

/** Data stream version of the wire format. */
constexpr int kStreamVersion = 13;

enum class Status {
    Incomplete, ///< more bytes are needed before a whole frame is there
    Complete,   ///< a whole frame is at the start of the buffer
    Invalid     ///< the head announces a negative or oversized length
};

/** Reads the head at the start of @p buffer (if there are 8 bytes) and classifies the buffer. */
Status inspect(const QByteArray& buffer, MessageHead* head = nullptr);

/**
 * Removes the first frame from @p buffer and stores its type and data.
 * Leaves buffer, type and data untouched unless the result is Complete.
 */
Status take(QByteArray& buffer, qint32* type, QByteArray* data);

/** The frame of one record; null data is written as length 0. */
QByteArray encode(qint32 type, const QByteArray& data);

/** Writes one frame to @p stream. */
void write(QDataStream& stream, qint32 type, const QByteArray& data);

/**
 * Reads one frame from @p stream. On a short or invalid frame the stream's
 * status says so and @p type and @p data keep their values.
 */
void read(QDataStream& stream, qint32* type, QByteArray* data);

/** @p data decoded as UTF-8 up to its first zero byte. */
QString dataText(const QByteArray& data);

} // namespace IpcFrame
