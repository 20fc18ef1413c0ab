// The EXIF reader on blocks built byte by byte: both byte orders, the value
// table, pointer directories, the thumbnail directory, and hostile or cut
// blocks that must never be read outside their data.

#include "exifblock.h"
#include "exifstructures.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::ExifBlockWriter;

namespace {

// Builds TIFF blocks byte by byte with ExifBlockWriter, where directory 0 is the main one and
// addDirectory returns the index of another, wraps each block in an Exif APP1 segment inside a
// small real JPEG, and parses the result with QExifImageHeader. Most checks read the orientation
// tag, which every block sets, so a damaged entry elsewhere still leaves a known value to look
// for. Rows are usually run in both byte orders, named II for little-endian and MM for big-endian
// as in TIFF itself. Broken blocks must load with the intact entries kept, or fail with empty tag
// maps, and never read past the given bytes.
constexpr quint16 kOrientation = 0x0112;

// A small real JPEG to carry the segments.
QByteArray plainJpeg()
{
    // A real JPEG with no metadata of its own, so the only Exif segment is the one a test inserts.
    QImage image(16, 8, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

// Returns the header even when loading fails, so callers can check that nothing was kept; `loaded`
// is optional.
QExifImageHeader headerOf(const QByteArray &jpeg, bool *loaded = nullptr)
{
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QExifImageHeader header;
    const bool ok = header.loadFromJpeg(&buffer);
    if (loaded)
        *loaded = ok;
    return header;
}

QByteArray jpegWithBlock(const QByteArray &tiff)
{
    return ExifBlockWriter::insertSegments(plainJpeg(), {ExifBlockWriter::exifSegment(tiff)});
}

// Adds a Make entry next to the orientation so a second value in the same directory is read back
// too.
QByteArray orientationBlock(bool little, quint16 orientation)
{
    ExifBlockWriter writer(little);
    writer.addAscii(0, 0x010F, "Tarnwick Test Camera");
    writer.addShorts(0, kOrientation, {orientation});
    return writer.build();
}

} // namespace

// Each slot builds its own input; the _data slots feed rows to the slot of the same name.
class TestExif : public QObject
{
    Q_OBJECT

private slots:
    void pngFile_givesEmptyHeaderAndOrientationZero();
    void missingFile_loadFails();
    void orientationShortCountOne_readsInBothByteOrders_data();
    void orientationShortCountOne_readsInBothByteOrders();
    void orientationShortCountTwo_readsZero();
    void firstApp1NotExif_givesEmptyHeaderEvenWithExifAfter();
    void exifAfterOtherSegments_isFound();
    void valueTable_decodesEveryType_data();
    void valueTable_decodesEveryType();
    void scalarAccessors_convertOnlySingleValues();
    void pointerTags_fillExtendedAndGpsMaps_data();
    void pointerTags_fillExtendedAndGpsMaps();
    void thumbnailDirectory_givesBytesAndItsValues();
    void badTiffHeader_givesEmptyHeader_data();
    void badTiffHeader_givesEmptyHeader();
    void outOfRangeValues_areSkipped_data();
    void outOfRangeValues_areSkipped();
    void everyTruncation_readsInsideTheData();
    void brokenSegmentWalk_endsWithoutBlock_data();
    void brokenSegmentWalk_endsWithoutBlock();
};

void TestExif::pngFile_givesEmptyHeaderAndOrientationZero()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("picture.png");
    QImage image(10, 10, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(path, "PNG"));

    QExifImageHeader header;
    // A PNG has no JPEG segments, so loading fails and leaves the tag maps empty.
    QVERIFY(!header.loadFromJpeg(path));
    QVERIFY(header.imageTags().isEmpty());
    QVERIFY(header.value(QExifImageHeader::Orientation).isNull());
    // A null value reads as 0, which is what callers that only want the orientation see.
    QCOMPARE(header.value(QExifImageHeader::Orientation).toLong(), 0u);
    // The path constructor loads quietly and leaves the same empty header on failure.
    QCOMPARE(QExifImageHeader(path).value(QExifImageHeader::Orientation).toLong(), 0u);
}

void TestExif::missingFile_loadFails()
{
    QExifImageHeader header;
    QVERIFY(!header.loadFromJpeg(QStringLiteral("/nonexistent/photo.jpg")));
    QVERIFY(header.imageTags().isEmpty());
}

void TestExif::orientationShortCountOne_readsInBothByteOrders_data()
{
    QTest::addColumn<bool>("little");
    QTest::addColumn<int>("orientation");
    // 1, 3, 6 and 8 are the orientations that need no mirroring.
    for (int o : {1, 3, 6, 8}) {
        QTest::addRow("II-%d", o) << true << o;
        QTest::addRow("MM-%d", o) << false << o;
    }
}

void TestExif::orientationShortCountOne_readsInBothByteOrders()
{
    QFETCH(bool, little);
    QFETCH(int, orientation);
    QTemporaryDir dir;
    const QString path = dir.filePath("photo.jpg");
    // Written to disk to go through the path constructor instead of a QBuffer.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(jpegWithBlock(orientationBlock(little, quint16(orientation))));
    file.close();

    const QExifImageHeader header(path);
    // The reported byte order comes from the block, not from the host.
    QCOMPARE(header.byteOrder(), little ? QSysInfo::LittleEndian : QSysInfo::BigEndian);
    const QExifValue value = header.value(QExifImageHeader::Orientation);
    QCOMPARE(value.type(), int(QExifValue::Short));
    QCOMPARE(value.count(), 1);
    QCOMPARE(value.toLong(), quint32(orientation));
    QCOMPARE(value.toShort(), quint16(orientation));
    QCOMPARE(header.value(QExifImageHeader::Make).toString(), QStringLiteral("Tarnwick Test Camera"));
}

void TestExif::orientationShortCountTwo_readsZero()
{
    for (bool little : {true, false}) {
        ExifBlockWriter writer(little);
        writer.addShorts(0, kOrientation, {6, 6});
        const QExifImageHeader header = headerOf(jpegWithBlock(writer.build()));
        const QExifValue value = header.value(QExifImageHeader::Orientation);
        // Both values are kept in the vector, but the scalar accessors give 0 for a count other
        // than one, so such a tag reads as "no orientation".
        QCOMPARE(value.count(), 2);
        QCOMPARE(value.toShortVector(), (QVector<quint16>{6, 6}));
        QCOMPARE(value.toLong(), 0u);
        QCOMPARE(value.toShort(), quint16(0));
    }
}

void TestExif::firstApp1NotExif_givesEmptyHeaderEvenWithExifAfter()
{
    // A 41-byte XMP APP1 payload placed before the Exif segment.
    const QByteArray xmp = ExifBlockWriter::segment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
    const QByteArray jpeg = ExifBlockWriter::insertSegments(
        plainJpeg(), {xmp, ExifBlockWriter::exifSegment(orientationBlock(true, 6))});
    bool loaded = true;
    const QExifImageHeader header = headerOf(jpeg, &loaded);
    // Only the first APP1 segment is looked at, so the Exif block after it is never reached.
    QVERIFY(!loaded);
    QVERIFY(header.imageTags().isEmpty());
    QCOMPARE(header.value(QExifImageHeader::Orientation).toLong(), 0u);
}

void TestExif::exifAfterOtherSegments_isFound()
{
    // APP0 and COM segments are skipped by their lengths until the Exif APP1 is found.
    const QByteArray app0 = ExifBlockWriter::segment(0xE0, QByteArray("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
    const QByteArray comment = ExifBlockWriter::segment(0xFE, "made by a test");
    const QByteArray jpeg = ExifBlockWriter::insertSegments(
        plainJpeg(), {app0, comment, ExifBlockWriter::exifSegment(orientationBlock(false, 8))});
    bool loaded = false;
    const QExifImageHeader header = headerOf(jpeg, &loaded);
    QVERIFY(loaded);
    QCOMPARE(header.value(QExifImageHeader::Orientation).toLong(), 8u);
}

void TestExif::valueTable_decodesEveryType_data()
{
    QTest::addColumn<bool>("little");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("count");
    // Big-endian so that one table serves both orders; the test reverses each element for II.
    QTest::addColumn<QByteArray>("raw"); // value bytes in big-endian order
    QTest::addColumn<int>("elementSize");
    QTest::addColumn<QString>("text");        // toString() expected
    QTest::addColumn<QVariantList>("values"); // elements expected

    auto add = [](const char *name, int type, int count, const QByteArray &raw, int size, const QString &text,
                  const QVariantList &values) {
        for (bool little : {true, false})
            QTest::addRow("%s-%s", name, little ? "II" : "MM")
                << little << type << count << raw << size << text << values;
    };
    // Rows come in pairs: an inline value fits in the 4-byte value field of the entry, an offset
    // value is longer and stored elsewhere in the block, e.g. 3 bytes inline but 6 bytes through
    // an offset.
    add("byte-inline", QExifValue::Byte, 3, QByteArray("\x01\x02\xff", 3), 1, QString(), {1, 2, 255});
    add("byte-offset", QExifValue::Byte, 6, QByteArray("\x09\x08\x07\x06\x05\x04", 6), 1, QString(),
        {9, 8, 7, 6, 5, 4});
    add("ascii-inline", QExifValue::Ascii, 4, QByteArray("abc\0", 4), 1, "abc", {});
    add("ascii-offset", QExifValue::Ascii, 9, QByteArray("Tarnwick\0", 9), 1, "Tarnwick", {});
    // toString stops at the first zero byte, so "Tarn" and not the 9 bytes.
    add("ascii-early-zero", QExifValue::Ascii, 9, QByteArray("Tarn\0wic\0", 9), 1, "Tarn", {});
    add("short-inline", QExifValue::Short, 2, QByteArray("\x00\x05\xff\xfe", 4), 2, QString(), {5, 65534});
    add("short-offset", QExifValue::Short, 3, QByteArray("\x00\x01\x00\x02\x01\x00", 6), 2, QString(), {1, 2, 256});
    add("long-inline", QExifValue::Long, 1, QByteArray("\x00\x01\x00\x00", 4), 4, "65536", {65536});
    add("long-offset", QExifValue::Long, 2, QByteArray("\x00\x00\x00\x07\xff\xff\xff\xff", 8), 4, QString(),
        {7, 4294967295u});
    // A rational always takes 8 bytes and so always goes through an offset; its element size is 4
    // because numerator and denominator are two separate longs.
    add("rational", QExifValue::Rational, 1, QByteArray("\x00\x00\x00\x48\x00\x00\x00\x01", 8), 4, "72/1", {72, 1});
    add("signed-long", QExifValue::SignedLong, 1, QByteArray("\xff\xff\xff\xfb", 4), 4, "-5", {-5});
    add("signed-rational", QExifValue::SignedRational, 1, QByteArray("\xff\xff\xff\xfd\x00\x00\x00\x02", 8), 4, "-3/2",
        {-3, 2});
    add("undefined-inline", QExifValue::Undefined, 4, QByteArray("0230", 4), 1, "0230", {});
    // toString drops the 8-byte character-code prefix and gives the text after it, while
    // toByteArray keeps all 10 bytes.
    add("undefined-offset", QExifValue::Undefined, 10, QByteArray("ASCII\0\0\0hi", 10), 1, "hi", {});
}

void TestExif::valueTable_decodesEveryType()
{
    QFETCH(bool, little);
    QFETCH(int, type);
    QFETCH(int, count);
    QFETCH(QByteArray, raw);
    QFETCH(int, elementSize);
    QFETCH(QString, text);
    QFETCH(QVariantList, values);

    // The raw value is written big-endian; reverse each element for "II".
    QByteArray stored = raw;
    if (little && elementSize > 1) {
        // For rational "72/1" in II, each 4-byte half is reversed by itself, not the 8 bytes as
        // one unit.
        for (int i = 0; i + elementSize <= stored.size(); i += elementSize)
            std::reverse(stored.begin() + i, stored.begin() + i + elementSize);
    }
    ExifBlockWriter writer(little);
    writer.addShorts(0, kOrientation, {1});
    // 0x9999 is not a named tag; it is still kept and read through an ImageTag cast.
    writer.addEntry(0, 0x9999, quint16(type), quint32(count), stored);
    // 0x0128 is read back as ResolutionUnit below; one entry before and one after the tested one
    // show its value field did not shift the rest.
    writer.addShorts(0, 0x0128, {2});
    const QExifImageHeader header = headerOf(jpegWithBlock(writer.build()));

    const QExifValue value = header.value(QExifImageHeader::ImageTag(0x9999));
    QCOMPARE(value.type(), type);
    // The entries around it still read, so the value field was consumed right.
    QCOMPARE(header.value(QExifImageHeader::Orientation).toLong(), 1u);
    QCOMPARE(header.value(QExifImageHeader::ResolutionUnit).toLong(), 2u);
    // A null text means the row has no toString expectation, as for vectors of bytes or shorts.
    if (!text.isNull())
        QCOMPARE(value.toString(), text);

    switch (type) {
    case QExifValue::Byte: {
        const QVector<quint8> v = value.toByteVector();
        QCOMPARE(v.size(), values.size());
        for (int i = 0; i < v.size(); ++i)
            QCOMPARE(int(v.at(i)), values.at(i).toInt());
        break;
    }
    case QExifValue::Short: {
        const QVector<quint16> v = value.toShortVector();
        QCOMPARE(v.size(), values.size());
        for (int i = 0; i < v.size(); ++i)
            QCOMPARE(int(v.at(i)), values.at(i).toInt());
        break;
    }
    case QExifValue::Long: {
        const QVector<quint32> v = value.toLongVector();
        QCOMPARE(v.size(), values.size());
        for (int i = 0; i < v.size(); ++i)
            QCOMPARE(v.at(i), values.at(i).toUInt());
        break;
    }
    case QExifValue::Rational:
        QCOMPARE(value.toRational(), QExifURational(values.at(0).toUInt(), values.at(1).toUInt()));
        break;
    case QExifValue::SignedLong:
        QCOMPARE(value.toSignedLong(), values.at(0).toInt());
        QCOMPARE(value.toSignedLongVector(), QVector<qint32>{values.at(0).toInt()});
        break;
    case QExifValue::SignedRational:
        QCOMPARE(value.toSignedRational(), QExifSRational(values.at(0).toInt(), values.at(1).toInt()));
        break;
    case QExifValue::Undefined:
        // Compared with raw, not stored: element size 1 means no reversal was applied.
        QCOMPARE(value.toByteArray(), raw);
        break;
    // Ascii rows are fully checked through text above.
    default:
        break;
    }
}

void TestExif::scalarAccessors_convertOnlySingleValues()
{
    // toLong converts a single Byte, Short, Long or SignedLong; a rational, a string or a vector
    // of two gives 0.
    QCOMPARE(QExifValue(quint8(7)).toLong(), 7u);
    QCOMPARE(QExifValue(quint16(7)).toLong(), 7u);
    QCOMPARE(QExifValue(quint32(70000)).toLong(), 70000u);
    QCOMPARE(QExifValue(qint32(9)).toLong(), 9u);
    QCOMPARE(QExifValue(QExifURational(7, 1)).toLong(), 0u);
    QCOMPARE(QExifValue(QStringLiteral("7")).toLong(), 0u);
    QCOMPARE(QExifValue(QVector<quint32>{1, 2}).toLong(), 0u);
    QCOMPARE(QExifValue(quint8(7)).toShort(), quint16(7));
    // toShort gives a Short only from a Byte or Short, so a Long of 7 reads 0.
    QCOMPARE(QExifValue(quint32(7)).toShort(), quint16(0));
    QVERIFY(QExifValue().isNull());
    QCOMPARE(QExifValue().count(), 0);
    QCOMPARE(QExifValue().toLong(), 0u);
    const QDateTime when(QDate(2024, 5, 17), QTime(13, 45, 10));
    QCOMPARE(QExifValue(when).toDateTime(), when);

    // Implicit sharing: a copy stays equal and independent.
    QExifValue a(quint16(3));
    QExifValue b = a;
    QVERIFY(a == b);
    b = QExifValue(quint16(4));
    QCOMPARE(a.toShort(), quint16(3));
}

void TestExif::pointerTags_fillExtendedAndGpsMaps_data()
{
    QTest::addColumn<bool>("little");
    QTest::newRow("II") << true;
    QTest::newRow("MM") << false;
}

void TestExif::pointerTags_fillExtendedAndGpsMaps()
{
    QFETCH(bool, little);
    ExifBlockWriter writer(little);
    // Directory indices 1 and 2, pointed to from the main directory through tags 0x8769 and
    // 0x8825.
    const int exif = writer.addDirectory();
    const int gps = writer.addDirectory();
    writer.addShorts(0, kOrientation, {3});
    writer.addPointer(0, 0x8769, exif);
    writer.addPointer(0, 0x8825, gps);
    writer.addAscii(exif, 0x9003, "2024:05:17 13:45:10");
    writer.addShorts(exif, 0xA002, {4000});
    writer.addAscii(gps, 0x0001, "N");
    writer.addEntry(gps, 0x0002, ExifBlockWriter::Rational, 3,
                    writer.u32(52) + writer.u32(1) + writer.u32(31) + writer.u32(1) + writer.u32(1234)
                        + writer.u32(100));
    const QExifImageHeader header = headerOf(jpegWithBlock(writer.build()));

    QCOMPARE(header.value(QExifImageHeader::Orientation).toLong(), 3u);
    // The pointers themselves are taken out of the image tags.
    QVERIFY(!header.contains(QExifImageHeader::ExifIfdPointer));
    QVERIFY(!header.contains(QExifImageHeader::GpsInfoIfdPointer));
    // The ASCII date in "YYYY:MM:DD HH:MM:SS" form is parsed into a QDateTime.
    QCOMPARE(header.value(QExifImageHeader::DateTimeOriginal).toDateTime(),
             QDateTime(QDate(2024, 5, 17), QTime(13, 45, 10)));
    QCOMPARE(header.value(QExifImageHeader::PixelXDimension).toLong(), 4000u);
    QCOMPARE(header.value(QExifImageHeader::GpsLatitudeRef).toString(), QStringLiteral("N"));
    const QVector<QExifURational> latitude = header.value(QExifImageHeader::GpsLatitude).toRationalVector();
    QCOMPARE(latitude.size(), 3);
    QCOMPARE(latitude.at(2), QExifURational(1234, 100));
    // Each sub-directory's two entries land in its own map and not among the image tags.
    QCOMPARE(header.extendedTags().size(), 2);
    QCOMPARE(header.gpsTags().size(), 2);
}

void TestExif::thumbnailDirectory_givesBytesAndItsValues()
{
    for (bool little : {true, false}) {
        const QByteArray thumb = plainJpeg();
        ExifBlockWriter writer(little);
        const int second = writer.addDirectory();
        writer.addShorts(0, kOrientation, {6});
        // The next-directory link of the main directory makes the second one the thumbnail
        // directory.
        writer.setNext(0, second);
        // A different orientation than the main one, to show the two directories' values stay
        // apart.
        writer.addShorts(second, kOrientation, {8});
        writer.addShorts(second, 0x0128, {2});
        writer.addEntry(second, 0x011A, ExifBlockWriter::Rational, 1, writer.u32(180) + writer.u32(1));
        writer.setThumbnail(second, thumb);
        const QExifImageHeader header = headerOf(jpegWithBlock(writer.build()));

        QCOMPARE(header.value(QExifImageHeader::Orientation).toLong(), 6u);
        QCOMPARE(header.thumbnailData(), thumb);
        QCOMPARE(header.thumbnailOrientation().toLong(), 8u);
        QCOMPARE(header.thumbnailResolutionUnit().toLong(), 2u);
        QCOMPARE(header.thumbnailXResolution().toRational(), QExifURational(180, 1));
        // Decoding the extracted bytes shows the whole thumbnail JPEG was cut out, not only its
        // start.
        QVERIFY(!QImage::fromData(header.thumbnailData()).isNull());
    }
}

void TestExif::badTiffHeader_givesEmptyHeader_data()
{
    QTest::addColumn<QByteArray>("tiff");
    // Big-endian, so byte 4 below is the most significant byte of the first-directory offset and
    // 0x7F puts that offset far beyond the block.
    const QByteArray good = orientationBlock(false, 6);
    QByteArray wrongOrder = good;
    wrongOrder[0] = 'X';
    wrongOrder[1] = 'X';
    QByteArray wrongMagic = good;
    // Byte 3 holds the low byte of the TIFF magic number 42 in big-endian order.
    wrongMagic[3] = 43;
    QByteArray firstDirectoryOutside = good;
    firstDirectoryOutside[4] = char(0x7F);
    QTest::newRow("byte order XX") << wrongOrder;
    QTest::newRow("magic 43") << wrongMagic;
    QTest::newRow("first directory outside") << firstDirectoryOutside;
    // Six bytes are shorter than the 8-byte TIFF header.
    QTest::newRow("header only") << good.left(6);
    QTest::newRow("empty") << QByteArray();
}

void TestExif::badTiffHeader_givesEmptyHeader()
{
    QFETCH(QByteArray, tiff);
    bool loaded = true;
    const QExifImageHeader header = headerOf(jpegWithBlock(tiff), &loaded);
    QVERIFY(!loaded);
    QVERIFY(header.imageTags().isEmpty());
    QCOMPARE(header.value(QExifImageHeader::Orientation).toLong(), 0u);
}

void TestExif::outOfRangeValues_areSkipped_data()
{
    QTest::addColumn<bool>("little");
    QTest::addColumn<int>("what");
    for (bool little : {true, false}) {
        const char *order = little ? "II" : "MM";
        // `what` picks one broken entry or directory; the orientation entry is always kept.
        QTest::addRow("%s value offset outside", order) << little << 0;
        QTest::addRow("%s count 0xffffffff", order) << little << 1;
        QTest::addRow("%s sub-directory outside", order) << little << 2;
        QTest::addRow("%s thumbnail longer than block", order) << little << 3;
        QTest::addRow("%s entry count beyond block", order) << little << 4;
        QTest::addRow("%s offset wraps around", order) << little << 5;
    }
}

void TestExif::outOfRangeValues_areSkipped()
{
    QFETCH(bool, little);
    QFETCH(int, what);
    ExifBlockWriter writer(little);
    writer.addShorts(0, kOrientation, {6});
    switch (what) {
    case 0:
        // 100 ASCII bytes cannot be inline, so the value is looked for at offset 0x00FFFF00,
        // outside the block.
        writer.addEntry(0, 0x010F, ExifBlockWriter::Ascii, 100, writer.u32(0x00FFFF00));
        break;
    case 1:
        // 0xFFFFFFFF longs are 0x3FFFFFFFC bytes, more than 32 bits can hold; kept in 32 bits the
        // size would become 0xFFFFFFFC.
        writer.addEntry(0, 0x010F, ExifBlockWriter::Long, 0xFFFFFFFFu, writer.u32(8));
        break;
    case 2:
        // An Exif sub-directory pointer far outside the block; the main directory must still be
        // read.
        writer.addEntry(0, 0x8769, ExifBlockWriter::Long, 1, writer.u32(0xFFFFFFF0u));
        break;
    case 3: {
        const int second = writer.addDirectory();
        writer.setNext(0, second);
        writer.addLongs(second, 0x0201, {8});
        // Thumbnail at offset 8 with a length of 0x7FFFFFFF, far longer than the block, so no
        // thumbnail bytes are given.
        writer.addLongs(second, 0x0202, {0x7FFFFFFF});
        break;
    }
    case 4: {
        // A sub-directory that claims 0xFFFF entries but holds two.
        const int exif = writer.addDirectory();
        writer.addPointer(0, 0x8769, exif);
        writer.addShorts(exif, 0xA002, {640});
        writer.addShorts(exif, 0xA003, {480});
        break;
    }
    case 5:
        // 0x20000001 rationals of 8 bytes make 0x100000008, which is 8 in 32 bits, and 0xFFFFFFF8
        // + 8 wraps to 0, so a bounds check done in 32-bit sums would pass.
        writer.addEntry(0, 0x010F, ExifBlockWriter::Rational, 0x20000001u, writer.u32(0xFFFFFFF8u));
        break;
    }
    QByteArray tiff = writer.build();
    if (what == 4) {
        // Patch the sub-directory's entry count (right after the main directory).
        const int mainSize = 2 + 12 * 2 + 4;
        const QByteArray count = writer.u16(0xFFFF);
        tiff[8 + mainSize] = count[0];
        tiff[8 + mainSize + 1] = count[1];
    }
    bool loaded = false;
    const QExifImageHeader header = headerOf(jpegWithBlock(tiff), &loaded);
    QVERIFY(loaded);
    QCOMPARE(header.value(QExifImageHeader::Orientation).toLong(), 6u);
    // No row writes a readable Make, so any value here would come from bytes outside the block.
    QVERIFY(header.value(QExifImageHeader::Make).isNull());
    QVERIFY(header.thumbnailData().isEmpty());
    if (what == 4) {
        // The whole entries before the end still count.
        QCOMPARE(header.value(QExifImageHeader::PixelXDimension).toLong(), 640u);
        QCOMPARE(header.value(QExifImageHeader::PixelYDimension).toLong(), 480u);
    }
}

void TestExif::everyTruncation_readsInsideTheData()
{
    // Every prefix of a complete file: the reader must stay inside what it
    // was given (the sanitizer build checks that) and may only report the
    // orientation the file holds, or none.
    ExifBlockWriter writer(true);
    const int exif = writer.addDirectory();
    const int second = writer.addDirectory();
    writer.addAscii(0, 0x010F, "Tarnwick Test Camera");
    writer.addShorts(0, kOrientation, {6});
    writer.addPointer(0, 0x8769, exif);
    writer.setNext(0, second);
    writer.addEntry(exif, 0x829A, ExifBlockWriter::Rational, 1, writer.u32(1) + writer.u32(250));
    writer.setThumbnail(second, plainJpeg());
    const QByteArray jpeg = jpegWithBlock(writer.build());

    int withOrientation = 0;
    // Cut runs up to the full size, so the complete file is the last prefix.
    for (int cut = 0; cut <= jpeg.size(); ++cut) {
        const QExifImageHeader header = headerOf(jpeg.left(cut));
        const quint32 orientation = header.value(QExifImageHeader::Orientation).toLong();
        // The cut length names the failing prefix in the message.
        QVERIFY2(orientation == 0 || orientation == 6, qPrintable(QString::number(cut)));
        if (orientation == 6)
            ++withOrientation;
    }
    // Cuts after the main directory still give the orientation.
    QVERIFY(withOrientation > 0);
    // The complete file must give the orientation.
    QCOMPARE(headerOf(jpeg).value(QExifImageHeader::Orientation).toLong(), 6u);
}

void TestExif::brokenSegmentWalk_endsWithoutBlock_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    const QByteArray soi("\xFF\xD8", 2);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("start only") << soi;
    // A segment length counts its own two bytes, so 0 and 1 are below any valid length and must
    // not keep the walk in place or send it back.
    QTest::newRow("segment length 0") << soi + QByteArray("\xFF\xE0\x00\x00", 4) + QByteArray(64, 'a');
    QTest::newRow("segment length 1") << soi + QByteArray("\xFF\xE0\x00\x01", 4) + QByteArray(64, 'a');
    // A length of 0xFFF0 runs past the 10 bytes that follow.
    QTest::newRow("segment past the end") << soi + QByteArray("\xFF\xE0\xFF\xF0", 4) + QByteArray(10, 'a');
    // Length 4 leaves two payload bytes, less than the Exif identifier.
    QTest::newRow("exif length below header") << soi + QByteArray("\xFF\xE1\x00\x04Exif", 8);
    // The byte after the start marker is not 0xFF.
    QTest::newRow("not a marker") << soi + QByteArray("\x12\x34\x00\x10", 4) + QByteArray(32, 'a');
    // The Exif segment follows a start-of-scan marker, which ends the walk through header
    // segments, so it is never read.
    QTest::newRow("scan before exif") << soi + QByteArray("\xFF\xDA\x00\x02", 4)
                                             + ExifBlockWriter::exifSegment(orientationBlock(true, 6));
}

void TestExif::brokenSegmentWalk_endsWithoutBlock()
{
    QFETCH(QByteArray, jpeg);
    bool loaded = true;
    const QExifImageHeader header = headerOf(jpeg, &loaded);
    // Every row ends the walk without a block, so loading fails and no tags are kept.
    QVERIFY(!loaded);
    QVERIFY(header.imageTags().isEmpty());
}

QTEST_GUILESS_MAIN(TestExif)
#include "tst_exif.moc"
