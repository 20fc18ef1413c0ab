/*
 * Accumulates a byte buffer through chained calls, each appending one big-endian field, and frames
 * it by prepending an 8-byte length. Variant writers emit a 4-byte type id and a 1-byte null flag
 * before the value. string and byteArray write a 4-byte length, with 0xFFFFFFFF marking a null
 * value.
 */
#include "framebytes.h"

#include <QMetaType>

#include <cstring>

namespace TestSupport {

namespace {

void appendBigEndian(QByteArray* bytes, quint64 value, int size)
{
    // Writes the lowest size bytes, most significant first. For example, 0x0102 with size 2 gives
    // 01 02.
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
        bytes->append(char((value >> shift) & 0xFF));
}

} // namespace

FrameBytes& FrameBytes::i8(qint8 value)
{
    m_bytes.append(char(value));
    return *this;
}

FrameBytes& FrameBytes::u32(quint32 value)
{
    appendBigEndian(&m_bytes, value, 4);
    return *this;
}

FrameBytes& FrameBytes::i64(qint64 value)
{
    appendBigEndian(&m_bytes, quint64(value), 8);
    return *this;
}

FrameBytes& FrameBytes::f64(double value)
{
    quint64 bits = 0;
    // The double's bit pattern is copied unchanged and written as a big-endian 64-bit integer.
    std::memcpy(&bits, &value, sizeof bits);
    appendBigEndian(&m_bytes, bits, 8);
    return *this;
}

FrameBytes& FrameBytes::string(const QString& value)
{
    if (value.isNull())
        return u32(0xFFFFFFFF);
    // The prefix counts bytes, not characters: "ab" gives 4, then 00 61 00 62.
    u32(quint32(value.size() * 2));
    for (QChar c : value)
        appendBigEndian(&m_bytes, c.unicode(), 2);
    return *this;
}

FrameBytes& FrameBytes::byteArray(const QByteArray& value)
{
    if (value.isNull())
        return u32(0xFFFFFFFF);
    u32(quint32(value.size()));
    m_bytes.append(value);
    return *this;
}

FrameBytes& FrameBytes::raw(const QByteArray& bytes)
{
    m_bytes.append(bytes);
    return *this;
}

FrameBytes& FrameBytes::variantHeader(quint32 typeId, bool isNull)
{
    u32(typeId);
    return i8(isNull ? 1 : 0);
}

FrameBytes& FrameBytes::variantBool(bool value)
{
    variantHeader(QMetaType::Bool);
    return i8(value ? 1 : 0);
}

FrameBytes& FrameBytes::variantInt(qint32 value)
{
    variantHeader(QMetaType::Int);
    return i32(value);
}

FrameBytes& FrameBytes::variantLongLong(qint64 value)
{
    variantHeader(QMetaType::LongLong);
    return i64(value);
}

FrameBytes& FrameBytes::variantString(const QString& value)
{
    variantHeader(QMetaType::QString);
    return string(value);
}

QByteArray FrameBytes::frame() const
{
    // The length counts its own 8 bytes plus the body, so a 10-byte body gives 18.
    return frameWithLength(8 + m_bytes.size());
}

QByteArray FrameBytes::frameWithLength(qint64 length) const
{
    QByteArray out;
    appendBigEndian(&out, quint64(length), 8);
    out.append(m_bytes);
    return out;
}

} // namespace TestSupport
