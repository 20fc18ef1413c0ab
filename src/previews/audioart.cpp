#include "audioart.h"

#include "imageloader.h"

#include <QFile>
#include <QFileInfo>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>

QByteArray AudioArt::embeddedPicture(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (QFileInfo(path).suffix().compare(QLatin1String("mp3"), Qt::CaseInsensitive) == 0) {
        TagLib::MPEG::File file(name.constData(), true);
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

    TagLib::MP4::File file(name.constData(), true);
    if (!file.isValid() || !file.tag() || !file.tag()->contains("covr"))
        return QByteArray();
    const TagLib::MP4::CoverArtList covers = file.tag()->item("covr").toCoverArtList();
    if (covers.isEmpty())
        return QByteArray();
    const TagLib::ByteVector data = covers.front().data();
    return QByteArray(data.data(), int(data.size()));
}

QImage AudioArt::loadAudioArt(const QString &path, int width, int height)
{
    const QByteArray data = embeddedPicture(path);
    if (data.isEmpty() || width <= 0 || height <= 0)
        return QImage();
    return ImageLoader::decodeToFit(data, QSize(width, height));
}
