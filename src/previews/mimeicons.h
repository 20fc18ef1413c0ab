#pragma once

#include <QImage>
#include <QString>

/**
 * The file-type icons compiled into the program (collection `mime_icons`,
 * ":/filemanager/mimetypes/<bucket>/<name>.png").
 *
 * Every type resolves to an icon: the exact name first, then the icon names
 * the MIME database gives for the type and its ancestors, then the generic
 * icon of its media kind, and at last "unknown". A placeholder is never empty.
 */
class MimeIcons
{
public:
    /** The icon name of a MIME type: "/" becomes "-"; empty, "folder" and inode/directory are "folder". */
    static QString iconName(const QString &mimeType);
    /** The size bucket for a requested size: "128" above 64, "24" below 25, else "64". */
    static QString sizeBucket(int size);
    /** The resource path of the icon for `mimeType` in `bucket`, after the fallback chain. */
    static QString iconPath(const QString &mimeType, const QString &bucket);
    /** The icon for `mimeType` in the bucket of `size` (getMimeImage). */
    static QImage getMimeImage(const QString &mimeType, int size);
};
