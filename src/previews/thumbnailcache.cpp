#include "thumbnailcache.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryFile>
#include <QUrl>

#include <cstdio>
#include <sys/stat.h>

namespace {

const QString kNormal = QStringLiteral("normal");
const QString kLarge = QStringLiteral("large");
const QString kUri = QStringLiteral("Thumb::URI");
const QString kMTime = QStringLiteral("Thumb::MTime");
const QString kSize = QStringLiteral("Thumb::Size");
const QString kMimetype = QStringLiteral("Thumb::Mimetype");
const QString kImageWidth = QStringLiteral("Thumb::Image::Width");
const QString kImageHeight = QStringLiteral("Thumb::Image::Height");

/** Creates @p path and its missing parents with mode 0700; true when it exists as a folder. */
bool makePrivateFolder(const QString &path)
{
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).absolutePath();
    if (parent != path && !makePrivateFolder(parent))
        return false;
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || QFileInfo(path).isDir();
}

} // namespace

QString ThumbnailCache::sizeClass(int size)
{
    if (size <= 0)
        return QString();
    if (size <= 128)
        return kNormal;
    if (size <= 256)
        return kLarge;
    return QString();
}

int ThumbnailCache::classSide(const QString &sizeClass)
{
    if (sizeClass == kNormal)
        return 128;
    if (sizeClass == kLarge)
        return 256;
    return 0;
}

QString ThumbnailCache::root()
{
    const QString xdg = qEnvironmentVariable("XDG_CACHE_HOME");
    // The standard ignores a relative XDG_CACHE_HOME.
    const QString base = !xdg.isEmpty() && QDir::isAbsolutePath(xdg) ? xdg
                                                                     : QDir::homePath() + QStringLiteral("/.cache");
    return QDir::cleanPath(base + QStringLiteral("/thumbnails"));
}

QByteArray ThumbnailCache::uriOf(const QString &absolutePath)
{
    return QUrl::fromLocalFile(absolutePath).toEncoded();
}

QString ThumbnailCache::thumbnailPath(const QString &absolutePath, const QString &sizeClass)
{
    const QByteArray md5 = QCryptographicHash::hash(uriOf(absolutePath), QCryptographicHash::Md5).toHex();
    return root() + QLatin1Char('/') + sizeClass + QLatin1Char('/') + QString::fromLatin1(md5) + QStringLiteral(".png");
}

bool ThumbnailCache::isInCache(const QString &absolutePath)
{
    return QDir::cleanPath(absolutePath).startsWith(root() + QLatin1Char('/'));
}

QImage ThumbnailCache::load(const QString &absolutePath, const QString &sizeClass, QSize *pictureSize)
{
    const int side = classSide(sizeClass);
    const QFileInfo file(absolutePath);
    if (side == 0 || !file.isFile())
        return QImage();
    QImageReader reader(thumbnailPath(absolutePath, sizeClass), "png");
    // Anyone who can write the cache can plant a file there: only a picture
    // of the class's size is decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || size.width() > side || size.height() > side)
        return QImage();
    // The keys are read from the decoded picture: the reader's own text
    // lookup splits keys at their first colon.
    const QImage thumbnail = reader.read();
    bool ok = false;
    if (thumbnail.isNull() || thumbnail.text(kUri).toUtf8() != uriOf(absolutePath)
        || thumbnail.text(kMTime).toLongLong(&ok) != file.lastModified().toSecsSinceEpoch() || !ok)
        return QImage();
    const QString recordedSize = thumbnail.text(kSize);
    if (!recordedSize.isEmpty() && recordedSize.toLongLong() != file.size())
        return QImage();
    if (pictureSize) {
        *pictureSize = QSize(thumbnail.text(kImageWidth).toInt(), thumbnail.text(kImageHeight).toInt());
        if (pictureSize->isEmpty())
            *pictureSize = QSize();
    }
    return thumbnail;
}

bool ThumbnailCache::store(const QString &absolutePath, const QString &sizeClass, const QImage &thumbnail,
                           const QString &mimeType, const QSize &pictureSize)
{
    const QFileInfo file(absolutePath);
    const QString target = thumbnailPath(absolutePath, sizeClass);
    const QString folder = QFileInfo(target).absolutePath();
    if (thumbnail.isNull() || !file.isFile() || !makePrivateFolder(folder)) {
        qDebug().noquote() << "Thumbnail not stored for" << absolutePath;
        return false;
    }
    QImage tagged = thumbnail;
    tagged.setText(kUri, QString::fromUtf8(uriOf(absolutePath)));
    tagged.setText(kMTime, QString::number(file.lastModified().toSecsSinceEpoch()));
    tagged.setText(kSize, QString::number(file.size()));
    if (!mimeType.isEmpty())
        tagged.setText(kMimetype, mimeType);
    if (pictureSize.isValid()) {
        tagged.setText(kImageWidth, QString::number(pictureSize.width()));
        tagged.setText(kImageHeight, QString::number(pictureSize.height()));
    }
    tagged.setText(QStringLiteral("Software"), QStringLiteral("Tarnwick"));

    // Readers must never see a half-written thumbnail: write a private file
    // (0600) beside it, then rename it into place in one step.
    QTemporaryFile part(folder + QStringLiteral("/.tarnwick-XXXXXX.png.part"));
    QImageWriter writer(&part, "png");
    if (!part.open() || !writer.write(tagged) || !part.flush()
        || std::rename(QFile::encodeName(part.fileName()).constData(), QFile::encodeName(target).constData()) != 0) {
        qDebug().noquote() << "Thumbnail not stored for" << absolutePath << writer.errorString();
        return false;
    }
    part.setAutoRemove(false);
    return true;
}
