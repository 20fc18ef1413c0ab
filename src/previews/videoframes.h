#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

/**
 * Still frames of videos, taken by the external `ffmpeg` program.
 *
 * ffmpeg runs with a time limit (30 s by default) and is killed when it
 * exceeds it. It always writes to a name of its own; a cover is renamed into
 * place only once ffmpeg has finished, so a request never reads a
 * half-written cover, and a temporary frame is read from that private name
 * and deleted.
 */
class VideoFrames
{
public:
    /** How the last attempt ended, for callers that need more than the picture. */
    enum Outcome {
        FrameLoaded, ///< a frame (taken now or earlier) was loaded
        LoadFailed,  ///< ffmpeg finished but left nothing loadable, or the cover file was unreadable
        ToolFailed,  ///< ffmpeg could not be started or crashed
        TimedOut,    ///< ffmpeg exceeded the time limit and was killed
        FolderFailed ///< the ".tmp" folder could not be created
    };

    static constexpr int DefaultTimeoutMs = 30000;

    static int timeoutMs();
    /** Changes the time limit for ffmpeg for the whole process (tests use a short one). */
    static void setTimeoutMs(int ms);

    /** The seek position for `second`: 75 gives "00:01:15", 5 gives "00:00:05". */
    static QString seekPosition(int second);
    /** "<dir>/.tmp/<base>.<second>.jpg" when `temporary`, else "<dir>/<base>.cover.jpg". */
    static QString outputPath(const QString &videoPath, int second, bool temporary);
    /** The ffmpeg arguments that write one frame at `second` of `videoPath` to `output`. */
    static QStringList ffmpegArguments(const QString &videoPath, int second, const QString &output);

    /**
     * A frame of the video at `videoPath`, scaled to fit (width, height)
     * keeping the aspect ratio (loadVideoArt). An existing cover is reused
     * unless `overwrite`. When no frame can be had, the type icon of
     * `mimeType` in the bucket of `height` is the answer. `outcome` tells
     * how it went; ToolFailed means ffmpeg isn't usable on this machine.
     */
    static QImage loadVideoArt(const QString &videoPath, const QString &mimeType, int width, int height, int second,
                               bool temporary, bool overwrite, Outcome *outcome = nullptr);
};
