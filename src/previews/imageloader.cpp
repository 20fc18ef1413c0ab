#include "imageloader.h"

#include "exifstructures.h"
#include "jpegheader.h"
#include "regularfile.h"

#include <QAtomicInteger>
#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QImageReader>
#include <QTransform>

#include <cmath>

namespace {

QAtomicInteger<qint64> s_maxPixels(ImageLoader::DefaultMaxPixels);
QAtomicInteger<qint64> s_decodeBudget(ImageLoader::DefaultDecodeBudget);

// Every picture the decoders hand back here is 32 bits per pixel, or less.
constexpr qint64 kBytesPerPixel = 4;
// Deflate expands at most about a thousandfold.
constexpr qint64 kMaxInflation = 1032;
// What a parsed SVG document holds per byte of its text, generously.
constexpr qint64 kSvgBytesPerSourceByte = 16;

// The decoders only see the requested size; a zero side would make the
// reader give up instead of producing a thin picture.
QSize atLeastOne(int width, int height)
{
    return QSize(qMax(1, width), qMax(1, height));
}

qint64 area(const QSize &size)
{
    return qint64(qMax(0, size.width())) * qMax(0, size.height());
}

/** Reads @p size bytes at the start of @p device and puts the position back. */
QByteArray peekStart(QIODevice *device, int size)
{
    if (!device || device->isSequential())
        return QByteArray();
    const qint64 position = device->pos();
    QByteArray bytes;
    if (device->seek(0))
        bytes = device->read(size);
    device->seek(position);
    return bytes;
}

struct PngLayout
{
    bool known = false;
    bool interlaced = false;
    bool sixteenBit = false;
};

PngLayout pngLayout(QIODevice *device)
{
    // Signature (8), IHDR length and type (8), width, height, depth, colour
    // type, compression, filter, interlace.
    const QByteArray head = peekStart(device, 29);
    PngLayout layout;
    if (head.size() < 29 || !head.startsWith("\x89PNG\r\n\x1a\n") || head.mid(12, 4) != "IHDR")
        return layout;
    layout.known = true;
    layout.sixteenBit = uchar(head.at(24)) == 16;
    layout.interlaced = uchar(head.at(28)) != 0;
    return layout;
}

/**
 * The power of two Qt's JPEG reader divides a clipped region by while
 * decoding: the largest of 1, 2, 4, 8 not above the reduction, lowered
 * until the region lies on its grid.
 */
int jpegClipDenominator(const QRect &clip, const QSize &scaled)
{
    const int ratio = qMin(clip.width() / qMax(1, scaled.width()), clip.height() / qMax(1, scaled.height()));
    int d = ratio < 2 ? 1 : ratio < 4 ? 2 : ratio < 8 ? 4 : 8;
    while (d > 1 && (clip.x() % d || clip.y() % d || clip.width() % d || clip.height() % d))
        d /= 2;
    return d;
}

/** The size Qt's JPEG reader decodes to before it scales to @p scaled itself. */
QSize jpegDecodedSize(const QSize &full, const QRect &clip, const QSize &scaled)
{
    const QSize region = clip.isEmpty() ? full : clip.size();
    if (scaled.isEmpty())
        return region;
    if (clip.isEmpty()) {
        // Without a clip the reader decodes at M/8 of the full size.
        const double f = qMin(double(full.width()) / scaled.width(), double(full.height()) / scaled.height());
        const int m = qBound(1, int(std::ceil(8.0 / f)), 8);
        return QSize(int((qint64(full.width()) * m + 7) / 8), int((qint64(full.height()) * m + 7) / 8));
    }
    const int d = jpegClipDenominator(clip, scaled);
    return QSize((region.width() + d - 1) / d, (region.height() + d - 1) / d);
}

/**
 * The window of a @p stored picture that survives a centred cut to @p frame
 * after scaling by @p scale. For JPEG it is widened to the grid that lets
 * the reader decode it at a reduced size.
 */
QRect centreWindow(const QByteArray &format, const QSize &stored, const QSize &frame, double scale)
{
    const int w = qBound(1, int(std::lround(frame.width() / scale)), stored.width());
    const int h = qBound(1, int(std::lround(frame.height() / scale)), stored.height());
    const int x = (stored.width() - w) / 2;
    const int y = (stored.height() - h) / 2;
    const QRect exact(x, y, w, h);
    if (format != "jpeg")
        return exact;
    const int ratio = qMin(w / frame.width(), h / frame.height());
    for (int d = ratio < 2 ? 1 : ratio < 4 ? 2 : ratio < 8 ? 4 : 8; d > 1; d /= 2) {
        const int x0 = x / d * d;
        const int y0 = y / d * d;
        const int x1 = qMin((x + w + d - 1) / d * d, stored.width() / d * d);
        const int y1 = qMin((y + h + d - 1) / d * d, stored.height() / d * d);
        if (x1 - x0 >= d * frame.width() && y1 - y0 >= d * frame.height())
            return QRect(x0, y0, x1 - x0, y1 - y0);
    }
    return exact;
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

bool ImageLoader::openReader(const QString &path, QFile *file, QImageReader *reader)
{
    // The picture is read from the file that was found regular as it was
    // opened: a FIFO named like a picture would never answer.
    if (!RegularFile::open(path, file))
        return false;
    // The format comes from the content, under its canonical name ("jpeg").
    reader->setDevice(file);
    return true;
}

qint64 ImageLoader::decodeBudget()
{
    return s_decodeBudget.loadRelaxed();
}

void ImageLoader::setDecodeBudget(qint64 bytes)
{
    s_decodeBudget.storeRelaxed(bytes);
}

QSize ImageLoader::imageSize(const QString &path)
{
    QFile file;
    QImageReader reader;
    openReader(path, &file, &reader);
    return reader.size();
}

QSize ImageLoader::uprightSize(const QString &path)
{
    const QSize stored = imageSize(path);
    const int turn = orientation(path);
    return turn >= 5 && turn <= 8 ? stored.transposed() : stored;
}

QSize ImageLoader::fittedSize(const QSize &picture, int size)
{
    const int w = picture.width();
    const int h = picture.height();
    if (w < h)
        return atLeastOne(int(float(size) * float(w) / float(h)), size);
    if (h < w)
        return atLeastOne(size, int(float(size) * float(h) / float(w)));
    return QSize(size, size);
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

qint64 ImageLoader::decodeCost(QImageReader &reader, const QRect &clip, const QSize &scaled)
{
    const QSize full = reader.size();
    if (!full.isValid() || full.isEmpty())
        return -1;
    const QByteArray format = reader.format();
    QIODevice *device = reader.device();
    const QRect region = clip.isEmpty() ? QRect() : clip.intersected(QRect(QPoint(0, 0), full));
    const qint64 clipped = area(region.size()) * kBytesPerPixel;
    const qint64 result = area(scaled) * kBytesPerPixel;

    if (format == "jpeg") {
        const JpegHeader header = JpegHeader::read(device);
        // A header the walk can't follow: assume the costliest layout, the
        // coefficients of three full-size components.
        const qint64 coefficients = header.isValid() ? header.coefficientBytes() : area(full) * 3 * 2;
        const QSize decoded = jpegDecodedSize(full, region, scaled);
        return coefficients + area(decoded) * kBytesPerPixel + (decoded == scaled ? 0 : result);
    }
    if (format == "png") {
        const PngLayout png = pngLayout(device);
        // Qt scales a plain PNG row by row while it decodes; everything else
        // is decoded whole first, 16-bit channels at 8 bytes per pixel.
        const qint64 fullBytes = png.sixteenBit ? 8 : kBytesPerPixel;
        if (png.known && !png.interlaced && !scaled.isEmpty() && region.isEmpty())
            return result + full.width() * fullBytes * 2;
        return area(full) * fullBytes + clipped + result;
    }
    if (format == "svg" || format == "svgz") {
        // Drawn straight at the asked size; the document is read whole, and
        // inflated first when it is compressed.
        const bool compressed = peekStart(device, 2) == "\x1f\x8b";
        const qint64 text = device ? device->size() * (compressed ? kMaxInflation : 1) : 0;
        return text * kSvgBytesPerSourceByte + (scaled.isEmpty() ? area(full) * kBytesPerPixel : result) + clipped;
    }
    return area(full) * kBytesPerPixel + clipped + result;
}

QImage ImageLoader::readWithinBudget(QImageReader &reader, const QString &what, const QRect &clip, const QSize &scaled,
                                     qint64 cost)
{
    const QSize full = reader.size();
    if (cost < 0 || cost > decodeBudget() || area(full) > maxPixels()) {
        if (full.isValid())
            qWarning().noquote() << "Image too large to decode:" << what << full.width() << "x" << full.height();
        return QImage();
    }
    if (!clip.isEmpty())
        reader.setClipRect(clip);
    if (!scaled.isEmpty())
        reader.setScaledSize(scaled);
    return reader.read();
}

QImage ImageLoader::loadResizedImg(const QString &path, int size)
{
    QFile file;
    QImageReader reader;
    openReader(path, &file, &reader);
    // Orientation is applied from our own EXIF reading; the reader must not
    // turn the picture a second time.
    reader.setAutoTransform(false);
    const QSize full = reader.size();
    QImage image;
    if (full.isValid() && size > 0) {
        const QSize target = fittedSize(full, size);
        image = readWithinBudget(reader, path, QRect(), target, decodeCost(reader, QRect(), target));
    }
    if (image.isNull()) {
        qWarning().noquote() << "Cannot load image" << path;
        return image;
    }
    return applyOrientation(image, orientation(path));
}

QImage ImageLoader::loadCentreCrop(const QString &path, int width, int height)
{
    QFile file;
    QImageReader reader;
    openReader(path, &file, &reader);
    reader.setAutoTransform(false);
    const QSize stored = reader.size();
    QImage image;
    if (stored.isValid() && !stored.isEmpty() && width > 0 && height > 0) {
        const int turn = orientation(path);
        // The cut is centred, so turning only swaps the frame's sides.
        const QSize frame = turn >= 5 && turn <= 8 ? QSize(height, width) : QSize(width, height);
        // The shorter side becomes `width`.
        const double scale = double(width) / qMin(stored.width(), stored.height());

        // Either the whole picture scaled and then cut (cheap where the
        // decoder scales as it goes and the proportions are ordinary), or
        // only the window that survives the cut (a thin strip would
        // otherwise be enlarged whole before most of it is thrown away).
        const double wholeWidth = std::ceil(stored.width() * scale);
        const double wholeHeight = std::ceil(stored.height() * scale);
        qint64 wholeCost = -1;
        QSize whole;
        if (wholeWidth * wholeHeight <= double(decodeBudget())) {
            whole = QSize(qMax(frame.width(), int(wholeWidth)), qMax(frame.height(), int(wholeHeight)));
            wholeCost = decodeCost(reader, QRect(), whole);
            if (wholeCost >= 0)
                wholeCost += area(frame) * kBytesPerPixel;
        }
        const QRect window = centreWindow(reader.format(), stored, frame, scale);
        const qint64 windowCost = decodeCost(reader, window, frame);

        if (wholeCost >= 0 && (windowCost < 0 || wholeCost < windowCost)) {
            image = readWithinBudget(reader, path, QRect(), whole, wholeCost);
            if (!image.isNull() && image.size() != frame)
                image = image.copy((image.width() - frame.width()) / 2, (image.height() - frame.height()) / 2,
                                   frame.width(), frame.height());
        } else {
            image = readWithinBudget(reader, path, window, frame, windowCost);
        }
        if (!image.isNull())
            image = applyOrientation(image, turn);
    }
    if (image.isNull())
        qWarning().noquote() << "Cannot load image" << path;
    return image;
}

QImage ImageLoader::fitted(QImageReader &reader, const QString &what, const QSize &bounds)
{
    reader.setAutoTransform(false);
    const QSize full = reader.size();
    if (!full.isValid() || full.isEmpty() || bounds.isEmpty())
        return QImage();
    const QSize fit = full.scaled(bounds, Qt::KeepAspectRatio);
    const QSize target = atLeastOne(fit.width(), fit.height());
    QImage image = readWithinBudget(reader, what, QRect(), target, decodeCost(reader, QRect(), target));
    if (image.isNull() || image.size() == fit)
        return image;
    return image.scaled(bounds, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QImage ImageLoader::loadToFit(const QString &path, const QSize &bounds)
{
    QFile file;
    QImageReader reader;
    openReader(path, &file, &reader);
    return fitted(reader, path, bounds);
}

QImage ImageLoader::decodeToFit(const QByteArray &data, const QSize &bounds)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return fitted(reader, QStringLiteral("embedded picture"), bounds);
}
