#include "previewmaker.h"

#include "audioart.h"
#include "imageloader.h"
#include "mimeicons.h"
#include "videoframes.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QTextStream>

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
    const QImage image = VideoFrames::loadVideoArt(item.localPath, item.mimeType, width, height, second, temporary,
                                                   overwrite, &outcome);
    if (toolFailed)
        *toolFailed = outcome == VideoFrames::ToolFailed;
    return image;
}

PreviewResult PreviewMaker::resized(const PreviewItem &item, const QImage &image, bool toolFailed,
                                    const QString &format)
{
    PreviewResult result;
    result.videoToolFailed = toolFailed;
    if (image.isNull()) {
        qDebug().noquote() << "Empty resized" << item.fileName();
        result.coverFailed = true;
        return result;
    }
    result.bytes = encode(image, format.toUpper().toLatin1().constData());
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
    if (item.isVideo && item.hasIcon())
        image = loadVideoArt(item, size, size, 5, false, false, &toolFailed);
    else if (item.isAudio)
        image = loadAudioArt(item, size, size);
    else if (item.hasIcon())
        image = loadResizedImg(item, size);
    else
        // Items that are no picture themselves (a folder with folder.jpg, a
        // document or a video with a cover beside it) show their cover.
        image = loadResizedImg(item.coverFileName, size);
    return resized(item, image, toolFailed, format);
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
    if (item.isAudio) {
        image = loadAudioArt(item, width, height);
    } else if (item.isVideo && item.generateVideoCovers) {
        image = loadVideoArt(item, width, height, 5, false, false, &result.videoToolFailed);
    } else {
        if (!QFile::exists(path)) {
            qWarning().noquote() << "Image not found" << path;
            return result;
        }
        const QSize size = ImageLoader::imageSize(path);
        const int w = size.width();
        const int h = size.height();
        if (size.isValid() && (w < width || h < height)) {
            // Smaller than the frame: enlarge so that the shorter side fills
            // the width, keeping the proportions, as for large pictures.
            const QImage whole = ImageLoader::applyOrientation(ImageLoader::loadImage(path),
                                                               ImageLoader::orientation(path));
            if (!whole.isNull()) {
                const int ww = whole.width();
                const int wh = whole.height();
                const QSize target = ww < wh ? QSize(width, int(qint64(width) * wh / ww))
                                             : QSize(int(qint64(width) * ww / wh), width);
                image = whole.scaled(target, Qt::IgnoreAspectRatio, Qt::FastTransformation);
            }
        } else if (size.isValid()) {
            const float r = w < h ? float(h) / float(w) : float(w) / float(h);
            image = loadResizedImg(path, int(float(width) * r));
        }
    }

    if (image.isNull()) {
        qCritical().noquote() << "Failed to resize" << path << width << height;
        result.coverFailed = true;
        return result;
    }

    const QImage cropped = image.copy((image.width() - width) / 2, (image.height() - height) / 2, width, height);
    if (cropped.isNull()) {
        qCritical().noquote() << "Failed to crop" << path;
        return result;
    }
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
    if (height < 129) {
        image = getMimeImage(item, height);
    } else {
        const QImage icon(MimeIcons::iconPath(item.mimeType, QStringLiteral("128")));
        if (icon.isNull()) {
            qWarning().noquote() << "Can not load mime image" << item.mimeIconName();
            return result;
        }
        image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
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
    QFile file(item.localPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return result;
    QTextStream in(&file);
    in.setCodec("UTF-8");
    QString css = QStringLiteral(":root {\n");
    QString line;
    while (in.readLineInto(&line)) {
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        css += QStringLiteral("\t%1: %2;\n").arg(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    css += QLatin1Char('}');
    result.bytes = css.toUtf8();
    if (result.bytes.isEmpty()) {
        qWarning().noquote() << "Can not save decoded css to cache" << item.fileName();
        return result;
    }
    result.contentType = QStringLiteral("text/css");
    return result;
}

PreviewResult PreviewMaker::makeText(const QString &text)
{
    PreviewResult result;
    result.bytes = text.toUtf8();
    result.contentType = QStringLiteral("text/plain; charset=UTF-8");
    return result;
}

PreviewResult PreviewMaker::makeReadme(const QString &readMePath, const QString &fallback)
{
    QFile file(readMePath);
    if (!file.open(QIODevice::ReadOnly))
        return makeText(fallback);
    PreviewResult result;
    result.bytes = file.readAll();
    result.contentType = QStringLiteral("text/plain; charset=UTF-8");
    return result;
}
