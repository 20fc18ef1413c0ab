#include "previewitem.h"

#include <QFileInfo>
#include <QMimeDatabase>

namespace {

// The suffix lists of the file backend. The test is a substring test against
// the joined list, as the file backend does it, so both sides agree on what
// counts as an image.
bool suffixIn(const QFileInfo &info, const char *list)
{
    const QString suffix = info.suffix().toLower();
    return !suffix.isEmpty() && QString::fromLatin1(list).contains(suffix);
}

} // namespace

bool PreviewItem::hasIcon() const
{
    return isImage || isAudio || isVector || (isVideo && generateVideoCovers);
}

bool PreviewItem::hasCover() const
{
    return customAttributes.value(QStringLiteral("cover")).toBool();
}

QString PreviewItem::fileName() const
{
    return QFileInfo(localPath).fileName();
}

QString PreviewItem::mimeIconName() const
{
    if (mimeType.isEmpty())
        return QStringLiteral("folder");
    QString name = mimeType;
    return name.replace(QLatin1Char('/'), QLatin1Char('-'));
}

PreviewItem PreviewItem::forPath(const QString &path, bool generateVideoCovers)
{
    static const QMimeDatabase db;
    const QFileInfo info(path);
    PreviewItem item;
    item.localPath = info.absoluteFilePath();
    item.isDir = info.isDir();
    item.generateVideoCovers = generateVideoCovers;
    if (item.isDir) {
        item.mimeType = QStringLiteral("folder");
        item.coverFileName = info.absoluteFilePath() + QStringLiteral("/folder.jpg");
        item.customAttributes.insert(QStringLiteral("cover"), QFileInfo::exists(item.coverFileName));
        return item;
    }
    item.mimeType = db.mimeTypeForFile(info).name();
    item.isImage = suffixIn(info, "jpeg,jpg,png,bmp,gif");
    item.isAudio = suffixIn(info, "mp3,wav,flac,ogg,m4a,m4b");
    item.isVideo = suffixIn(info, "mp4,ogv,mov,webm,mkv,avi");
    item.isVector = suffixIn(info, "svg");
    item.coverFileName = item.isImage
                           ? info.absoluteFilePath()
                           : info.absolutePath() + QLatin1Char('/') + info.baseName() + QStringLiteral(".cover.jpg");
    item.customAttributes.insert(QStringLiteral("cover"), item.isAudio || QFileInfo::exists(item.coverFileName)
                                                              || (item.isVideo && generateVideoCovers));
    return item;
}
