#include "resourcepreviews.h"

#include "localfilebackend.h"
#include "previewitem.h"
#include "previewmaker.h"
#include "previewquery.h"

#include <QDebug>
#include <QFileInfo>

namespace {

const QString kCover = QStringLiteral("cover");

/** Whether @p item lies in a share rather than among the document root's items or the theme. */
bool insideShare(LocalResource *item)
{
    LocalResource *top = item;
    for (LocalResource *up = item->getParentResource_ptr(); up; up = up->getParentResource_ptr())
        top = up;
    // The document root and the theme are rooted at "/", a share at its name.
    return top->getRemotePath() != QLatin1String("/");
}

/** What the preview code needs to know about @p item, read once per request. */
PreviewItem previewItemOf(LocalResource *item)
{
    PreviewItem preview;
    preview.localPath = item->getLocalPath();
    const QFileInfo info(preview.localPath);
    if (item->getCurrentBackendType() == 1) {
        preview.mimeType = item->getContentType();
        preview.isDir = item->isDir();
    } else {
        // Generated content has replaced type and kind in the item's record
        // ("image/jpg", a file); the pictures are about the item on disk.
        preview.isDir = info.isDir();
        preview.mimeType = preview.isDir ? QStringLiteral("folder") : LocalFileBackend::mimeNameFor(info);
    }
    preview.coverFileName = LocalFileBackend::coverFileName(info);
    preview.customAttributes = item->getCustomAttributes();
    // A FIFO, socket or device named like a picture or a song has no
    // picture to read (and a FIFO would never answer): it gets its type's icon.
    const bool hasContent = info.isDir() || info.isFile();
    preview.isImage = hasContent && item->isImage();
    preview.isAudio = hasContent && item->isAudio();
    preview.isVideo = hasContent && item->isVideo();
    preview.isVector = hasContent && item->isVector();
    preview.generateVideoCovers = LocalResource::generateVidoCovers.load();
    preview.useThumbnailCache = insideShare(item);
    return preview;
}

/**
 * Carries the outcome of one step back to the item, and into @p preview so
 * that the later steps of the same request see it as the item does. True
 * when the step produced content.
 */
bool finish(LocalResource *item, PreviewItem &preview, const PreviewResult &result)
{
    if (result.coverFailed) {
        item->setCustomAttribute(kCover, false);
        preview.customAttributes.insert(kCover, false);
    }
    if (result.videoToolFailed) {
        // ffmpeg can't run on this machine: don't make every later request wait for it again.
        LocalResource::generateVidoCovers = false;
        preview.generateVideoCovers = false;
    }
    if (!result.ok())
        return false;
    item->useGeneratedContent(result.bytes, result.contentType);
    return true;
}

int boundedSide(int side)
{
    return qMin(side, ResourcePreviews::MaxRequestedSide);
}

} // namespace

ResourcePreviews *ResourcePreviews::instance()
{
    static ResourcePreviews hook;
    return &hook;
}

bool ResourcePreviews::processPictureQuery(LocalResource *item, const QHash<QString, QString> &params)
{
    PreviewItem preview = previewItemOf(item);
    const QString jpg = QStringLiteral("jpg");

    // A resized copy of a picture; a later step may still replace it.
    if (preview.isImage && params.contains(QStringLiteral("resize")) && params.contains(QStringLiteral("width"))
        && params.contains(QStringLiteral("height"))) {
        bool ok = false;
        const int width = PreviewQuery::toInt(params.value(QStringLiteral("width")), &ok);
        if (ok)
            finish(item, preview, PreviewMaker::doResizeImg(preview, boundedSide(width), jpg));
    }

    if (preview.generateVideoCovers && preview.isVideo && params.contains(QStringLiteral("processVideo"))) {
        bool ok = false;
        const int size = PreviewQuery::toInt(params.value(QStringLiteral("imageSize")), &ok);
        bool secondOk = false;
        const int second = PreviewQuery::toInt(params.value(QStringLiteral("fromSecond")), &secondOk);
        const QString action = params.value(QStringLiteral("processVideo"));
        if (secondOk && action == QLatin1String("getImage")) {
            if (finish(item, preview,
                       PreviewMaker::doResizeVideo(preview, boundedSide(size), jpg, second, true, false)))
                return true;
        } else if (secondOk && action == QLatin1String("getCover")) {
            if (finish(item, preview,
                       PreviewMaker::doResizeVideo(preview, boundedSide(size), jpg, second, false, true)))
                return true;
        }
    }

    if (params.contains(QStringLiteral("getIcon"))) {
        bool ok = false;
        const int size = PreviewQuery::toInt(params.value(QStringLiteral("getIcon")), &ok);
        // Items without a picture of their own or a cover fall through to the meta items.
        if (ok && (preview.hasIcon() || preview.hasCover())) {
            if (finish(item, preview, PreviewMaker::doResizeImg(preview, boundedSide(size), QStringLiteral("png"))))
                return true;
            qWarning().noquote() << "Could not resize" << item->fileName();
        }
    }

    if (params.contains(QStringLiteral("css")) && finish(item, preview, PreviewMaker::makeCss(preview)))
        return true;
    return false;
}

bool ResourcePreviews::makeMetaPicture(LocalResource *item, const QString &kind)
{
    PreviewItem preview = previewItemOf(item);
    bool done = false;
    if (kind == kCover) {
        bool tried = false;
        if (preview.hasCover()) {
            tried = true;
            done = finish(item, preview, PreviewMaker::makeCoverImage(preview));
        }
        // A second try would read the same picture the same way; only an
        // item whose "cover" attribute was off gets its first try here.
        if (!done && !tried && preview.hasIcon())
            done = finish(item, preview, PreviewMaker::makeCoverImage(preview));
    } else if (kind == QLatin1String("poster") || kind == QLatin1String("preview")) {
        if (preview.hasCover() || preview.isImage)
            done = finish(item, preview, PreviewMaker::makePosterImage(preview));
    } else {
        return false;
    }
    // A picture that can't be made (refused as too large to decode, broken,
    // missing) shows the type icon, as an item without a picture does.
    if (!done)
        done = finish(item, preview, PreviewMaker::makeMimeImage(preview));
    return done;
}
