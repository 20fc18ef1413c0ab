#include "audioart.h"

#include "imageloader.h"
#include "regularfile.h"
#include "tagstream.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>

#include <unistd.h>

namespace {

// How deep the walk to an MP4's "covr" item goes: moov, udta, meta, ilst, covr.
constexpr int kMp4Levels = 5;
// Atoms looked at on one level before the walk gives up.
constexpr int kMaxAtomsPerLevel = 4096;

/** Bytes of the ID3v2 tag at the start of @p file, header and footer included; 0 without one. */
qint64 id3v2TagBytes(QFile &file)
{
    uchar header[10];
    if (!file.seek(0) || file.read(reinterpret_cast<char *>(header), 10) != 10 || header[0] != 'I' || header[1] != 'D'
        || header[2] != '3')
        return 0;
    // Four 7-bit bytes, most significant first.
    const qint64 size = (qint64(header[6] & 0x7F) << 21) | (qint64(header[7] & 0x7F) << 14)
                      | (qint64(header[8] & 0x7F) << 7) | qint64(header[9] & 0x7F);
    const bool footer = header[5] & 0x10;
    return 10 + size + (footer ? 10 : 0);
}

/**
 * The largest item atom of an MP4's item list ("moov/udta/meta/ilst"), which
 * is the most TagLib reads into memory at once; 0 when there is no list.
 * Only atom headers are read.
 */
qint64 largestMp4Item(QFile &file)
{
    static const char *const path[kMp4Levels - 1] = {"moov", "udta", "meta", "ilst"};
    qint64 begin = 0;
    qint64 end = file.size();
    for (int level = 0; level < kMp4Levels; ++level) {
        qint64 at = begin;
        qint64 largest = 0;
        qint64 found = -1;
        qint64 foundEnd = -1;
        for (int count = 0; at + 8 <= end && count < kMaxAtomsPerLevel; ++count) {
            uchar head[16];
            if (!file.seek(at) || file.read(reinterpret_cast<char *>(head), 8) != 8)
                return 0;
            qint64 size = qFromBigEndian<quint32>(head);
            qint64 headerSize = 8;
            if (size == 1) {
                if (file.read(reinterpret_cast<char *>(head + 8), 8) != 8)
                    return 0;
                size = qint64(qFromBigEndian<quint64>(head + 8) & 0x7FFFFFFFFFFFFFFFULL);
                headerSize = 16;
            } else if (size == 0) {
                size = end - at;
            }
            if (size < headerSize || size > end - at)
                return 0;
            if (level == kMp4Levels - 1) {
                largest = qMax(largest, size);
            } else if (found < 0 && qstrncmp(reinterpret_cast<const char *>(head + 4), path[level], 4) == 0) {
                found = at + headerSize;
                foundEnd = at + size;
            }
            at += size;
        }
        if (level == kMp4Levels - 1)
            return largest;
        if (found < 0)
            return 0;
        begin = found;
        end = foundEnd;
        // "meta" is a full box: version and flags come before its children.
        if (level == 2) {
            uchar probe[12];
            if (file.seek(begin) && file.read(reinterpret_cast<char *>(probe), 12) == 12
                && qstrncmp(reinterpret_cast<const char *>(probe + 8), "hdlr", 4) == 0)
                begin += 4;
        }
    }
    return 0;
}

/**
 * TagLib reads a whole ID3v2 tag, pictures and all, and each MP4 item
 * whole, before it hands anything out: a file whose tag would cost more
 * than a picture decode may is not read for its cover.
 */
bool tagWithinBudget(QFile &file, const QString &path, bool mp3)
{
    const qint64 bytes = mp3 ? id3v2TagBytes(file) : largestMp4Item(file);
    if (bytes <= ImageLoader::decodeBudget())
        return true;
    qWarning().noquote() << "Audio tag too large to read:" << path << bytes;
    return false;
}

QByteArray pictureFrom(TagStream &stream, bool mp3)
{
    if (mp3) {
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), true);
        if (!file.isValid() || !file.hasID3v2Tag())
            return QByteArray();
        const TagLib::ID3v2::FrameList frames = file.ID3v2Tag()->frameListMap()["APIC"];
        if (frames.isEmpty())
            return QByteArray();
        const auto *picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame *>(frames.front());
        if (!picture)
            return QByteArray();
        const TagLib::ByteVector data = picture->picture();
        return QByteArray(data.data(), int(data.size()));
    }

    TagLib::MP4::File file(&stream, true);
    if (!file.isValid() || !file.tag() || !file.tag()->contains("covr"))
        return QByteArray();
    const TagLib::MP4::CoverArtList covers = file.tag()->item("covr").toCoverArtList();
    if (covers.isEmpty())
        return QByteArray();
    const TagLib::ByteVector data = covers.front().data();
    return QByteArray(data.data(), int(data.size()));
}

} // namespace

QByteArray AudioArt::embeddedPicture(const QString &path)
{
    const bool mp3 = QFileInfo(path).suffix().compare(QLatin1String("mp3"), Qt::CaseInsensitive) == 0;
    // The budget check and TagLib read the one file that was opened, whatever
    // the path names meanwhile (a FIFO there would block the reader).
    const int fd = RegularFile::open(path);
    if (fd < 0)
        return QByteArray();
    QByteArray picture;
    QFile file;
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) && tagWithinBudget(file, path, mp3)) {
        TagStream stream(fd, QFile::encodeName(path));
        picture = pictureFrom(stream, mp3);
    }
    file.close();
    ::close(fd);
    return picture;
}

QImage AudioArt::loadAudioArt(const QString &path, int width, int height)
{
    const QByteArray data = embeddedPicture(path);
    if (data.isEmpty() || width <= 0 || height <= 0)
        return QImage();
    return ImageLoader::decodeToFit(data, QSize(width, height));
}
