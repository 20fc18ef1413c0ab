#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

/**
 * What the preview code needs to know about one local item. Filled by the
 * resource that owns the item; the preview code never looks at the
 * resource tree.
 */
struct PreviewItem
{
    /** Absolute local path of the item (may be a ":/" resource path). */
    QString localPath;
    /** MIME type name; "folder" for a directory. */
    QString mimeType;
    /** The item's cover picture: the item itself for an image, "folder.jpg" for a directory, else "<base>.cover.jpg". */
    QString coverFileName;
    /** The item's custom attributes; only "cover" is read here. */
    QHash<QString, QVariant> customAttributes;
    bool isDir = false;
    bool isImage = false;
    bool isAudio = false;
    bool isVideo = false;
    bool isVector = false;
    /** The process-wide switch that allows frames of videos as covers. */
    bool generateVideoCovers = false;
    /**
     * The item lies in a share: its icons may come from, and are stored in,
     * the desktop's thumbnail cache (ThumbnailCache).
     */
    bool useThumbnailCache = false;

    /** Images, audio and vector pictures carry a picture; videos only while frames may be taken. */
    bool hasIcon() const;
    /** The custom attribute "cover". */
    bool hasCover() const;
    /** The item's file name (last path element), used in log lines. */
    QString fileName() const;
    /** The MIME type as an icon name: "/" becomes "-", an empty type is "folder". */
    QString mimeIconName() const;
};

/**
 * Generated content: the bytes and their content type, plus what the caller
 * has to change on its side after a failure.
 */
struct PreviewResult
{
    QByteArray bytes;
    QString contentType;
    /** The picture could not be made: the caller sets the custom attribute "cover" to false. */
    bool coverFailed = false;
    /** ffmpeg could not be run at all: the caller switches frames of videos off for the process. */
    bool videoToolFailed = false;

    /** Content was produced. */
    bool ok() const { return !bytes.isEmpty(); }
};
