#include "imageloader.h"

#include "exifstructures.h"

#include <QAtomicInteger>
#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QImageReader>
#include <QTransform>

namespace {

QAtomicInteger<qint64> s_maxPixels(ImageLoader::DefaultMaxPixels);

// The decoders only see the requested size; a zero side would make the
// reader give up instead of producing a thin picture.
QSize atLeastOne(int width, int height)
{
    return QSize(qMax(1, width), qMax(1, height));
}

} // namespace

qint64 ImageLoader::maxPixels()
{
    return s_maxPixels.loadRelaxed();
}

void ImageLoader::setMaxPixels(qint64 pixels)
{
    s_maxPixels.storeRelaxed(pixels);
}

bool ImageLoader::withinLimit(const QSize &size)
{
    return size.isValid() && !size.isEmpty() && qint64(size.width()) * size.height() <= maxPixels();
}

QSize ImageLoader::imageSize(const QString &path)
{
    QImageReader reader(path);
    return reader.size();
}

int ImageLoader::orientation(const QString &path)
{
    const QExifImageHeader header(path);
    return int(header.value(QExifImageHeader::Orientation).toLong());
}

QImage ImageLoader::applyOrientation(const QImage &image, int orientation)
{
    // Qt applies the operations of a QTransform to the points in the
    // reverse order of the calls: "scale(-1, 1).rotate(90)" turns first and
    // mirrors after, which is the transpose that orientation 5 asks for;
    // 7 is the transverse.
    QTransform transform;
    switch (orientation) {
    case 2:
        transform.scale(-1, 1);
        break;
    case 3:
        transform.rotate(180);
        break;
    case 4:
        transform.scale(1, -1);
        break;
    case 5:
        transform.scale(-1, 1).rotate(90);
        break;
    case 6:
        transform.rotate(90);
        break;
    case 7:
        transform.scale(1, -1).rotate(90);
        break;
    case 8:
        transform.rotate(270);
        break;
    default:
        return image;
    }
    return image.transformed(transform);
}

QImage ImageLoader::readBounded(QImageReader &reader, const QString &what, const QSize &scaledTo)
{
    // Orientation is applied from our own EXIF reading; the reader must not
    // turn the picture a second time.
    reader.setAutoTransform(false);
    const QSize full = reader.size();
    if (!withinLimit(full)) {
        if (full.isValid())
            qWarning().noquote() << "Image too large to decode:" << what << full.width() << "x" << full.height();
        return QImage();
    }
    if (scaledTo.isValid())
        reader.setScaledSize(scaledTo);
    return reader.read();
}

QImage ImageLoader::loadResizedImg(const QString &path, int size)
{
    QImageReader reader(path);
    const QSize full = reader.size();
    QImage image;
    if (full.isValid() && size > 0) {
        const int w = full.width();
        const int h = full.height();
        QSize target(size, size);
        if (w < h)
            target = atLeastOne(int(float(size) * float(w) / float(h)), size);
        else if (h < w)
            target = atLeastOne(size, int(float(size) * float(h) / float(w)));
        image = readBounded(reader, path, target);
    }
    if (image.isNull()) {
        qWarning().noquote() << "Cannot load image" << path;
        return image;
    }
    return applyOrientation(image, orientation(path));
}

QImage ImageLoader::loadImage(const QString &path)
{
    QImageReader reader(path);
    return readBounded(reader, path, QSize());
}

QImage ImageLoader::decodeToFit(const QByteArray &data, const QSize &bounds)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize full = reader.size();
    if (!full.isValid())
        return QImage();
    const QSize fitted = full.scaled(bounds, Qt::KeepAspectRatio);
    const QImage image = readBounded(reader, QStringLiteral("embedded picture"),
                                     atLeastOne(fitted.width(), fitted.height()));
    if (image.isNull() || image.size() == fitted)
        return image;
    return image.scaled(bounds, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}
