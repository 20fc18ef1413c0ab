// Preview speed: the node's 64-pixel icon (decoded from the photo; and for
// items in shares through the desktop's thumbnail cache, cold when the
// thumbnail is made and stored, warm when it is found) and 1200x628 poster of
// large photos, in milliseconds per image (median of rounds after a warm-up), beside vipsthumbnail
// and ImageMagick's convert run as whole processes on the same files in the
// same run. Prints the figures and the ratios node / reference.

#include "exifblock.h"
#include "previewitem.h"
#include "previewmaker.h"
#include "thumbnailcache.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Photo-like content: smooth gradients, shapes and sensor-like noise, so
// that the JPEG carries about as much detail as a camera picture.
QImage photoLike(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QLinearGradient sky(0, 0, width, height);
    sky.setColorAt(0, QColor(70, 120, 190));
    sky.setColorAt(0.5, QColor(220, 200, 150));
    sky.setColorAt(1, QColor(40, 90, 50));
    QPainter p(&image);
    p.fillRect(image.rect(), sky);
    QRandomGenerator rng(42);
    for (int i = 0; i < 400; ++i) {
        p.setBrush(QColor(rng.bounded(256), rng.bounded(256), rng.bounded(256), 120));
        p.setPen(Qt::NoPen);
        const int s = rng.bounded(width / 20, width / 5);
        p.drawEllipse(rng.bounded(width), rng.bounded(height), s, s);
    }
    p.end();
    for (int y = 0; y < height; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int n = int(rng.bounded(25)) - 12;
            const QRgb c = line[x];
            line[x] = qRgb(qBound(0, qRed(c) + n, 255), qBound(0, qGreen(c) + n, 255), qBound(0, qBlue(c) + n, 255));
        }
    }
    return image;
}

bool writeJpeg(const QString &path, const QImage &image, int orientation)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    if (orientation > 0) {
        TestSupport::ExifBlockWriter writer(false);
        writer.addAscii(0, 0x010F, "Bench Camera");
        writer.addShorts(0, 0x0112, {quint16(orientation)});
        bytes = TestSupport::ExifBlockWriter::insertSegments(
            bytes, {TestSupport::ExifBlockWriter::exifSegment(writer.build())});
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Runs the candidates in turn, round after round, so that a burst of load
// from other processes hits all of them alike; the figure of each is the
// median of its rounds, in milliseconds. A failed run gives -1.
QVector<double> medianMs(int rounds, const QVector<std::function<bool()>> &candidates)
{
    QVector<QVector<double>> times(candidates.size());
    QVector<bool> failed(candidates.size(), false);
    for (int round = -2; round < rounds; ++round) { // two warm-up rounds
        for (int i = 0; i < candidates.size(); ++i) {
            if (failed[i] || !candidates[i])
                continue;
            QElapsedTimer timer;
            timer.start();
            if (!candidates[i]()) {
                failed[i] = true;
                continue;
            }
            if (round >= 0)
                times[i].append(double(timer.nsecsElapsed()) / 1e6);
        }
    }
    QVector<double> medians;
    for (int i = 0; i < candidates.size(); ++i) {
        QVector<double> t = times[i];
        if (failed[i] || t.isEmpty()) {
            medians.append(-1);
            continue;
        }
        std::sort(t.begin(), t.end());
        medians.append(t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2);
    }
    return medians;
}

bool runProcess(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString findImageMagick()
{
    // The real ImageMagick, not a shell stand-in that may come first on PATH.
    for (const char *candidate : {"/usr/bin/convert-im6.q16", "/usr/bin/convert"}) {
        if (QFile::exists(QLatin1String(candidate)))
            return QLatin1String(candidate);
    }
    return QString();
}

void row(const char *what, double node, double reference, const char *referenceName)
{
    if (node < 0 || reference < 0) {
        std::printf("  %-28s node %8.1f ms   %-26s %8s\n", what, node, referenceName, "n/a");
        return;
    }
    std::printf("  %-28s node %8.1f ms   %-26s %8.1f ms   ratio %.3f\n", what, node, referenceName, reference,
                node / reference);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int iterations = argc > 1 ? qMax(1, atoi(argv[1])) : 10;
    QTemporaryDir dir;
    // The thumbnail cache rows write into a cache of their own, never the user's.
    qputenv("XDG_CACHE_HOME", dir.filePath(QStringLiteral("cache")).toUtf8());
    const QString vips = QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail"));
    const QString magick = findImageMagick();
    if (vips.isEmpty() || magick.isEmpty())
        std::printf("vipsthumbnail or ImageMagick missing (packages libvips-tools, imagemagick)\n");

    struct Photo
    {
        const char *name;
        int width;
        int height;
        int orientation;
    };
    const Photo photos[] = {
        {"4000x3000", 4000, 3000, 0}, {"6000x4000", 6000, 4000, 0}, {"4000x3000 orient. 6", 4000, 3000, 6}};

    std::printf("Preview benchmark: median of %d rounds after 2 warm-up rounds, candidates taking turns\n", iterations);
    for (const Photo &photo : photos) {
        const QString path = dir.filePath(QStringLiteral("%1-%2.jpg").arg(photo.width).arg(photo.orientation));
        if (!writeJpeg(path, photoLike(photo.width, photo.height), photo.orientation)) {
            std::printf("could not write %s\n", qPrintable(path));
            return 1;
        }
        // The item as the node describes a JPEG photo to the preview code.
        PreviewItem item;
        item.localPath = path;
        item.mimeType = QStringLiteral("image/jpeg");
        item.coverFileName = path;
        item.isImage = true;
        item.customAttributes.insert(QStringLiteral("cover"), true);
        const QString out = dir.filePath(QStringLiteral("out"));
        std::printf("%s (%lld KiB)\n", photo.name, QFile(path).size() / 1024);

        const std::function<bool()> none;
        const QVector<double> icon = medianMs(
            iterations,
            {
                [&] { return PreviewMaker::doResizeImg(item, 64, "png").ok(); },
                vips.isEmpty() ? none : [&] { return runProcess(vips, {path, "-s", "64", "-o", out + "-v64.png"}); },
                magick.isEmpty() ? none
                                 : [&] { return runProcess(magick, {path, "-thumbnail", "64x64", out + "-m64.png"}); },
            });
        row("getIcon=64", icon[0], icon[1], "vipsthumbnail -s 64");
        row("getIcon=64", icon[0], icon[2], "convert -thumbnail 64x64");

        // Items in shares go through the desktop's thumbnail cache: cold
        // makes and stores the 128-pixel thumbnail, warm finds it.
        PreviewItem shared = item;
        shared.useThumbnailCache = true;
        const QString thumbnail = ThumbnailCache::thumbnailPath(path, QStringLiteral("normal"));
        const QVector<double> cached = medianMs(
            iterations,
            {
                [&] {
                    QFile::remove(thumbnail);
                    return PreviewMaker::doResizeImg(shared, 64, "png").ok();
                },
                [&] { return PreviewMaker::doResizeImg(shared, 64, "png").ok() && QFile::exists(thumbnail); },
                vips.isEmpty() ? none : [&] { return runProcess(vips, {path, "-s", "64", "-o", out + "-v64.png"}); },
            });
        row("getIcon=64 cold (cache)", cached[0], cached[2], "vipsthumbnail -s 64");
        row("getIcon=64 warm (cache)", cached[1], cached[2], "vipsthumbnail -s 64");

        if (photo.orientation != 0)
            continue;
        const QVector<double> poster = medianMs(
            iterations,
            {
                [&] { return PreviewMaker::makePosterImage(item).ok(); },
                vips.isEmpty() ? none
                               : [&] { return runProcess(vips, {path, "-s", "1200", "-o", out + "-v1200.jpg"}); },
                magick.isEmpty()
                    ? none
                    : [&] { return runProcess(magick, {path, "-thumbnail", "1200x1200", out + "-m1200.jpg"}); },
            });
        row("poster (1200x628)", poster[0], poster[1], "vipsthumbnail -s 1200");
        row("poster (1200x628)", poster[0], poster[2], "convert -thumbnail 1200x1200");
    }
    return 0;
}
