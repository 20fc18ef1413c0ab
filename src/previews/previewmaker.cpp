/*
 * Builds each kind of generated content for an item and returns it as encoded bytes with a content
 * type in a PreviewResult. Icon and thumbnail requests pick a source by item kind: a video frame,
 * an audio cover, the item's own picture or its cover file. Pictures may go through the desktop
 * thumbnail cache in iconPicture, and every icon ends in resized, which encodes it. Covers and
 * posters go through makeImage, which cuts an exact frame and encodes JPEG; type-icon placeholders
 * are PNG, and makeCss turns a colour file into a style sheet with bounded reads. A failure leaves
 * bytes and content type empty; coverFailed is set only where the picture itself could not be
 * made.
 */
#include "previewmaker.h"

#include "audioart.h"
#include "imageloader.h"
#include "mimeicons.h"
#include "regularfile.h"
#include "thumbnailcache.h"
#include "videoframes.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QPainter>

#include <cstring>

// A null image, a buffer that will not open or a failed save all give an empty array, which every
// caller here treats as failure. Quality 90 only changes the output of lossy formats such as JPEG.
QByteArray PreviewMaker::encode(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format, 90))
        return QByteArray();
    return bytes;
}

QImage PreviewMaker::getMimeImage(const PreviewItem &item, int size)
{
    return MimeIcons::getMimeImage(item.mimeType, size);
}

QImage PreviewMaker::loadResizedImg(const QString &path, int size)
{
    return ImageLoader::loadResizedImg(path, size);
}

QImage PreviewMaker::loadResizedImg(const PreviewItem &item, int size)
{
    return ImageLoader::loadResizedImg(item.localPath, size);
}

QImage PreviewMaker::loadAudioArt(const PreviewItem &item, int width, int height)
{
    return AudioArt::loadAudioArt(item.localPath, width, height);
}

QImage PreviewMaker::loadVideoArt(const PreviewItem &item, int width, int height, int second, bool temporary,
                                  bool overwrite, bool *toolFailed)
{
    VideoFrames::Outcome outcome = VideoFrames::FrameLoaded;
    QImage image = VideoFrames::loadVideoArt(item.localPath, item.mimeType, width, height, second, temporary, overwrite,
                                             &outcome);
    // toolFailed is true only for the ToolFailed outcome; any other outcome leaves it false, even
    // when the frame is empty.
    if (toolFailed)
        *toolFailed = outcome == VideoFrames::ToolFailed;
    return image;
}

PreviewResult PreviewMaker::resized(const PreviewItem &item, const QImage &image, bool toolFailed,
                                    const QString &format)
{
    PreviewResult result;
    // The tool flag is copied before the null check, so the caller learns about a tool that would
    // not run even when no image came back.
    result.videoToolFailed = toolFailed;
    if (image.isNull()) {
        qDebug().noquote() << "Empty resized" << item.fileName();
        result.coverFailed = true;
        return result;
    }
    // The writer gets the format upper-cased, while the content type below keeps the caller's
    // spelling: "jpg" is saved as "JPG" and answered as "image/jpg".
    result.bytes = encode(image, format.toUpper().toLatin1().constData());
    // An encoding failure returns without coverFailed, because the picture itself was made and
    // only saving it failed.
    if (result.bytes.isEmpty()) {
        qWarning().noquote() << "Can not save resized image to cache" << item.fileName();
        return result;
    }
    result.contentType = QStringLiteral("image/%1").arg(format);
    return result;
}

PreviewResult PreviewMaker::doResizeImg(const PreviewItem &item, int size, const QString &format)
{
    QImage image;
    bool toolFailed = false;
    // The order decides the source. A video uses a frame at second 5 only when it has an icon, an
    // audio item always uses its embedded art, and any other item with an icon uses its own file.
    // Everything else, a video without an icon included, falls to the cover file.
    if (item.isVideo && item.hasIcon())
        image = loadVideoArt(item, size, size, 5, false, false, &toolFailed);
    else if (item.isAudio)
        image = loadAudioArt(item, size, size);
    else if (item.hasIcon())
        image = iconPicture(item, item.localPath, size);
    else
        // Items that are no picture themselves (a folder with folder.jpg, a
        // document or a video with a cover beside it) show their cover.
        image = iconPicture(item, item.coverFileName, size);
    return resized(item, image, toolFailed, format);
}

QImage PreviewMaker::iconPicture(const PreviewItem &item, const QString &path, int size)
{
    // The class is empty for sizes outside 1 to 256, and that sends the request straight to
    // loadResizedImg below.
    const QString sizeClass = ThumbnailCache::sizeClass(size);
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // Files already inside the cache folder are read directly, so no thumbnail is ever made of a
    // thumbnail.
    if (!item.useThumbnailCache || sizeClass.isEmpty() || ThumbnailCache::isInCache(absolute))
        return loadResizedImg(path, size);

    QSize picture;
    // On a hit, picture receives the original dimensions recorded in the entry, or stays invalid
    // when none were recorded.
    QImage thumbnail = ThumbnailCache::load(absolute, sizeClass, &picture);
    if (thumbnail.isNull()) {
        // A file no thumbnail could be made of is not decoded again until it changes.
        if (ThumbnailCache::hasFailed(absolute)) {
            qWarning().noquote() << "Cannot load image" << path;
            return QImage();
        }
        // Made at the class's side (a smaller picture is not enlarged) and
        // kept for the next request and for the desktop's file manager.
        picture = ImageLoader::uprightSize(path);
        // Example: a 4000x3000 photo asked at 200 is class large, so it is loaded at min(256,
        // 4000) = 256 on its longer side. A 100x80 picture is loaded at 100 and never enlarged.
        if (picture.isValid())
            thumbnail = loadResizedImg(
                path, qMin(ThumbnailCache::classSide(sizeClass), qMax(picture.width(), picture.height())));
        else
            loadResizedImg(path, size); // fails, and says so
        // Recording the failure is what hasFailed checks on later requests.
        if (thumbnail.isNull()) {
            ThumbnailCache::storeFailure(absolute);
            return thumbnail;
        }
        // A mime type is recorded only when the thumbnail is of the item's own file; for a cover
        // file it is left out.
        ThumbnailCache::store(absolute, sizeClass, thumbnail, path == item.localPath ? item.mimeType : QString(),
                              picture);
    }
    // Entries without recorded dimensions fall back to the thumbnail's own size.
    if (!picture.isValid())
        picture = thumbnail.size();
    // The target is fitted from the original dimensions, so the aspect used is the picture's own.
    const QSize target = ImageLoader::fittedSize(picture, size);
    // When the request equals what the cache holds, for example the class side itself, the cached
    // image is returned without rescaling.
    if (thumbnail.size() == target)
        return thumbnail;
    // IgnoreAspectRatio is harmless here because target already carries the aspect.
    return thumbnail.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

PreviewResult PreviewMaker::doResizeVideo(const PreviewItem &item, int size, const QString &format, int second,
                                          bool temporary, bool overwrite)
{
    bool toolFailed = false;
    const QImage image = loadVideoArt(item, size, size, second, temporary, overwrite, &toolFailed);
    return resized(item, image, toolFailed, format);
}

PreviewResult PreviewMaker::makeCoverImage(const PreviewItem &item)
{
    return makeImage(item, item.hasIcon() ? item.localPath : item.coverFileName, 1200, 1200);
}

PreviewResult PreviewMaker::makePosterImage(const PreviewItem &item)
{
    return makeImage(item, item.hasIcon() ? item.localPath : item.coverFileName, 1200, 628);
}

PreviewResult PreviewMaker::makeImage(const PreviewItem &item, const QString &path, int width, int height)
{
    PreviewResult result;
    QImage image;
    // Audio art is used for every audio item, and video frames only when generateVideoCovers is
    // set. Any other item, a video included, is cut from path.
    if (item.isAudio) {
        image = loadAudioArt(item, width, height);
    } else if (item.isVideo && item.generateVideoCovers) {
        // The tool flag goes straight into the result here.
        image = loadVideoArt(item, width, height, 5, false, false, &result.videoToolFailed);
    } else {
        // A missing file returns without coverFailed.
        if (!QFile::exists(path)) {
            qWarning().noquote() << "Image not found" << path;
            return result;
        }
        // Only the window that survives the cut is decoded and scaled: a thin
        // strip enlarged whole first would ask for gigabytes.
        image = ImageLoader::loadCentreCrop(path, width, height);
    }

    if (image.isNull()) {
        qCritical().noquote() << "Failed to resize" << path << width << height;
        result.coverFailed = true;
        return result;
    }

    // Audio covers and video frames come fitted into the frame; the cut fills the rest with black.
    const QImage cropped = image.size() == QSize(width, height)
                             ? image
                             : image.copy((image.width() - width) / 2, (image.height() - height) / 2, width, height);
    // A window lying partly outside the image still succeeds. For example, a 1200x900 audio cover
    // in a 1200x1200 frame is copied from (0, -150). Only a failed copy ends here.
    if (cropped.isNull()) {
        qCritical().noquote() << "Failed to crop" << path;
        return result;
    }
    // Covers and posters are always JPEG, whatever the source format.
    result.bytes = encode(cropped, "jpeg");
    if (result.bytes.isEmpty()) {
        qWarning().noquote() << "Can not save cropped image to cache" << path;
        return result;
    }
    result.contentType = QStringLiteral("image/jpeg");
    return result;
}

PreviewResult PreviewMaker::makeMimeImage(const PreviewItem &item, int width, int height)
{
    PreviewResult result;
    QImage image;
    // Heights up to 128 take the icon at that height, and width is not used. Larger heights centre
    // the 128 icon: at 240x240 a 128x128 icon sits at (56, 56).
    if (height < 129) {
        image = getMimeImage(item, height);
    } else {
        const QImage icon(MimeIcons::iconPath(item.mimeType, QStringLiteral("128")));
        if (icon.isNull()) {
            qWarning().noquote() << "Can not load mime image" << item.mimeIconName();
            return result;
        }
        // A premultiplied ARGB picture filled with transparent keeps the margin around the icon
        // clear in the PNG.
        image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // The painter ends at the close of this block, before encode reads the image.
        QPainter painter(&image);
        painter.drawImage((width - icon.width()) / 2, (height - icon.height()) / 2, icon);
    }
    result.bytes = encode(image, "png");
    if (result.bytes.isEmpty()) {
        qWarning().noquote() << "Can not save scaled preview image to cache" << item.fileName();
        return result;
    }
    result.contentType = QStringLiteral("image/png");
    return result;
}

PreviewResult PreviewMaker::makeCss(const PreviewItem &item)
{
    PreviewResult result;
    QFile file;
    // A file that is not regular or will not open gives an empty result with no content type.
    if (!RegularFile::open(item.localPath, &file))
        return result;
    // A theme colour file is a few hundred bytes. Any item can be asked for
    // its style sheet, so the read, each line and the output are bounded:
    // a huge file without newlines or a long log of assignments must not
    // cost more than this.
    const QByteArray text = file.read(MaxTextBytes);
    // atEnd after the bounded read tells whether the whole file fit; only then may a final line
    // without a newline be used.
    const bool wholeFile = file.atEnd();
    QByteArray css(":root {\n");
    for (int at = 0; at < text.size();) {
        int end = text.indexOf('\n', at);
        if (end < 0) {
            // The last line was cut by the read limit: it is not taken.
            if (!wholeFile)
                break;
            end = text.size();
        }
        const int length = end - at;
        const char *line = text.constData() + at;
        // memchr is bounded to the line, so an '=' on a later line is never found. Over-long lines
        // are not searched at all and are skipped.
        const char *sign = length <= MaxLineBytes ? static_cast<const char *>(std::memchr(line, '=', size_t(length)))
                                                  : nullptr;
        if (sign) {
            // The first '=' splits name from value, so a value may itself contain '='. For
            // example, "accent = #fff" becomes "\taccent: #fff;".
            const int eq = int(sign - text.constData());
            const QByteArray declaration = QStringLiteral("\t%1: %2;\n")
                                               .arg(
                                                   QString::fromUtf8(text.constData() + at, eq - at).trimmed(),
                                                   QString::fromUtf8(text.constData() + eq + 1, end - eq - 1).trimmed())
                                               .toUtf8();
            // The +1 keeps room for the closing brace, so the finished sheet stays within
            // MaxTextBytes.
            if (css.size() + declaration.size() + 1 > MaxTextBytes)
                break;
            css += declaration;
        }
        // Lines without '=' and over-long lines advance here too.
        at = end + 1;
    }
    css += '}';
    result.bytes = css;
    result.contentType = QStringLiteral("text/css");
    return result;
}
