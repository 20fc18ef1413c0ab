#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QPair>
#include <QSharedDataPointer>
#include <QString>
#include <QSysInfo>
#include <QVector>

class QIODevice;

/** Unsigned EXIF rational: numerator, denominator. */
typedef QPair<quint32, quint32> QExifURational;
/** Signed EXIF rational: numerator, denominator. */
typedef QPair<qint32, qint32> QExifSRational;

class QExifValuePrivate;

/**
 * One typed value of an EXIF directory entry.
 *
 * Implicitly shared. A default-constructed value is null: it has no type and
 * a count of 0, and every accessor returns an empty or zero result.
 * The scalar accessors (toLong(), toShort(), ...) only convert a value whose
 * count is exactly 1; a vector of two shorts reads as 0.
 */
class QExifValue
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

    enum TextEncoding { NoEncoding, AsciiEncoding, JisEncoding, UnicodeEncoding, UndefinedEncoding };

    QExifValue();
    explicit QExifValue(quint8 value);
    explicit QExifValue(const QVector<quint8> &value);
    explicit QExifValue(const QString &value, TextEncoding encoding = NoEncoding);
    QExifValue(const QString &value, int count);
    explicit QExifValue(quint16 value);
    explicit QExifValue(const QVector<quint16> &value);
    explicit QExifValue(quint32 value);
    explicit QExifValue(const QVector<quint32> &value);
    explicit QExifValue(const QExifURational &value);
    explicit QExifValue(const QVector<QExifURational> &value);
    explicit QExifValue(const QByteArray &value);
    explicit QExifValue(qint32 value);
    explicit QExifValue(const QVector<qint32> &value);
    explicit QExifValue(const QExifSRational &value);
    explicit QExifValue(const QVector<QExifSRational> &value);
    explicit QExifValue(const QDateTime &value);
    QExifValue(const QExifValue &other);
    QExifValue &operator=(const QExifValue &other);
    ~QExifValue();

    bool operator==(const QExifValue &other) const;

    bool isNull() const;
    /** The EXIF type code, or -1 for a null value. */
    int type() const;
    /** Number of elements (characters for text, bytes for Undefined). */
    int count() const;
    TextEncoding encoding() const;

    quint8 toByte() const;
    QVector<quint8> toByteVector() const;
    QString toString() const;
    /** The value for Byte or Short with count 1, else 0. */
    quint16 toShort() const;
    QVector<quint16> toShortVector() const;
    /** The value for Byte, Short, Long or SignedLong with count 1, else 0. */
    quint32 toLong() const;
    QVector<quint32> toLongVector() const;
    QExifURational toRational() const;
    QVector<QExifURational> toRationalVector() const;
    QByteArray toByteArray() const;
    qint32 toSignedLong() const;
    QVector<qint32> toSignedLongVector() const;
    QExifSRational toSignedRational() const;
    QVector<QExifSRational> toSignedRationalVector() const;
    /** An Ascii value in the EXIF date form "yyyy:MM:dd HH:mm:ss", else invalid. */
    QDateTime toDateTime() const;

private:
    QSharedDataPointer<QExifValuePrivate> d;
};

class QExifImageHeaderPrivate;

/**
 * Read-only view of the EXIF block of a JPEG file.
 *
 * The reader takes the first APP1 segment of the file; if that segment isn't
 * EXIF the header stays empty. Every offset and count read from the file is
 * checked against the block, so a truncated or hostile file yields an empty or
 * partial header, never a read outside the data.
 */
class QExifImageHeader
{
public:
    /** Tags of the main image directory (and the thumbnail directory). */
    enum ImageTag {
        ImageWidth = 0x0100,
        ImageLength = 0x0101,
        BitsPerSample = 0x0102,
        Compression = 0x0103,
        PhotometricInterpretation = 0x0106,
        ImageDescription = 0x010E,
        Make = 0x010F,
        Model = 0x0110,
        StripOffsets = 0x0111,
        Orientation = 0x0112,
        SamplesPerPixel = 0x0115,
        RowsPerStrip = 0x0116,
        StripByteCounts = 0x0117,
        XResolution = 0x011A,
        YResolution = 0x011B,
        PlanarConfiguration = 0x011C,
        ResolutionUnit = 0x0128,
        TransferFunction = 0x012D,
        Software = 0x0131,
        DateTime = 0x0132,
        Artist = 0x013B,
        WhitePoint = 0x013E,
        PrimaryChromaciticies = 0x013F,
        JpegInterchangeFormat = 0x0201,
        JpegInterchangeFormatLength = 0x0202,
        YCbCrCoefficients = 0x0211,
        YCbCrSubSampling = 0x0212,
        YCbCrPositioning = 0x0213,
        ReferenceBlackWhite = 0x0214,
        Copyright = 0x8298,
        ExifIfdPointer = 0x8769,
        GpsInfoIfdPointer = 0x8825
    };

    /** Tags of the EXIF sub-directory. */
    enum ExifExtendedTag {
        ExposureTime = 0x829A,
        FNumber = 0x829D,
        ExposureProgram = 0x8822,
        SpectralSensitivity = 0x8824,
        ISOSpeedRatings = 0x8827,
        Oecf = 0x8828,
        ExifVersion = 0x9000,
        DateTimeOriginal = 0x9003,
        DateTimeDigitized = 0x9004,
        ComponentsConfiguration = 0x9101,
        CompressedBitsPerPixel = 0x9102,
        ShutterSpeedValue = 0x9201,
        ApertureValue = 0x9202,
        BrightnessValue = 0x9203,
        ExposureBiasValue = 0x9204,
        MaxApertureValue = 0x9205,
        SubjectDistance = 0x9206,
        MeteringMode = 0x9207,
        LightSource = 0x9208,
        Flash = 0x9209,
        FocalLength = 0x920A,
        SubjectArea = 0x9214,
        MakerNote = 0x927C,
        UserComment = 0x9286,
        SubSecTime = 0x9290,
        SubSecTimeOriginal = 0x9291,
        SubSecTimeDigitized = 0x9292,
        FlashPixVersion = 0xA000,
        ColorSpace = 0xA001,
        PixelXDimension = 0xA002,
        PixelYDimension = 0xA003,
        RelatedSoundFile = 0xA004,
        InteroperabilityIfdPointer = 0xA005,
        FlashEnergy = 0xA20B,
        SpatialFrequencyResponse = 0xA20C,
        FocalPlaneXResolution = 0xA20E,
        FocalPlaneYResolution = 0xA20F,
        FocalPlaneResolutionUnit = 0xA210,
        SubjectLocation = 0xA214,
        ExposureIndex = 0xA215,
        SensingMethod = 0xA217,
        FileSource = 0xA300,
        SceneType = 0xA301,
        CfaPattern = 0xA302,
        CustomRendered = 0xA401,
        ExposureMode = 0xA402,
        WhiteBalance = 0xA403,
        DigitalZoomRatio = 0xA404,
        FocalLengthIn35mmFilm = 0xA405,
        SceneCaptureType = 0xA406,
        GainControl = 0xA407,
        Contrast = 0xA408,
        Saturation = 0xA409,
        Sharpness = 0xA40A,
        DeviceSettingDescription = 0xA40B,
        SubjectDistanceRange = 0xA40C,
        ImageUniqueId = 0xA420
    };

    /** Tags of the GPS sub-directory. */
    enum GpsTag {
        GpsVersionId = 0x0000,
        GpsLatitudeRef = 0x0001,
        GpsLatitude = 0x0002,
        GpsLongitudeRef = 0x0003,
        GpsLongitude = 0x0004,
        GpsAltitudeRef = 0x0005,
        GpsAltitude = 0x0006,
        GpsTimeStamp = 0x0007,
        GpsSatellites = 0x0008,
        GpsStatus = 0x0009,
        GpsMeasureMode = 0x000A,
        GpsDop = 0x000B,
        GpsSpeedRef = 0x000C,
        GpsSpeed = 0x000D,
        GpsTrackRef = 0x000E,
        GpsTrack = 0x000F,
        GpsImageDirectionRef = 0x0010,
        GpsImageDirection = 0x0011,
        GpsMapDatum = 0x0012,
        GpsDestLatitudeRef = 0x0013,
        GpsDestLatitude = 0x0014,
        GpsDestLongitudeRef = 0x0015,
        GpsDestLongitude = 0x0016,
        GpsDestBearingRef = 0x0017,
        GpsDestBearing = 0x0018,
        GpsDestDistanceRef = 0x0019,
        GpsDestDistance = 0x001A,
        GpsProcessingMethod = 0x001B,
        GpsAreaInformation = 0x001C,
        GpsDateStamp = 0x001D,
        GpsDifferential = 0x001E
    };

    /** An empty header. */
    QExifImageHeader();
    /** An empty header, then loadFromJpeg(fileName). */
    explicit QExifImageHeader(const QString &fileName);
    QExifImageHeader(const QExifImageHeader &other);
    QExifImageHeader &operator=(const QExifImageHeader &other);
    ~QExifImageHeader();

    /** Reads the EXIF block of a JPEG file; false if the file can't be opened or has none. */
    bool loadFromJpeg(const QString &fileName);
    /** Clears the header and reads the EXIF block of the JPEG data on `device`. */
    bool loadFromJpeg(QIODevice *device);
    /**
     * Reads a TIFF-structured EXIF block (starting with "II" or "MM") from the
     * current position of `device` to its end. False on a bad TIFF header.
     */
    bool read(QIODevice *device);

    /** Empties all maps and the thumbnail. */
    void clear();

    QSysInfo::Endian byteOrder() const;

    bool contains(ImageTag tag) const;
    bool contains(ExifExtendedTag tag) const;
    bool contains(GpsTag tag) const;

    QList<ImageTag> imageTags() const;
    QList<ExifExtendedTag> extendedTags() const;
    QList<GpsTag> gpsTags() const;

    /** The value of the tag in its map, or a null value. */
    QExifValue value(ImageTag tag) const;
    QExifValue value(ExifExtendedTag tag) const;
    QExifValue value(GpsTag tag) const;

    /** The bytes of the embedded thumbnail (a JPEG), empty if there is none. */
    QByteArray thumbnailData() const;
    /** Orientation, resolutions and unit of the thumbnail directory (null when absent). */
    QExifValue thumbnailOrientation() const;
    QExifValue thumbnailXResolution() const;
    QExifValue thumbnailYResolution() const;
    QExifValue thumbnailResolutionUnit() const;

    /**
     * The TIFF-structured EXIF block of a JPEG stream (the bytes after
     * "Exif\0\0" of the first APP1 segment), or an empty array when the stream
     * doesn't start with a JPEG marker or its first APP1 segment isn't EXIF.
     */
    static QByteArray extractExif(QIODevice *device);

private:
    QSharedDataPointer<QExifImageHeaderPrivate> d;
};
