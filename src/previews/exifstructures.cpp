/*
 * Reads the EXIF metadata of a JPEG into typed values. extractExif walks the JPEG marker segments
 * to the first APP1 and returns the bytes after its "Exif" header. read parses that
 * TIFF-structured block with TiffReader: it fills the main image directory, the EXIF and GPS
 * sub-directories reached through their pointer tags, and the thumbnail bytes and properties from
 * the second directory. Each entry becomes a QExifValue, an implicitly shared holder that keeps
 * one vector per EXIF type and picks it by type code; its accessors convert only when type and
 * count match. loadFromJpeg clears, extracts, then reads, so after a failed load every tag map and
 * the thumbnail are empty.
 */
#include "exifstructures.h"

#include "regularfile.h"

#include <QBuffer>
#include <QFile>
#include <QSharedData>
#include <QtEndian>

// ---------------------------------------------------------------------------
// QExifValue

class QExifValuePrivate : public QSharedData
{
public:
    // -1 marks a null value; isNull() tests only this field.
    int type = -1;
    int count = 0;
    // Set only by the text constructor; a value read from a file keeps NoEncoding even when its
    // raw bytes start with a character-code prefix.
    QExifValue::TextEncoding encoding = QExifValue::NoEncoding;
    // Only the container that matches `type` is filled; the others stay empty, so the accessors
    // must check the type before touching them.
    QVector<quint8> bytes;
    QString text;
    QVector<quint16> shorts;
    QVector<quint32> longs;
    QVector<QExifURational> rationals;
    // Bytes of an Undefined value, including the 8-byte prefix when the text constructor was given
    // an encoding.
    QByteArray raw;
    QVector<qint32> signedLongs;
    QVector<QExifSRational> signedRationals;
};

namespace {

// The 8-byte character-code prefix of EXIF text stored as Undefined.
QByteArray encodingPrefix(QExifValue::TextEncoding encoding)
{
    // NoEncoding yields an empty array; the text constructor never calls this with it, because
    // such text is stored as Ascii with no prefix.
    switch (encoding) {
    case QExifValue::AsciiEncoding:
        return QByteArray("ASCII\0\0\0", 8);
    case QExifValue::JisEncoding:
        return QByteArray("JIS\0\0\0\0\0", 8);
    case QExifValue::UnicodeEncoding:
        return QByteArray("UNICODE\0", 8);
    case QExifValue::UndefinedEncoding:
        return QByteArray(8, '\0');
    case QExifValue::NoEncoding:
        break;
    }
    return QByteArray();
}

} // namespace

QExifValue::QExifValue()
    : d(new QExifValuePrivate)
{
}

// Every scalar constructor delegates to its vector form with one element, so the count is 1.
QExifValue::QExifValue(quint8 value)
    : QExifValue(QVector<quint8>{value})
{
}

QExifValue::QExifValue(const QVector<quint8> &value)
    : d(new QExifValuePrivate)
{
    d->type = Byte;
    d->count = value.size();
    d->bytes = value;
}

// With an encoding, the text is kept twice: as `text` for toString() and as prefix plus body in
// `raw`, whose size becomes the count. For example, "Hi" with UnicodeEncoding gives 8 + 2*2 = 12
// bytes and count 12; with AsciiEncoding it gives 8 + 2 = 10.
QExifValue::QExifValue(const QString &value, TextEncoding encoding)
    : d(new QExifValuePrivate)
{
    d->text = value;
    d->encoding = encoding;
    if (encoding == NoEncoding) {
        d->type = Ascii;
        d->count = value.size();
    } else {
        d->type = Undefined;
        // The Unicode body is the UTF-16 code units as QString holds them in memory, two bytes per
        // unit; any other encoding goes through Latin-1.
        d->raw = encodingPrefix(encoding)
               + (encoding == UnicodeEncoding
                      ? QByteArray(reinterpret_cast<const char *>(value.utf16()), value.size() * 2)
                      : value.toLatin1());
        d->count = d->raw.size();
    }
}

// The text is cut to `count` characters, but the count is kept as given even when the text is
// shorter.
QExifValue::QExifValue(const QString &value, int count)
    : d(new QExifValuePrivate)
{
    d->type = Ascii;
    d->text = value.left(count);
    d->count = count;
}

QExifValue::QExifValue(quint16 value)
    : QExifValue(QVector<quint16>{value})
{
}

QExifValue::QExifValue(const QVector<quint16> &value)
    : d(new QExifValuePrivate)
{
    d->type = Short;
    d->count = value.size();
    d->shorts = value;
}

QExifValue::QExifValue(quint32 value)
    : QExifValue(QVector<quint32>{value})
{
}

QExifValue::QExifValue(const QVector<quint32> &value)
    : d(new QExifValuePrivate)
{
    d->type = Long;
    d->count = value.size();
    d->longs = value;
}

QExifValue::QExifValue(const QExifURational &value)
    : QExifValue(QVector<QExifURational>{value})
{
}

QExifValue::QExifValue(const QVector<QExifURational> &value)
    : d(new QExifValuePrivate)
{
    d->type = Rational;
    d->count = value.size();
    d->rationals = value;
}

QExifValue::QExifValue(const QByteArray &value)
    : d(new QExifValuePrivate)
{
    d->type = Undefined;
    d->count = value.size();
    d->raw = value;
}

QExifValue::QExifValue(qint32 value)
    : QExifValue(QVector<qint32>{value})
{
}

QExifValue::QExifValue(const QVector<qint32> &value)
    : d(new QExifValuePrivate)
{
    d->type = SignedLong;
    d->count = value.size();
    d->signedLongs = value;
}

QExifValue::QExifValue(const QExifSRational &value)
    : QExifValue(QVector<QExifSRational>{value})
{
}

QExifValue::QExifValue(const QVector<QExifSRational> &value)
    : d(new QExifValuePrivate)
{
    d->type = SignedRational;
    d->count = value.size();
    d->signedRationals = value;
}

// The date form is 19 characters; 20 leaves room for the terminating zero that an EXIF Ascii count
// includes.
QExifValue::QExifValue(const QDateTime &value)
    : QExifValue(value.toString(QStringLiteral("yyyy:MM:dd HH:mm:ss")), 20)
{
}

QExifValue::QExifValue(const QExifValue &other) = default;
QExifValue &QExifValue::operator=(const QExifValue &other) = default;
QExifValue::~QExifValue() = default;

// Values that share data are equal at once. Otherwise type and count must match before the one
// container for that type is compared. Two null values fall to the default case and compare equal.
// Ascii compares only the text, not the encoding.
bool QExifValue::operator==(const QExifValue &other) const
{
    if (d == other.d)
        return true;
    if (d->type != other.d->type || d->count != other.d->count)
        return false;
    switch (d->type) {
    case Byte:
        return d->bytes == other.d->bytes;
    case Ascii:
        return d->text == other.d->text;
    case Short:
        return d->shorts == other.d->shorts;
    case Long:
        return d->longs == other.d->longs;
    case Rational:
        return d->rationals == other.d->rationals;
    case Undefined:
        return d->raw == other.d->raw;
    case SignedLong:
        return d->signedLongs == other.d->signedLongs;
    case SignedRational:
        return d->signedRationals == other.d->signedRationals;
    default:
        return true;
    }
}

bool QExifValue::isNull() const
{
    return d->type == -1;
}
int QExifValue::type() const
{
    return d->type;
}
int QExifValue::count() const
{
    return d->count;
}
QExifValue::TextEncoding QExifValue::encoding() const
{
    return d->encoding;
}

// Only a single byte converts; a vector of three bytes reads as 0.
quint8 QExifValue::toByte() const
{
    return d->type == Byte && d->count == 1 ? d->bytes.at(0) : 0;
}

QVector<quint8> QExifValue::toByteVector() const
{
    return d->type == Byte ? d->bytes : QVector<quint8>();
}

// Undefined bytes read from a file are decoded by their 8-byte prefix. An ASCII or all-zero prefix
// gives the rest as Latin-1, and UNICODE gives it as UTF-16. Any other prefix, or fewer than 8
// bytes, gives the whole array as Latin-1. Numbers go through the scalar accessors, so a
// multi-element value prints "0". A single Rational (1, 200) prints "1/200".
QString QExifValue::toString() const
{
    switch (d->type) {
    case Ascii:
        return d->text;
    case Undefined:
        if (d->encoding != NoEncoding)
            return d->text;
        if (d->raw.size() >= 8) {
            const QByteArray prefix = d->raw.left(8);
            const QByteArray body = d->raw.mid(8);
            if (prefix == encodingPrefix(AsciiEncoding) || prefix == encodingPrefix(UndefinedEncoding))
                return QString::fromLatin1(body);
            if (prefix == encodingPrefix(UnicodeEncoding))
                return QString::fromUtf16(reinterpret_cast<const char16_t *>(body.constData()), body.size() / 2);
        }
        return QString::fromLatin1(d->raw);
    case Byte:
        return QString::number(toByte());
    case Short:
        return QString::number(toShort());
    case Long:
        return QString::number(toLong());
    case SignedLong:
        return QString::number(toSignedLong());
    case Rational:
        return d->count == 1 ? QStringLiteral("%1/%2").arg(d->rationals.at(0).first).arg(d->rationals.at(0).second)
                             : QString();
    case SignedRational:
        return d->count == 1
                 ? QStringLiteral("%1/%2").arg(d->signedRationals.at(0).first).arg(d->signedRationals.at(0).second)
                 : QString();
    default:
        return QString();
    }
}

// Byte is widened; Long is not narrowed and reads as 0.
quint16 QExifValue::toShort() const
{
    if (d->count != 1)
        return 0;
    switch (d->type) {
    case Byte:
        return d->bytes.at(0);
    case Short:
        return d->shorts.at(0);
    default:
        return 0;
    }
}

QVector<quint16> QExifValue::toShortVector() const
{
    return d->type == Short ? d->shorts : QVector<quint16>();
}

// A SignedLong is reinterpreted, so -1 reads as 4294967295.
quint32 QExifValue::toLong() const
{
    if (d->count != 1)
        return 0;
    switch (d->type) {
    case Byte:
        return d->bytes.at(0);
    case Short:
        return d->shorts.at(0);
    case Long:
        return d->longs.at(0);
    case SignedLong:
        return quint32(d->signedLongs.at(0));
    default:
        return 0;
    }
}

QVector<quint32> QExifValue::toLongVector() const
{
    return d->type == Long ? d->longs : QVector<quint32>();
}

QExifURational QExifValue::toRational() const
{
    return d->type == Rational && d->count == 1 ? d->rationals.at(0) : QExifURational();
}

QVector<QExifURational> QExifValue::toRationalVector() const
{
    return d->type == Rational ? d->rationals : QVector<QExifURational>();
}

// Ascii text goes through Latin-1 and Byte values are copied one per char; numeric and rational
// types give an empty array.
QByteArray QExifValue::toByteArray() const
{
    switch (d->type) {
    case Undefined:
        return d->raw;
    case Ascii:
        return d->text.toLatin1();
    case Byte: {
        QByteArray out;
        out.reserve(d->bytes.size());
        for (quint8 b : d->bytes)
            out.append(char(b));
        return out;
    }
    default:
        return QByteArray();
    }
}

// A Long is reinterpreted, so 0xFFFFFFFF reads as -1.
qint32 QExifValue::toSignedLong() const
{
    if (d->count != 1)
        return 0;
    switch (d->type) {
    case Byte:
        return d->bytes.at(0);
    case Short:
        return d->shorts.at(0);
    case Long:
        return qint32(d->longs.at(0));
    case SignedLong:
        return d->signedLongs.at(0);
    default:
        return 0;
    }
}

QVector<qint32> QExifValue::toSignedLongVector() const
{
    return d->type == SignedLong ? d->signedLongs : QVector<qint32>();
}

QExifSRational QExifValue::toSignedRational() const
{
    return d->type == SignedRational && d->count == 1 ? d->signedRationals.at(0) : QExifSRational();
}

QVector<QExifSRational> QExifValue::toSignedRationalVector() const
{
    return d->type == SignedRational ? d->signedRationals : QVector<QExifSRational>();
}

// Only the first 19 characters are parsed, so trailing text is ignored; an Ascii value shorter
// than that, or of any other type, gives an invalid QDateTime.
QDateTime QExifValue::toDateTime() const
{
    if (d->type != Ascii || d->text.size() < 19)
        return QDateTime();
    return QDateTime::fromString(d->text.left(19), QStringLiteral("yyyy:MM:dd HH:mm:ss"));
}

// ---------------------------------------------------------------------------
// QExifImageHeader

typedef QMap<quint16, QExifValue> QExifTagMap;

// byteOrder starts as the host order. The three maps are keyed by raw tag number, one for each
// directory read. The thumbnail fields are filled only when the thumbnail bytes are found.
class QExifImageHeaderPrivate : public QSharedData
{
public:
    QSysInfo::Endian byteOrder = QSysInfo::ByteOrder;
    QExifTagMap imageTags;
    QExifTagMap extendedTags;
    QExifTagMap gpsTags;
    QByteArray thumbnailData;
    QExifValue thumbnailXResolution;
    QExifValue thumbnailYResolution;
    QExifValue thumbnailResolutionUnit;
    QExifValue thumbnailOrientation;
};

namespace {

// The same numbers as ExifIfdPointer and GpsInfoIfdPointer. read() follows these tags and then
// removes them from the image map.
constexpr quint16 kExifPointerTag = 0x8769;
constexpr quint16 kGpsPointerTag = 0x8825;
// An entry is tag (2 bytes), type (2), count (4), then a 4-byte value field that holds either the
// data or its offset.
constexpr int kEntrySize = 12;

// Reads a TIFF-structured block held in memory. Every access is checked
// against the block: the offsets and counts come from the file and are not
// to be trusted.
class TiffReader
{
public:
    // The reader keeps a reference to `data`, so the array must outlive it; in read() both are
    // locals of the same scope.
    TiffReader(const QByteArray &data, bool littleEndian)
        : m_data(data)
        , m_little(littleEndian)
    {
    }

    // Written as length <= size - offset so that offset + length can't overflow. With 100 bytes,
    // (96, 4) fits and (96, 5) does not. Offsets are counted from the start of the block, which is
    // the TIFF header.
    bool fits(qint64 offset, qint64 length) const
    {
        return offset >= 0 && length >= 0 && offset <= m_data.size() && length <= m_data.size() - offset;
    }

    // On failure `out` is left untouched, so callers initialise it first.
    bool u16(qint64 offset, quint16 &out) const
    {
        if (!fits(offset, 2))
            return false;
        const uchar *p = reinterpret_cast<const uchar *>(m_data.constData()) + offset;
        out = m_little ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p);
        return true;
    }

    bool u32(qint64 offset, quint32 &out) const
    {
        if (!fits(offset, 4))
            return false;
        const uchar *p = reinterpret_cast<const uchar *>(m_data.constData()) + offset;
        out = m_little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
        return true;
    }

    // Reads the directory at `offset` into `tags`. `next` receives the offset
    // of the following directory (0 when there is none or it can't be read).
    bool readDirectory(quint32 offset, QExifTagMap &tags, quint32 *next) const
    {
        if (next)
            *next = 0;
        quint16 entries = 0;
        if (!u16(offset, entries))
            return false;
        const qint64 first = qint64(offset) + 2;
        for (int i = 0; i < entries; ++i) {
            const qint64 entry = first + qint64(i) * kEntrySize;
            // A directory cut short by the end of the block keeps the entries
            // that are whole.
            if (!fits(entry, kEntrySize))
                return true;
            quint16 tag = 0;
            const QExifValue value = readEntry(entry, &tag);
            if (!value.isNull())
                tags.insert(tag, value);
        }
        // Reached only when every entry was whole; a directory cut short returns above with `next`
        // still 0.
        if (next) {
            quint32 nextOffset = 0;
            if (u32(first + qint64(entries) * kEntrySize, nextOffset))
                *next = nextOffset;
        }
        return true;
    }

private:
    // 0 marks a type this reader doesn't know; readEntry returns a null value for it, so the entry
    // is dropped.
    static int elementSize(quint16 type)
    {
        switch (type) {
        case QExifValue::Byte:
        case QExifValue::Ascii:
        case QExifValue::Undefined:
            return 1;
        case QExifValue::Short:
            return 2;
        case QExifValue::Long:
        case QExifValue::SignedLong:
            return 4;
        case QExifValue::Rational:
        case QExifValue::SignedRational:
            return 8;
        default:
            return 0;
        }
    }

    QExifValue readEntry(qint64 entry, quint16 *tag) const
    {
        quint16 type = 0;
        quint32 count = 0;
        u16(entry, *tag);
        u16(entry + 2, type);
        u32(entry + 4, count);
        const int size = elementSize(type);
        if (size == 0)
            return QExifValue();

        // Computed in 64 bits, so a count near 2^32 times 8 can't overflow. Three Shorts need 6
        // bytes and are read from the stored offset; two Shorts need 4 bytes and sit in the field
        // at entry + 8.
        const qint64 total = qint64(count) * size;
        const qint64 field = entry + 8;
        qint64 offset = field;
        // Rationals never sit in the value field; everything else does when
        // it fits into its four bytes.
        if (total > 4 || type == QExifValue::Rational || type == QExifValue::SignedRational) {
            quint32 stored = 0;
            u32(field, stored);
            offset = stored;
        }
        // The whole run is checked once here, so the per-element reads below stay inside the
        // block.
        if (!fits(offset, total))
            return QExifValue();

        const uchar *p = reinterpret_cast<const uchar *>(m_data.constData()) + offset;
        // The run fits in the block, whose size is an int, so the count fits too.
        const int n = int(count);
        switch (type) {
        case QExifValue::Byte: {
            QVector<quint8> values(n);
            for (int i = 0; i < n; ++i)
                values[i] = p[i];
            return QExifValue(values);
        }
        case QExifValue::Ascii: {
            // The stored count includes the terminating zero; a zero that
            // comes earlier ends the text as well.
            int length = n > 0 ? n - 1 : 0;
            const void *zero = length > 0 ? memchr(p, 0, size_t(length)) : nullptr;
            if (zero)
                length = int(static_cast<const uchar *>(zero) - p);
            // The count is passed as the text length, so a value read from a file has count equal
            // to its number of characters.
            return QExifValue(QString::fromLatin1(reinterpret_cast<const char *>(p), length), length);
        }
        case QExifValue::Undefined:
            return QExifValue(QByteArray(reinterpret_cast<const char *>(p), n));
        // Multi-byte elements go through u16/u32 so the block's byte order is applied to each one.
        case QExifValue::Short: {
            QVector<quint16> values(n);
            for (int i = 0; i < n; ++i)
                u16(offset + qint64(2) * i, values[i]);
            return QExifValue(values);
        }
        case QExifValue::Long: {
            QVector<quint32> values(n);
            for (int i = 0; i < n; ++i)
                u32(offset + 4 * qint64(i), values[i]);
            return QExifValue(values);
        }
        case QExifValue::SignedLong: {
            QVector<qint32> values(n);
            for (int i = 0; i < n; ++i) {
                quint32 v = 0;
                u32(offset + 4 * qint64(i), v);
                values[i] = qint32(v);
            }
            return QExifValue(values);
        }
        case QExifValue::Rational: {
            QVector<QExifURational> values(n);
            for (int i = 0; i < n; ++i) {
                u32(offset + 8 * qint64(i), values[i].first);
                u32(offset + 8 * qint64(i) + 4, values[i].second);
            }
            return QExifValue(values);
        }
        case QExifValue::SignedRational: {
            QVector<QExifSRational> values(n);
            for (int i = 0; i < n; ++i) {
                quint32 num = 0, den = 0;
                u32(offset + 8 * qint64(i), num);
                u32(offset + 8 * qint64(i) + 4, den);
                // The two words are read as unsigned and reinterpreted as signed.
                values[i] = QExifSRational(qint32(num), qint32(den));
            }
            return QExifValue(values);
        }
        default:
            return QExifValue();
        }
    }

    const QByteArray &m_data;
    bool m_little;
};

// Pointer, offset and length tags are used only when they hold exactly one Long; a Short or a
// multi-element value is ignored.
bool isSingleLong(const QExifValue &value)
{
    return value.type() == QExifValue::Long && value.count() == 1;
}

} // namespace

QExifImageHeader::QExifImageHeader()
    : d(new QExifImageHeaderPrivate)
{
}

// The result of loadFromJpeg is discarded; callers find out by asking contains() or value().
QExifImageHeader::QExifImageHeader(const QString &fileName)
    : QExifImageHeader()
{
    loadFromJpeg(fileName);
}

QExifImageHeader::QExifImageHeader(const QExifImageHeader &other) = default;
QExifImageHeader &QExifImageHeader::operator=(const QExifImageHeader &other) = default;
QExifImageHeader::~QExifImageHeader() = default;

bool QExifImageHeader::loadFromJpeg(const QString &fileName)
{
    // Only a regular file is read; a FIFO named like a photo would never answer.
    QFile file;
    if (!RegularFile::open(fileName, &file))
        return false;
    return loadFromJpeg(&file);
}

// Clearing first means a stream without EXIF leaves an empty header; read() clears again before
// parsing.
bool QExifImageHeader::loadFromJpeg(QIODevice *device)
{
    clear();
    const QByteArray block = extractExif(device);
    if (block.isEmpty())
        return false;
    // The buffer wraps a copy of the block positioned at its start, because read() parses from the
    // current position to the end.
    QBuffer buffer;
    buffer.setData(block);
    buffer.open(QIODevice::ReadOnly);
    return read(&buffer);
}

// Only the first APP1 segment is examined; if it doesn't carry "Exif", the walk stops rather than
// looking at later APP1 segments.
QByteArray QExifImageHeader::extractExif(QIODevice *device)
{
    if (!device || !device->isReadable())
        return QByteArray();
    const QByteArray start = device->read(2);
    // The stream must begin with the start-of-image marker FF D8.
    if (start.size() != 2 || uchar(start[0]) != 0xFF || uchar(start[1]) != 0xD8)
        return QByteArray();

    for (;;) {
        // A marker is 0xFF, possibly padded with more 0xFF, then its code.
        char byte = 0;
        // Each segment must begin directly with 0xFF; any other byte ends the search.
        if (!device->getChar(&byte) || uchar(byte) != 0xFF)
            return QByteArray();
        do {
            if (!device->getChar(&byte))
                return QByteArray();
        } while (uchar(byte) == 0xFF);
        const uchar code = uchar(byte);

        // Start of scan or end of image: no application segment follows that
        // can be reached by walking segment lengths.
        if (code == 0xDA || code == 0xD9)
            return QByteArray();
        // Markers without a length field.
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7))
            continue;

        const QByteArray lengthBytes = device->read(2);
        if (lengthBytes.size() != 2)
            return QByteArray();
        // The length is big-endian. Bytes 00 10 give 16, which leaves 14 payload bytes after the
        // length field.
        const int length = (uchar(lengthBytes[0]) << 8) | uchar(lengthBytes[1]);
        // The length counts its own two bytes; anything shorter would make
        // the walk go backwards for ever.
        if (length < 2)
            return QByteArray();

        // The segment is "Exif" (4 bytes) plus 2 more bytes, then the TIFF block, so length 100
        // gives a 92-byte block. The block may come back shorter if the stream ends early; read()
        // then judges it.
        if (code == 0xE1) {
            if (length < 8 || device->read(4) != "Exif")
                return QByteArray();
            if (device->read(2).size() != 2)
                return QByteArray();
            return device->read(length - 8);
        }

        // A sequential device can't seek, so the payload is read and thrown away. A random-access
        // device seeks, and a target past its size is refused.
        if (device->isSequential()) {
            if (device->read(length - 2).size() != length - 2)
                return QByteArray();
        } else {
            const qint64 target = device->pos() + length - 2;
            if (target > device->size() || !device->seek(target))
                return QByteArray();
        }
    }
}

// The block must hold at least the 8-byte TIFF header: byte-order mark, the number 42, and the
// offset of the first directory.
bool QExifImageHeader::read(QIODevice *device)
{
    clear();
    if (!device)
        return false;
    const QByteArray data = device->readAll();
    if (data.size() < 8)
        return false;

    bool little;
    if (data.startsWith("II"))
        little = true;
    else if (data.startsWith("MM"))
        little = false;
    else
        return false;
    d->byteOrder = little ? QSysInfo::LittleEndian : QSysInfo::BigEndian;

    const TiffReader reader(data, little);
    quint16 magic = 0;
    quint32 firstDirectory = 0;
    if (!reader.u16(2, magic) || magic != 42 || !reader.u32(4, firstDirectory))
        return false;

    quint32 nextDirectory = 0;
    // Only a failure of the first directory rejects the block; the sub-directories and the
    // thumbnail are read on a best-effort basis.
    if (!reader.readDirectory(firstDirectory, d->imageTags, &nextDirectory)) {
        clear();
        return false;
    }

    // take() removes the pointer tags, so after reading, contains(ExifIfdPointer) and
    // contains(GpsInfoIfdPointer) are false.
    const QExifValue exifPointer = d->imageTags.take(kExifPointerTag);
    if (isSingleLong(exifPointer))
        reader.readDirectory(exifPointer.toLong(), d->extendedTags, nullptr);
    const QExifValue gpsPointer = d->imageTags.take(kGpsPointerTag);
    if (isSingleLong(gpsPointer))
        reader.readDirectory(gpsPointer.toLong(), d->gpsTags, nullptr);

    // The second directory describes the thumbnail. Its bytes are kept only when offset and length
    // are single Longs and the range lies inside the block; the int casts are then in range.
    if (nextDirectory != 0) {
        QExifTagMap thumbnailTags;
        if (reader.readDirectory(nextDirectory, thumbnailTags, nullptr)) {
            const QExifValue offset = thumbnailTags.value(JpegInterchangeFormat);
            const QExifValue length = thumbnailTags.value(JpegInterchangeFormatLength);
            if (isSingleLong(offset) && isSingleLong(length) && reader.fits(offset.toLong(), length.toLong())) {
                d->thumbnailData = data.mid(int(offset.toLong()), int(length.toLong()));
                d->thumbnailXResolution = thumbnailTags.value(XResolution);
                d->thumbnailYResolution = thumbnailTags.value(YResolution);
                d->thumbnailResolutionUnit = thumbnailTags.value(ResolutionUnit);
                d->thumbnailOrientation = thumbnailTags.value(Orientation);
            }
        }
    }
    return true;
}

void QExifImageHeader::clear()
{
    // The byte order goes back to the host order, as in a new header.
    d->byteOrder = QSysInfo::ByteOrder;
    d->imageTags.clear();
    d->extendedTags.clear();
    d->gpsTags.clear();
    d->thumbnailData.clear();
    d->thumbnailXResolution = QExifValue();
    d->thumbnailYResolution = QExifValue();
    d->thumbnailResolutionUnit = QExifValue();
    d->thumbnailOrientation = QExifValue();
}

QSysInfo::Endian QExifImageHeader::byteOrder() const
{
    return d->byteOrder;
}

bool QExifImageHeader::contains(ImageTag tag) const
{
    return d->imageTags.contains(tag);
}
bool QExifImageHeader::contains(ExifExtendedTag tag) const
{
    return d->extendedTags.contains(tag);
}
bool QExifImageHeader::contains(GpsTag tag) const
{
    return d->gpsTags.contains(tag);
}

// QMap keys come in ascending order, so each tag list is sorted by tag number.
QList<QExifImageHeader::ImageTag> QExifImageHeader::imageTags() const
{
    QList<ImageTag> tags;
    for (quint16 tag : d->imageTags.keys())
        tags.append(ImageTag(tag));
    return tags;
}

QList<QExifImageHeader::ExifExtendedTag> QExifImageHeader::extendedTags() const
{
    QList<ExifExtendedTag> tags;
    for (quint16 tag : d->extendedTags.keys())
        tags.append(ExifExtendedTag(tag));
    return tags;
}

QList<QExifImageHeader::GpsTag> QExifImageHeader::gpsTags() const
{
    QList<GpsTag> tags;
    for (quint16 tag : d->gpsTags.keys())
        tags.append(GpsTag(tag));
    return tags;
}

QExifValue QExifImageHeader::value(ImageTag tag) const
{
    return d->imageTags.value(tag);
}
QExifValue QExifImageHeader::value(ExifExtendedTag tag) const
{
    return d->extendedTags.value(tag);
}
QExifValue QExifImageHeader::value(GpsTag tag) const
{
    return d->gpsTags.value(tag);
}

QByteArray QExifImageHeader::thumbnailData() const
{
    return d->thumbnailData;
}
QExifValue QExifImageHeader::thumbnailOrientation() const
{
    return d->thumbnailOrientation;
}
QExifValue QExifImageHeader::thumbnailXResolution() const
{
    return d->thumbnailXResolution;
}
QExifValue QExifImageHeader::thumbnailYResolution() const
{
    return d->thumbnailYResolution;
}
QExifValue QExifImageHeader::thumbnailResolutionUnit() const
{
    return d->thumbnailResolutionUnit;
}
