#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

class QFile;

class QImageReader;

/**
 * Decoding of pictures for previews: at the reduced size directly where the
 * format allows it, turned upright by the EXIF orientation, and bounded in
 * memory so that a huge or lying picture takes the failure path instead of
 * exhausting memory.
 *
 * Before anything is decoded, the cost of the decode is worked out from the
 * picture's declared size and header (what the decoder holds while it works
 * plus the pictures it hands back); a picture whose cost exceeds the decode
 * budget, or with more pixels than the pixel limit, is refused with the
 * warning "Image too large to decode:", its path and declared size. A
 * picture whose size can't be read is refused as well.
 */
class ImageLoader
{
public:
    /**
     * Pictures with more pixels than this are not decoded (100 megapixels),
     * whatever the memory: decoding them would hold a worker for long.
     */
    static constexpr qint64 DefaultMaxPixels = 100LL * 1000 * 1000;
    /** Bytes one decode may cost (40 MiB): a request stays well within 64 MiB. */
    static constexpr qint64 DefaultDecodeBudget = 40LL * 1024 * 1024;

    static qint64 maxPixels();
    /** Changes the pixel limit for the whole process (tests use a small one). */
    static void setMaxPixels(qint64 pixels);

    static qint64 decodeBudget();
    /** Changes the budget for the whole process (tests use a small one). */
    static void setDecodeBudget(qint64 bytes);

    /** The picture's size read from its header, without decoding; invalid when unknown. */
    static QSize imageSize(const QString &path);
    /** The picture's size as shown, its EXIF orientation applied; invalid when unknown. */
    static QSize uprightSize(const QString &path);
    /** The size loadResizedImg gives a picture of `picture` pixels for `size`: the longer side becomes `size`. */
    static QSize fittedSize(const QSize &picture, int size);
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

    /**
     * The picture at `path`, upright, scaled so that its shorter side is
     * `width` and cut to `width` x `height` from the middle. Only the window
     * of the source that survives the cut is decoded and scaled, so the cost
     * is bounded by the output whatever the picture's proportions. Null on
     * failure, with the warning "Cannot load image" and the path.
     */
    static QImage loadCentreCrop(const QString &path, int width, int height);

    /** The picture at `path` fitted into `bounds` keeping the aspect ratio; null on failure. */
    static QImage loadToFit(const QString &path, const QSize &bounds);
    /** Encoded picture bytes fitted into `bounds` keeping the aspect ratio; null on failure. */
    static QImage decodeToFit(const QByteArray &data, const QSize &bounds);

    /**
     * Bytes that decoding the reader's picture would take: the decoder's own
     * buffers, the decoded region and the scaled result. `clip` (source
     * pixels) and `scaled` may be empty. -1 when the size is unknown.
     */
    static qint64 decodeCost(QImageReader &reader, const QRect &clip, const QSize &scaled);

private:
    /** Points @p reader at @p path opened into @p file with RegularFile; false (no device) when it can't be. */
    static bool openReader(const QString &path, QFile *file, QImageReader *reader);
    static QImage fitted(QImageReader &reader, const QString &what, const QSize &bounds);
    static QImage readWithinBudget(QImageReader &reader, const QString &what, const QRect &clip, const QSize &scaled,
                                   qint64 cost);
};
