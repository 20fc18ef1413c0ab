#pragma once

#include "previewitem.h"

#include <QImage>
#include <QString>

/**
 * The generated content of an item: icons, thumbnails, cropped covers and
 * posters, type-icon placeholders and the theme style sheet.
 *
 * Each operation takes the item as plain values and returns the encoded
 * bytes with their content type; the caller stores them in its in-memory
 * backend and finishes (content type, ETag, backend switch). A failed
 * operation returns an empty result and logs why; `coverFailed` then asks the
 * caller to set the custom attribute "cover" to false.
 */
class PreviewMaker
{
public:
    /** Most bytes a text answer reads from its file, and most bytes it produces (1 MiB). */
    static constexpr int MaxTextBytes = 1024 * 1024;
    /** Lines longer than this are not taken into a style sheet. */
    static constexpr int MaxLineBytes = 4096;

    /**
     * Icon or thumbnail whose longer side is `size`, encoded in `format`
     * ("png" or "jpg"); content type "image/<format>". Videos give a frame at
     * second 5, audio its embedded cover, other items their own picture or,
     * when the item has none, its cover file. For an item with
     * `useThumbnailCache` and sizes up to 256, the picture comes from the
     * desktop's thumbnail cache when it holds a valid thumbnail of the
     * picture's file, and the thumbnail made otherwise is stored there.
     */
    static PreviewResult doResizeImg(const PreviewItem &item, int size, const QString &format);

    /** A frame of a video at `second`, fitted to `size`, as doResizeImg. */
    static PreviewResult doResizeVideo(const PreviewItem &item, int size, const QString &format, int second,
                                       bool temporary, bool overwrite);

    /** makeImage(p, 1200, 1200) with p the item itself when it has an icon, else its cover file. */
    static PreviewResult makeCoverImage(const PreviewItem &item);
    /** makeImage(p, 1200, 628), p as for makeCoverImage. */
    static PreviewResult makePosterImage(const PreviewItem &item);

    /**
     * A JPEG of exactly width x height cut from the middle of the picture,
     * which is first scaled so that its shorter side is `width`. Only the
     * part of the picture that survives the cut is decoded and scaled.
     */
    static PreviewResult makeImage(const PreviewItem &item, const QString &path, int width, int height);

    /**
     * The type icon as PNG: the icon itself for heights up to 128, else the
     * 128-pixel icon centred on a transparent width x height picture.
     */
    static PreviewResult makeMimeImage(const PreviewItem &item, int width = 240, int height = 240);

    /**
     * The style sheet of a theme colour file: every "name = value" line
     * becomes "\tname: value;" inside ":root { ... }"; content type "text/css".
     * Reads at most MaxTextBytes, skips lines longer than MaxLineBytes and a
     * line cut by the read limit, and stops before the output would exceed
     * MaxTextBytes.
     */
    static PreviewResult makeCss(const PreviewItem &item);

    /** The type icon of the item in the bucket of `size`. */
    static QImage getMimeImage(const PreviewItem &item, int size);

    /** The picture of the item (or of `path`) fitted to `size`; see ImageLoader. */
    static QImage loadResizedImg(const QString &path, int size);
    static QImage loadResizedImg(const PreviewItem &item, int size);
    /** The embedded cover of an audio item fitted to (width, height). */
    static QImage loadAudioArt(const PreviewItem &item, int width, int height);
    /**
     * A frame of a video item fitted to (width, height); `toolFailed` is set
     * when ffmpeg could not be run at all.
     */
    static QImage loadVideoArt(const PreviewItem &item, int width, int height, int second, bool temporary,
                               bool overwrite, bool *toolFailed = nullptr);

    /** `image` encoded in `format` with quality 90; empty on failure. */
    static QByteArray encode(const QImage &image, const char *format);

private:
    static QImage iconPicture(const PreviewItem &item, const QString &path, int size);
    static PreviewResult resized(const PreviewItem &item, const QImage &image, bool toolFailed, const QString &format);
};
