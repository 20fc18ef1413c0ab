/*
 * Derived answers about a PreviewItem's fields: whether it carries a picture or a cover, its file
 * name, and its MIME type as an icon name.
 */
#include "previewitem.h"

#include <QFileInfo>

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
