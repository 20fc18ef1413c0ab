#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

class QImageReader;

/**
 * Decoding of pictures for previews: at the reduced size directly where the
 * format allows it, turned upright by the EXIF orientation, and bounded in
 * size so that a huge or lying picture takes the failure path instead of
 * exhausting memory.
 */
class ImageLoader
{
public:
    /** Pictures with more pixels than this are not decoded (100 megapixels). */
    static constexpr qint64 DefaultMaxPixels = 100LL * 1000 * 1000;

    static qint64 maxPixels();
    /** Changes the limit for the whole process (tests use a small one). */
    static void setMaxPixels(qint64 pixels);

    /** The picture's size read from its header, without decoding; invalid when unknown. */
    static QSize imageSize(const QString &path);
    /** The EXIF orientation (tag 274) of a JPEG file; 0 when missing or unreadable. */
    static int orientation(const QString &path);
    /** `image` turned upright for an EXIF orientation; values other than 2 to 8 leave it as is. */
    static QImage applyOrientation(const QImage &image, int orientation);

    /**
     * The picture at `path` decoded so that its longer side is `size`,
     * turned upright by its orientation (loadResizedImg). Null on failure,
     * with the warning "Cannot load image" and the path.
     */
    static QImage loadResizedImg(const QString &path, int size);

    /** The whole picture at `path`, within the size limit; null on failure. */
    static QImage loadImage(const QString &path);

    /**
     * Encoded picture bytes decoded to fit into `bounds` keeping the aspect
     * ratio, within the size limit; null on failure.
     */
    static QImage decodeToFit(const QByteArray &data, const QSize &bounds);

private:
    static bool withinLimit(const QSize &size);
    static QImage readBounded(QImageReader &reader, const QString &what, const QSize &scaledTo);
};
