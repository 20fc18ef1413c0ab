/*
 * Builds media fixtures for the preview tests: PreviewItem descriptors, a four-colour test image
 * encoded as JPEG with an optional EXIF orientation block, and an independent reference for how
 * each orientation stores an upright picture. Small video and audio files come from the ffmpeg
 * executable found on PATH, and TagLib embeds JPEG cover art in MP3 and M4A files. Comparisons use
 * near, because JPEG shifts colours. EnvGuard sets an environment variable for the lifetime of a
 * scope and then restores its earlier state.
 */
#include "mediafiles.h"

#include "exifblock.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>

namespace MediaFiles {

// The cover file depends on the kind: a folder uses folder.jpg inside it, an image is its own
// cover, and anything else uses a sibling named from baseName, which stops at the first dot, so
// /m/clip.x.mp4 gives /m/clip.cover.jpg. The cover flag is stored in customAttributes under
// "cover".
PreviewItem previewItem(const QString &path, ItemKind kind, bool cover, bool videoFrames)
{
    const QFileInfo info(path);
    PreviewItem item;
    item.localPath = info.absoluteFilePath();
    item.isDir = kind == ItemKind::Folder;
    item.isImage = kind == ItemKind::Image;
    item.isAudio = kind == ItemKind::Audio;
    item.isVideo = kind == ItemKind::Video;
    item.generateVideoCovers = videoFrames;
    item.mimeType = item.isDir ? QStringLiteral("folder") : QMimeDatabase().mimeTypeForFile(info).name();
    if (item.isDir)
        item.coverFileName = item.localPath + QStringLiteral("/folder.jpg");
    else if (item.isImage)
        item.coverFileName = item.localPath;
    else
        item.coverFileName = info.absolutePath() + QLatin1Char('/') + info.baseName() + QStringLiteral(".cover.jpg");
    item.customAttributes.insert(QStringLiteral("cover"), cover);
    return item;
}

// Red top-left, green top-right, yellow bottom-right and blue bottom-left, so every rotation and
// mirror produces a different layout. Odd sizes give the remainder to the right and bottom halves:
// width 5 gives 2 columns on the left and 3 on the right.
QImage quadrants(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    const int hw = width / 2;
    const int hh = height / 2;
    p.fillRect(0, 0, hw, hh, Qt::red);
    p.fillRect(hw, 0, width - hw, hh, Qt::green);
    p.fillRect(hw, hh, width - hw, height - hh, Qt::yellow);
    p.fillRect(0, hh, hw, height - hh, Qt::blue);
    return image;
}

QByteArray jpeg(const QImage &image, int orientation, bool littleEndian, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    // An orientation of 0 or less returns a plain JPEG with no EXIF block at all.
    if (orientation <= 0)
        return bytes;
    // The byte order is passed to the writer, so tests can cover both little-endian and big-endian
    // EXIF blocks.
    TestSupport::ExifBlockWriter writer(littleEndian);
    writer.addAscii(0, 0x010F, "Tarnwick Test Camera");
    writer.addShorts(0, 0x0112, {quint16(orientation)});
    return TestSupport::ExifBlockWriter::insertSegments(bytes,
                                                        {TestSupport::ExifBlockWriter::exifSegment(writer.build())});
}

bool write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // True only if the file opens and every byte is written.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QImage stored(const QImage &upright, int orientation)
{
    // Written from the meaning of the orientation values (where row 0 and
    // column 0 of the stored picture lie in the upright view), pixel by
    // pixel, independent of the code under test.
    const int W = upright.width();
    const int H = upright.height();
    // Orientations 5 to 8 swap the axes, so an upright image of W=4, H=2 is stored 2 wide and 4
    // tall.
    const bool swapped = orientation >= 5 && orientation <= 8;
    QImage out(swapped ? H : W, swapped ? W : H, QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x) {
            int ux = x, uy = y;
            switch (orientation) {
            case 2:
                ux = W - 1 - x;
                uy = y;
                break;
            case 3:
                ux = W - 1 - x;
                uy = H - 1 - y;
                break;
            case 4:
                ux = x;
                uy = H - 1 - y;
                break;
            case 5:
                ux = y;
                uy = x;
                break;
            case 6:
                // For orientation 6, stored pixel (0,0) takes upright pixel (W-1, 0), the
                // top-right corner of the upright view.
                ux = W - 1 - y;
                uy = x;
                break;
            case 7:
                ux = W - 1 - y;
                uy = H - 1 - x;
                break;
            case 8:
                ux = y;
                uy = H - 1 - x;
                break;
            // 1 and any value outside 2 to 8 copy the image unchanged.
            default:
                break;
            }
            out.setPixel(x, y, upright.pixel(ux, uy));
        }
    }
    return out;
}

// Compares each colour channel separately within the tolerance, ignoring alpha, because JPEG
// compression shifts colours slightly.
bool near(QColor a, QColor b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

QString realFfmpeg()
{
    // Looked up once per process; if it is empty, the process cannot start, waitForFinished
    // returns false and runFfmpeg reports failure.
    static const QString path = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    return path;
}

bool runFfmpeg(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // -y overwrites existing output and -nostdin prevents waiting for input; merged channels let a
    // failure log ffmpeg's messages.
    process.start(realFfmpeg(), QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + arguments);
    // After 60 seconds the process is killed and given up to 5 more seconds to end, so no ffmpeg
    // is left running.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    if (process.exitCode() != 0)
        qWarning("ffmpeg: %s", process.readAll().constData());
    // Requires both a normal exit and a zero exit code, so a crash counts as failure.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool makeVideo(const QString &path, int seconds)
{
    // 160x120 at 2 frames per second, so a 3-second clip has 6 frames.
    return runFfmpeg({"-f", "lavfi", "-i", QStringLiteral("testsrc=size=160x120:rate=2:duration=%1").arg(seconds),
                      "-pix_fmt", "yuv420p", path});
}

bool makeAudio(const QString &path)
{
    // One second of silence, mono at 22050 Hz; ffmpeg picks the container from the extension of
    // path.
    return runFfmpeg({"-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono", "-t", "1", path});
}

bool addApic(const QString &mp3, const QByteArray &picture)
{
    TagLib::MPEG::File file(QFile::encodeName(mp3).constData());
    if (!file.isValid())
        return false;
    // Passing true creates the ID3v2 tag if the file has none.
    TagLib::ID3v2::Tag *tag = file.ID3v2Tag(true);
    auto *frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType("image/jpeg");
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame->setPicture(TagLib::ByteVector(picture.constData(), unsigned(picture.size())));
    // addFrame hands ownership of the frame to the tag.
    tag->addFrame(frame);
    tag->setTitle("Test tone");
    return file.save();
}

bool addCovr(const QString &m4a, const QByteArray &picture)
{
    TagLib::MP4::File file(QFile::encodeName(m4a).constData());
    // The tag pointer is checked before use, because the code below writes through it.
    if (!file.isValid() || !file.tag())
        return false;
    TagLib::MP4::CoverArtList covers;
    covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG,
                                        TagLib::ByteVector(picture.constData(), unsigned(picture.size()))));
    file.tag()->setItem("covr", TagLib::MP4::Item(covers));
    return file.save();
}

// Records whether the variable was set, because qgetenv returns an empty value both when it is
// unset and when it is set to empty.
EnvGuard::EnvGuard(const char *name, const QByteArray &value)
    : m_name(name)
    , m_old(qgetenv(name))
    , m_had(qEnvironmentVariableIsSet(name))
{
    qputenv(name, value);
}

EnvGuard::~EnvGuard()
{
    // Restores the earlier value, or removes the variable if it was not set before.
    if (m_had)
        qputenv(m_name, m_old);
    else
        qunsetenv(m_name);
}

} // namespace MediaFiles
