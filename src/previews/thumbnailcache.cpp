/*
 * Reads and writes entries of the desktop thumbnail cache for local files. An entry's name is the
 * MD5 of the file's URI, filed under a size class folder: normal for 128 and large for 256. load
 * accepts an entry only when its size fits the class and its recorded URI, modification time and
 * size match the file as it is now. store tags a thumbnail with those keys, plus an optional type
 * and picture size, and writeEntry renames a finished private file into place. Failures are kept
 * the same way as 1x1 pictures in a separate folder, which hasFailed checks.
 */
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
    // Recurses up to the first existing folder, then creates each missing level on the way back
    // down.
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).absolutePath();
    // parent != path stops at the root, whose absolute path is itself.
    if (parent != path && !makePrivateFolder(parent))
        return false;
    // A mkdir that fails because the folder appeared meanwhile still counts as success.
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || QFileInfo(path).isDir();
}

/** The keys of @p image describe the file @p file at @p uri as it is now. */
bool describes(const QImage &image, const QFileInfo &file, const QByteArray &uri)
{
    bool ok = false;
    // MTime must parse and equal the file's seconds; a missing or non-numeric value fails through
    // ok.
    if (image.isNull() || image.text(kUri).toUtf8() != uri
        || image.text(kMTime).toLongLong(&ok) != file.lastModified().toSecsSinceEpoch() || !ok)
        return false;
    const QString recordedSize = image.text(kSize);
    // A recorded size is optional: an entry without one is accepted on URI and time alone.
    return recordedSize.isEmpty() || recordedSize.toLongLong() == file.size();
}

/** Tags @p image with the keys of @p file and writes it to @p target through a private file beside it. */
bool writeEntry(QImage image, const QFileInfo &file, const QByteArray &uri, const QString &target)
{
    const QString folder = QFileInfo(target).absolutePath();
    if (!makePrivateFolder(folder))
        return false;
    image.setText(kUri, QString::fromUtf8(uri));
    image.setText(kMTime, QString::number(file.lastModified().toSecsSinceEpoch()));
    image.setText(kSize, QString::number(file.size()));
    image.setText(QStringLiteral("Software"), QStringLiteral("Tarnwick"));
    // Readers must never see a half-written file: write a private file
    // (0600) beside it, then rename it into place in one step.
    QTemporaryFile part(folder + QStringLiteral("/.tarnwick-XXXXXX.png.part"));
    QImageWriter writer(&part, "png");
    // On any failure the temporary file is removed when part leaves scope, since auto-removal is
    // still on.
    if (!part.open() || !writer.write(image) || !part.flush()
        || std::rename(QFile::encodeName(part.fileName()).constData(), QFile::encodeName(target).constData()) != 0)
        return false;
    // After the rename the part name no longer exists, so auto-removal is turned off.
    part.setAutoRemove(false);
    return true;
}

} // namespace

QString ThumbnailCache::sizeClass(int size)
{
    // Examples: 1 to 128 gives normal and 129 to 256 gives large. Zero, negatives and 257 up give
    // an empty class, which callers treat as not cached.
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
    // The entry name is the hex MD5 of the encoded URI, 32 characters, followed by .png.
    const QByteArray md5 = QCryptographicHash::hash(uriOf(absolutePath), QCryptographicHash::Md5).toHex();
    return root() + QLatin1Char('/') + sizeClass + QLatin1Char('/') + QString::fromLatin1(md5) + QStringLiteral(".png");
}

bool ThumbnailCache::isInCache(const QString &absolutePath)
{
    // Cleaning first means a path that reaches into the cache through ".." or doubled slashes
    // counts as inside it.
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
    // The size is read from the header before decoding. For class normal, a 128x96 entry passes,
    // while a 129x10 entry or an empty size is refused.
    if (!size.isValid() || size.isEmpty() || size.width() > side || size.height() > side)
        return QImage();
    // The keys are read from the decoded picture: the reader's own text
    // lookup splits keys at their first colon.
    QImage thumbnail = reader.read();
    if (!describes(thumbnail, file, uriOf(absolutePath)))
        return QImage();
    if (pictureSize) {
        *pictureSize = QSize(thumbnail.text(kImageWidth).toInt(), thumbnail.text(kImageHeight).toInt());
        // A missing or zero dimension becomes an invalid size, so callers fall back to the
        // thumbnail's own size.
        if (pictureSize->isEmpty())
            *pictureSize = QSize();
    }
    return thumbnail;
}

bool ThumbnailCache::store(const QString &absolutePath, const QString &sizeClass, const QImage &thumbnail,
                           const QString &mimeType, const QSize &pictureSize)
{
    const QFileInfo file(absolutePath);
    QImage tagged = thumbnail;
    if (!mimeType.isEmpty())
        tagged.setText(kMimetype, mimeType);
    if (pictureSize.isValid()) {
        tagged.setText(kImageWidth, QString::number(pictureSize.width()));
        tagged.setText(kImageHeight, QString::number(pictureSize.height()));
    }
    // Tagging comes first, but nothing is written for a null thumbnail, an unknown class or a path
    // that is no file.
    if (thumbnail.isNull() || classSide(sizeClass) == 0 || !file.isFile()
        || !writeEntry(tagged, file, uriOf(absolutePath), thumbnailPath(absolutePath, sizeClass))) {
        qDebug().noquote() << "Thumbnail not stored for" << absolutePath;
        return false;
    }
    return true;
}

QString ThumbnailCache::failurePath(const QString &absolutePath)
{
    const QByteArray md5 = QCryptographicHash::hash(uriOf(absolutePath), QCryptographicHash::Md5).toHex();
    return root() + QStringLiteral("/fail/tarnwick-") + QStringLiteral(TWK_VERSION) + QLatin1Char('/')
         + QString::fromLatin1(md5) + QStringLiteral(".png");
}

bool ThumbnailCache::hasFailed(const QString &absolutePath)
{
    const QFileInfo file(absolutePath);
    QImageReader reader(failurePath(absolutePath), "png");
    const QSize size = reader.size();
    // Only a valid picture of at most 1x1 counts as a failure marker, and it must still describe
    // the file, so a changed file is decoded again.
    if (!file.isFile() || !size.isValid() || size.width() > 1 || size.height() > 1)
        return false;
    return describes(reader.read(), file, uriOf(absolutePath));
}

bool ThumbnailCache::storeFailure(const QString &absolutePath)
{
    const QFileInfo file(absolutePath);
    // The transparent 1x1 picture only carries the keys that identify the file.
    QImage empty(1, 1, QImage::Format_ARGB32);
    empty.fill(Qt::transparent);
    if (!file.isFile() || !writeEntry(empty, file, uriOf(absolutePath), failurePath(absolutePath))) {
        qDebug().noquote() << "Thumbnail failure not stored for" << absolutePath;
        return false;
    }
    return true;
}
