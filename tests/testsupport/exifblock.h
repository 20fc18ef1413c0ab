#pragma once

#include <QByteArray>
#include <QList>
#include <QVector>

namespace TestSupport {

/**
 * Builds the TIFF-structured block of an EXIF segment byte by byte, in
 * either byte order: directories with entries of any type, pointer entries
 * to further directories, a thumbnail directory. Values of up to four bytes
 * go into the entry's value field, longer ones (and rationals) after the
 * directory, as a camera writes them.
 */
class ExifBlockWriter
{
public:
    enum Type {
        Byte = 1,
        Ascii = 2,
        Short = 3,
        Long = 4,
        Rational = 5,
        Undefined = 7,
        SignedLong = 9,
        SignedRational = 10
    };

    explicit ExifBlockWriter(bool littleEndian);

    bool littleEndian() const { return m_little; }
    /** A new, empty directory; directory 0 (the main image directory) exists from the start. */
    int addDirectory();
    /** An entry with raw value bytes (already in the block's byte order). */
    void addEntry(int directory, quint16 tag, quint16 type, quint32 count, const QByteArray &value);
    void addShorts(int directory, quint16 tag, const QVector<quint16> &values);
    void addLongs(int directory, quint16 tag, const QVector<quint32> &values);
    void addAscii(int directory, quint16 tag, const QByteArray &text);
    /** A Long entry that holds the offset of directory `target`. */
    void addPointer(int directory, quint16 tag, int target);
    /** Makes `next` the directory that follows `directory` (the thumbnail directory after directory 0). */
    void setNext(int directory, int next);
    /** Adds JPEGInterchangeFormat(Length) entries to `directory` pointing at `jpeg`. */
    void setThumbnail(int directory, const QByteArray &jpeg);

    /** The 16- and 32-bit values in the block's byte order. */
    QByteArray u16(quint16 value) const;
    QByteArray u32(quint32 value) const;

    /** The whole block, starting with "II" or "MM". */
    QByteArray build() const;

    /** An APP1 segment "FF E1 <length> Exif\0\0" around `tiff`. */
    static QByteArray exifSegment(const QByteArray &tiff);
    /** Any segment with marker 0xFF `code`, its length and `payload`. */
    static QByteArray segment(quint8 code, const QByteArray &payload);
    /** `jpeg` (starting with FF D8) with `segments` inserted right after its start marker. */
    static QByteArray insertSegments(const QByteArray &jpeg, const QList<QByteArray> &segments);

private:
    struct Entry
    {
        quint16 tag;
        quint16 type;
        quint32 count;
        QByteArray value;
        int pointerTo = -1;   // directory whose offset is the value
        int thumbnailOf = -1; // 513/514 of this directory's thumbnail
        bool isLength = false;
    };
    struct Directory
    {
        QList<Entry> entries;
        int next = -1;
        QByteArray thumbnail;
    };

    bool m_little;
    QList<Directory> m_directories;
};

} // namespace TestSupport
