#pragma once

#include <QByteArray>
#include <QString>

namespace TestSupport {

/**
 * Writes link frame bytes by hand, big-endian, without QDataStream, so tests
 * can check the encoder and decoder against bytes that neither produced, and
 * can build broken frames.
 *
 * @code
 *   QByteArray frame = FrameBytes()
 *       .i32(LinkMessage::FileRead).i32(LinkMessage::OK)   // type, result
 *       .byteArray("abc")                                   // payload
 *       .u32(1).string("atEnd").variantBool(true)           // data
 *       .u32(0)                                             // entry data
 *       .string("")                                         // error text
 *       .frame();                                           // length prepended
 * @endcode
 */
class FrameBytes
{
public:
    FrameBytes& i8(qint8 value);
    FrameBytes& u32(quint32 value);
    FrameBytes& i32(qint32 value) { return u32(quint32(value)); }
    FrameBytes& i64(qint64 value);
    FrameBytes& f64(double value);
    /** quint32 byte count then UTF-16 big-endian code units; a null string as 0xFFFFFFFF. */
    FrameBytes& string(const QString& value);
    /** quint32 byte count then the bytes; a null array as 0xFFFFFFFF. */
    FrameBytes& byteArray(const QByteArray& value);
    /** Bytes as they are. */
    FrameBytes& raw(const QByteArray& bytes);
    /** Variant header: type id and null flag. */
    FrameBytes& variantHeader(quint32 typeId, bool isNull = false);
    FrameBytes& variantBool(bool value);
    FrameBytes& variantInt(qint32 value);
    FrameBytes& variantLongLong(qint64 value);
    FrameBytes& variantString(const QString& value);

    /** What was written so far. */
    QByteArray bytes() const { return m_bytes; }
    /** What was written, preceded by a qint64 length counting itself. */
    QByteArray frame() const;
    /** What was written, preceded by an arbitrary qint64 length. */
    QByteArray frameWithLength(qint64 length) const;

private:
    QByteArray m_bytes;
};

} // namespace TestSupport
