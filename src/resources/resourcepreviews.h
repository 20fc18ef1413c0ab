#pragma once

#include "localresource.h"

#include <QHash>
#include <QString>

/**
 * The pictures of local items: resized images, video frames, icons, covers,
 * posters, type-icon placeholders and the theme style sheet, made by the
 * preview library for a LocalResource and stored as its generated content.
 *
 * This is the hook every LocalResource uses unless another one is installed
 * with LocalResource::setPreviewHook(). It keeps no state of its own; the
 * one instance serves all threads.
 *
 * After each step it carries the outcome back to the item: produced bytes
 * become the item's content (LocalResource::useGeneratedContent), a failed
 * picture sets the custom attribute "cover" to false, and an ffmpeg that
 * can't be run switches LocalResource::generateVidoCovers off for the process.
 */
class ResourcePreviews : public PreviewHook
{
public:
    /**
     * The picture steps of a query, in this order: a resized image
     * ("resize", "width", "height"; processing goes on either way), a video
     * frame ("processVideo" = "getImage" or "getCover" with "imageSize" and
     * "fromSecond"), an icon ("getIcon"), the style sheet ("css"). True
     * when one of the last three produced content.
     */
    bool processPictureQuery(LocalResource *item, const QHash<QString, QString> &params) override;

    /**
     * "cover": the 1200 x 1200 cover when the item has one or is a picture
     * itself, else the 240 x 240 type-icon placeholder. "poster" and
     * "preview": the 1200 x 628 poster when the item has a cover or is an
     * image, else the placeholder. A cover or poster that can't be made
     * (a picture refused as too large to decode, broken or missing) gives
     * the placeholder as well.
     */
    bool makeMetaPicture(LocalResource *item, const QString &kind) override;

    /** The hook LocalResource starts with. */
    static ResourcePreviews *instance();

    /**
     * Requested picture sides above this are served at this size: the
     * picture of one request stays within the memory one request may use.
     */
    static constexpr int MaxRequestedSide = 2048;
};
