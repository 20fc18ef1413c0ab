/*
 * Resolves a MIME type and a requested pixel size to a PNG among the compiled-in resources.
 * sizeBucket picks the folder, and candidates lists the names from the exact one down to
 * "unknown". iconPath returns the first of those that exists, remembering the answer per bucket
 * and type in a cache guarded by a mutex and shared by all threads. getMimeImage loads that path,
 * or gives a null image when no candidate exists.
 */
#include "mimeicons.h"

#include <QFile>
#include <QHash>
#include <QMimeDatabase>
#include <QMutex>
#include <QMutexLocker>

namespace {

QString resourcePath(const QString &bucket, const QString &name)
{
    return QStringLiteral(":/filemanager/mimetypes/%1/%2.png").arg(bucket, name);
}

// Candidate icon names for a MIME type, best first.
QStringList candidates(const QString &mimeType)
{
    const QString exact = MimeIcons::iconName(mimeType);
    QStringList names{exact};
    // A folder type is never looked up in the MIME database.
    if (exact == QLatin1String("folder"))
        return names;

    static const QMimeDatabase db;
    const QMimeType type = db.mimeTypeForName(mimeType);
    if (type.isValid()) {
        names << type.iconName() << type.genericIconName();
        for (const QString &ancestor : type.allAncestors()) {
            const QMimeType parent = db.mimeTypeForName(ancestor);
            if (parent.isValid())
                names << parent.iconName() << parent.genericIconName();
        }
    }
    const QString media = mimeType.section(QLatin1Char('/'), 0, 0);
    // For example, "image/png" adds "image-x-generic".
    if (!media.isEmpty())
        names << media + QStringLiteral("-x-generic");
    names << QStringLiteral("unknown");
    // removeDuplicates keeps each name's first position, so the best-first order holds.
    names.removeDuplicates();
    return names;
}

} // namespace

QString MimeIcons::iconName(const QString &mimeType)
{
    if (mimeType.isEmpty() || mimeType == QLatin1String("inode/directory"))
        return QStringLiteral("folder");
    QString name = mimeType;
    return name.replace(QLatin1Char('/'), QLatin1Char('-'));
}

QString MimeIcons::sizeBucket(int size)
{
    // For example, 65 gives "128", 64 and 25 give "64", and 24 gives "24".
    if (size > 64)
        return QStringLiteral("128");
    if (size < 25)
        return QStringLiteral("24");
    return QStringLiteral("64");
}

QString MimeIcons::iconPath(const QString &mimeType, const QString &bucket)
{
    // Workers on several threads ask for the same few types over and over;
    // the MIME database walk is worth remembering.
    static QMutex mutex;
    static QHash<QString, QString> cache;
    // The bucket is part of the key, so one type is cached separately for each size.
    const QString key = bucket + QLatin1Char('|') + mimeType;
    {
        QMutexLocker lock(&mutex);
        const auto it = cache.constFind(key);
        if (it != cache.constEnd())
            return it.value();
    }
    // The lock is not held while searching, so two threads may both search the same key; they
    // insert the same answer. An empty answer is cached too.
    QString found;
    for (const QString &name : candidates(mimeType)) {
        const QString path = resourcePath(bucket, name);
        if (QFile::exists(path)) {
            found = path;
            break;
        }
    }
    QMutexLocker lock(&mutex);
    cache.insert(key, found);
    return found;
}

QImage MimeIcons::getMimeImage(const QString &mimeType, int size)
{
    const QString path = iconPath(mimeType, sizeBucket(size));
    return path.isEmpty() ? QImage() : QImage(path);
}
