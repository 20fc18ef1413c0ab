#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

/**
 * The desktop's shared thumbnail cache, as the freedesktop Thumbnail
 * Managing Standard lays it out: "$XDG_CACHE_HOME/thumbnails" (else
 * "~/.cache/thumbnails") with the classes "normal" (128 pixels) and "large"
 * (256 pixels). A thumbnail is the PNG "<class>/<MD5 of the file's URI>.png",
 * upright, its longer side the class's side (or the picture's own when that
 * is smaller), carrying the text keys "Thumb::URI", "Thumb::MTime" (whole
 * seconds), "Thumb::Size", "Thumb::Mimetype" and the picture's own size in
 * "Thumb::Image::Width" and "Thumb::Image::Height".
 *
 * A file no thumbnail can be made of gets a failure entry, an empty PNG
 * with the same keys, in "fail/tarnwick-<version>/", so that later requests
 * don't try again until the file changes.
 *
 * File managers write and read the same files: what the node stores they
 * show, and what they stored the node serves. An entry whose URI, time or
 * size doesn't match the file is not used. Files are written 0600 through a
 * temporary file in the same folder that is renamed into place; folders the
 * cache makes are 0700.
 */
class ThumbnailCache
{
public:
    /** The class for pictures of up to `size` pixels: "normal", "large", or empty above 256. */
    static QString sizeClass(int size);
    /** The side of a class: 128 or 256; 0 for anything else. */
    static int classSide(const QString &sizeClass);

    /** The cache folder. */
    static QString root();
    /** The canonical URI of a file: "file://" and the percent-encoded absolute path. */
    static QByteArray uriOf(const QString &absolutePath);
    /** Where the thumbnail of `absolutePath` in `sizeClass` lives. */
    static QString thumbnailPath(const QString &absolutePath, const QString &sizeClass);
    /** Where the failure entry of `absolutePath` lives. */
    static QString failurePath(const QString &absolutePath);
    /** `absolutePath` lies inside the cache folder: such files get no thumbnails. */
    static bool isInCache(const QString &absolutePath);

    /**
     * The thumbnail of the file at `absolutePath` in `sizeClass`, or a null
     * picture when there is none or it doesn't describe the file as it is
     * now. `pictureSize` receives the upright size of the file's picture,
     * invalid when the thumbnail doesn't say.
     */
    static QImage load(const QString &absolutePath, const QString &sizeClass, QSize *pictureSize = nullptr);

    /**
     * Stores `thumbnail` of the file at `absolutePath` in `sizeClass`,
     * replacing an older one. False when it can't be written; that is logged
     * at debug level and is nobody's error.
     */
    static bool store(const QString &absolutePath, const QString &sizeClass, const QImage &thumbnail,
                      const QString &mimeType, const QSize &pictureSize);

    /** A failure entry describes the file as it is now: making a thumbnail failed before. */
    static bool hasFailed(const QString &absolutePath);
    /** Records that no thumbnail could be made of the file; false when it can't be written. */
    static bool storeFailure(const QString &absolutePath);
};
