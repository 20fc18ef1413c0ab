// Preview speed: the node's 64-pixel icon and 1200x628 poster of large
// photos, in milliseconds per image after a warm-up, beside vipsthumbnail
// and ImageMagick's convert run as whole processes on the same files in the
// same run. Prints the figures and the ratios node / reference.

#include "exifblock.h"
#include "previewitem.h"
#include "previewmaker.h"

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

double msPerRun(int iterations, const std::function<bool()> &run)
{
    // Warm-up: caches, the decoder's tables, the program's pages.
    for (int i = 0; i < 2; ++i) {
        if (!run())
            return -1;
    }
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < iterations; ++i) {
        if (!run())
            return -1;
    }
    return double(timer.nsecsElapsed()) / 1e6 / iterations;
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
    std::printf("  %-28s node %8.1f ms   %-26s %8.1f ms   ratio %.2f\n", what, node, referenceName, reference,
                node / reference);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int iterations = argc > 1 ? qMax(1, atoi(argv[1])) : 10;
    QTemporaryDir dir;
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
    const Photo photos[] = {{"4000x3000", 4000, 3000, 0}, {"6000x4000", 6000, 4000, 0}, {"4000x3000 orient. 6", 4000, 3000, 6}};

    std::printf("Preview benchmark, %d runs per figure after 2 warm-up runs\n", iterations);
    for (const Photo &photo : photos) {
        const QString path = dir.filePath(QStringLiteral("%1-%2.jpg").arg(photo.width).arg(photo.orientation));
        if (!writeJpeg(path, photoLike(photo.width, photo.height), photo.orientation)) {
            std::printf("could not write %s\n", qPrintable(path));
            return 1;
        }
        const PreviewItem item = PreviewItem::forPath(path);
        const QString out = dir.filePath(QStringLiteral("out"));
        std::printf("%s (%lld KiB)\n", photo.name, QFile(path).size() / 1024);

        const double icon = msPerRun(iterations, [&] { return PreviewMaker::doResizeImg(item, 64, "png").ok(); });
        const double vipsIcon = vips.isEmpty() ? -1 : msPerRun(iterations, [&] {
            return runProcess(vips, {path, "-s", "64", "-o", out + "-v64.png"});
        });
        const double magickIcon = magick.isEmpty() ? -1 : msPerRun(iterations, [&] {
            return runProcess(magick, {path, "-thumbnail", "64x64", out + "-m64.png"});
        });
        row("getIcon=64", icon, vipsIcon, "vipsthumbnail -s 64");
        row("getIcon=64", icon, magickIcon, "convert -thumbnail 64x64");

        if (photo.orientation != 0)
            continue;
        const double poster = msPerRun(iterations, [&] { return PreviewMaker::makePosterImage(item).ok(); });
        const double vipsPoster = vips.isEmpty() ? -1 : msPerRun(iterations, [&] {
            return runProcess(vips, {path, "-s", "1200", "-o", out + "-v1200.jpg"});
        });
        const double magickPoster = magick.isEmpty() ? -1 : msPerRun(iterations, [&] {
            return runProcess(magick, {path, "-thumbnail", "1200x1200", out + "-m1200.jpg"});
        });
        row("poster (1200x628)", poster, vipsPoster, "vipsthumbnail -s 1200");
        row("poster (1200x628)", poster, magickPoster, "convert -thumbnail 1200x1200");
    }
    return 0;
}
