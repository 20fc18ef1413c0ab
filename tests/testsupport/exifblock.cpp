/*
 * Holds an in-memory model of TIFF directories and serialises it into the block that follows
 * "Exif\0\0", then wraps blocks in JPEG segments. Directories and entries can be added in any
 * order. Entries whose value is an offset are stored with zero placeholders: pointers to other
 * directories, thumbnail positions, and long values placed after a table. build() resolves these
 * in two passes, first computing every directory's and thumbnail's position, then emitting bytes
 * at exactly those positions. u16 and u32 apply the chosen byte order throughout, so raw values
 * given to addEntry must be encoded with them.
 */
#include "exifblock.h"

#include <QtEndian>

namespace TestSupport {

ExifBlockWriter::ExifBlockWriter(bool littleEndian)
    : m_little(littleEndian)
{
    // Directory 0 exists from construction, so build always has a first directory for the header's
    // offset field.
    m_directories.append(Directory());
}

int ExifBlockWriter::addDirectory()
{
    m_directories.append(Directory());
    // The returned index is what addPointer, setNext and setThumbnail take as a directory or
    // target.
    return m_directories.size() - 1;
}

QByteArray ExifBlockWriter::u16(quint16 value) const
{
    QByteArray out(2, '\0');
    if (m_little)
        qToLittleEndian(value, out.data());
    else
        qToBigEndian(value, out.data());
    return out;
}

QByteArray ExifBlockWriter::u32(quint32 value) const
{
    QByteArray out(4, '\0');
    if (m_little)
        qToLittleEndian(value, out.data());
    else
        qToBigEndian(value, out.data());
    return out;
}

void ExifBlockWriter::addEntry(int directory, quint16 tag, quint16 type, quint32 count, const QByteArray &value)
{
    Entry entry{tag, type, count, value};
    m_directories[directory].entries.append(entry);
}

void ExifBlockWriter::addShorts(int directory, quint16 tag, const QVector<quint16> &values)
{
    QByteArray bytes;
    for (quint16 v : values)
        bytes += u16(v);
    addEntry(directory, tag, Short, quint32(values.size()), bytes);
}

void ExifBlockWriter::addLongs(int directory, quint16 tag, const QVector<quint32> &values)
{
    QByteArray bytes;
    for (quint32 v : values)
        bytes += u32(v);
    addEntry(directory, tag, Long, quint32(values.size()), bytes);
}

void ExifBlockWriter::addAscii(int directory, quint16 tag, const QByteArray &text)
{
    // The count includes the terminating NUL. For example, "abc" is stored as 4 bytes with count
    // 4, which still fits in the entry's value field.
    addEntry(directory, tag, Ascii, quint32(text.size() + 1), text + QByteArray(1, '\0'));
}

void ExifBlockWriter::addPointer(int directory, quint16 tag, int target)
{
    // The zero value is a placeholder; build writes the target directory's offset in its place.
    Entry entry{tag, Long, 1, u32(0)};
    entry.pointerTo = target;
    m_directories[directory].entries.append(entry);
}

void ExifBlockWriter::setNext(int directory, int next)
{
    m_directories[directory].next = next;
}

void ExifBlockWriter::setThumbnail(int directory, const QByteArray &jpeg)
{
    m_directories[directory].thumbnail = jpeg;
    // Tags 0x0201 and 0x0202 are the thumbnail's offset and length. The offset is filled in by
    // build from thumbOffsets, while the length is known now.
    Entry offset{0x0201, Long, 1, u32(0)};
    offset.thumbnailOf = directory;
    Entry length{0x0202, Long, 1, u32(quint32(jpeg.size()))};
    m_directories[directory].entries.append(offset);
    m_directories[directory].entries.append(length);
}

QByteArray ExifBlockWriter::build() const
{
    // Layout: header, then per directory its table followed by its
    // out-of-line values and its thumbnail.
    auto outOfLine = [](const Entry &e) {
        // Values longer than four bytes, and every rational whatever its size, go after the table;
        // anything else sits in the entry itself.
        return e.value.size() > 4 || e.type == Rational || e.type == SignedRational;
    };
    QVector<quint32> dirOffsets(m_directories.size());
    QVector<quint32> thumbOffsets(m_directories.size());
    // The header (byte-order mark, 42, first directory offset) is 8 bytes, so the first directory
    // starts at 8. Every offset counts from the start of the block.
    quint32 position = 8;
    for (int i = 0; i < m_directories.size(); ++i) {
        const Directory &dir = m_directories.at(i);
        dirOffsets[i] = position;
        // A table is a 2-byte entry count, 12 bytes per entry and a 4-byte next offset. For
        // example, directory 0 with 3 entries and one 8-byte rational spans 8..49, the rational
        // 50..57 and a thumbnail from 58.
        position += 2 + 12 * quint32(dir.entries.size()) + 4;
        for (const Entry &e : dir.entries) {
            if (outOfLine(e))
                position += quint32(e.value.size());
        }
        thumbOffsets[i] = position;
        position += quint32(dir.thumbnail.size());
    }

    QByteArray out = m_little ? QByteArray("II") : QByteArray("MM");
    out += u16(42);
    out += u32(dirOffsets.value(0));
    for (int i = 0; i < m_directories.size(); ++i) {
        const Directory &dir = m_directories.at(i);
        QByteArray data;
        // This must follow the same arithmetic as the first pass, or the out-of-line offsets would
        // disagree with where the data lands.
        quint32 dataOffset = dirOffsets[i] + 2 + 12 * quint32(dir.entries.size()) + 4;
        out += u16(quint16(dir.entries.size()));
        for (const Entry &e : dir.entries) {
            out += u16(e.tag);
            out += u16(e.type);
            out += u32(e.count);
            if (e.pointerTo >= 0) {
                out += u32(dirOffsets.value(e.pointerTo));
            } else if (e.thumbnailOf >= 0) {
                out += u32(thumbOffsets.value(e.thumbnailOf));
            } else if (outOfLine(e)) {
                out += u32(dataOffset + quint32(data.size()));
                data += e.value;
            } else {
                // Short values are zero-padded to the four-byte field. For example, one Short
                // becomes its two bytes plus two zeros.
                out += e.value.leftJustified(4, '\0', true);
            }
        }
        // An offset of 0 ends the directory chain.
        out += u32(dir.next >= 0 ? dirOffsets.value(dir.next) : 0);
        out += data;
        out += dir.thumbnail;
    }
    return out;
}

QByteArray ExifBlockWriter::segment(quint8 code, const QByteArray &payload)
{
    QByteArray out;
    out += char(0xFF);
    out += char(code);
    // The big-endian length counts its own two bytes but not the marker, so a 10-byte payload
    // gives length 12.
    const int length = payload.size() + 2;
    out += char((length >> 8) & 0xFF);
    out += char(length & 0xFF);
    out += payload;
    return out;
}

QByteArray ExifBlockWriter::exifSegment(const QByteArray &tiff)
{
    return segment(0xE1, QByteArray("Exif\0\0", 6) + tiff);
}

QByteArray ExifBlockWriter::insertSegments(const QByteArray &jpeg, const QList<QByteArray> &segments)
{
    // The new segments go right after the 2-byte start marker, ahead of every segment the JPEG
    // already had.
    QByteArray out = jpeg.left(2);
    for (const QByteArray &s : segments)
        out += s;
    out += jpeg.mid(2);
    return out;
}

} // namespace TestSupport
