#include "videoframes.h"

#include "imageloader.h"
#include "mimeicons.h"
#include "regularfile.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

QAtomicInteger<int> s_timeoutMs(VideoFrames::DefaultTimeoutMs);
QAtomicInteger<quint32> s_counter(0);

QImage loadScaled(const QString &path, int width, int height)
{
    return ImageLoader::loadToFit(path, QSize(width, height));
}

// A name in the output's folder that no other request uses, still ending in
// ".jpg" so that ffmpeg picks the JPEG writer. The leading dot keeps it out of
// folder listings while ffmpeg writes it.
QString privateName(const QString &output)
{
    const QFileInfo info(output);
    return info.absolutePath()
         + QStringLiteral("/.%1.%2-%3.part.jpg")
               .arg(info.completeBaseName())
               .arg(QCoreApplication::applicationPid())
               .arg(s_counter.fetchAndAddRelaxed(1));
}

void setOutcome(VideoFrames::Outcome *outcome, VideoFrames::Outcome value)
{
    if (outcome)
        *outcome = value;
}

/**
 * ffmpeg reading the video through a descriptor this process opened and
 * found to be a regular file: a FIFO or link put in the video's place after
 * that check is never what ffmpeg reads. The descriptor is handed on to the
 * child only (it is close-on-exec everywhere else) and named "/dev/fd/N",
 * which opens the same file again, so ffmpeg can still seek in it.
 */
class FfmpegProcess : public QProcess
{
public:
    explicit FfmpegProcess(int videoFd)
        : m_videoFd(videoFd)
    {
    }

    QString videoName() const { return QStringLiteral("/dev/fd/%1").arg(m_videoFd); }

protected:
    void setupChildProcess() override
    {
        // In the child between fork and exec: one async-signal-safe call.
        ::fcntl(m_videoFd, F_SETFD, 0);
    }

private:
    int m_videoFd;
};

} // namespace

int VideoFrames::timeoutMs()
{
    return s_timeoutMs.loadRelaxed();
}

void VideoFrames::setTimeoutMs(int ms)
{
    s_timeoutMs.storeRelaxed(ms);
}

QString VideoFrames::seekPosition(int second)
{
    QString position = QStringLiteral("00:");
    if (second > 59) {
        position += QStringLiteral("%1:").arg(second / 60, 2, 10, QLatin1Char('0'));
        second %= 60;
    } else {
        position += QStringLiteral("00:");
    }
    return position + QStringLiteral("%1").arg(second, 2, 10, QLatin1Char('0'));
}

QString VideoFrames::outputPath(const QString &videoPath, int second, bool temporary)
{
    const QFileInfo info(videoPath);
    if (temporary)
        return QStringLiteral("%1/.tmp/%2.%3.jpg").arg(info.absolutePath(), info.baseName()).arg(second);
    return QStringLiteral("%1/%2.cover.jpg").arg(info.absolutePath(), info.baseName());
}

QStringList VideoFrames::ffmpegArguments(const QString &videoPath, int second, const QString &output)
{
    return {QStringLiteral("-y"),
            QStringLiteral("-i"),
            videoPath,
            QStringLiteral("-ss"),
            seekPosition(second),
            QStringLiteral("-vframes"),
            QStringLiteral("1"),
            QStringLiteral("-q:v"),
            QStringLiteral("1"),
            output};
}

QImage VideoFrames::loadVideoArt(const QString &videoPath, const QString &mimeType, int width, int height, int second,
                                 bool temporary, bool overwrite, Outcome *outcome)
{
    const QString output = outputPath(videoPath, second, temporary);
    if (temporary) {
        const QString folder = QFileInfo(output).absolutePath();
        if (!QDir().mkpath(folder)) {
            qWarning().noquote() << "Failed to create: " + folder + " directory!";
            setOutcome(outcome, FolderFailed);
            return QImage();
        }
    }

    if (overwrite && QFile::exists(output))
        QFile::remove(output);

    if (QFile::exists(output)) {
        QImage image = loadScaled(output, width, height);
        if (image.isNull()) {
            qWarning().noquote() << "Failed image load cover image!";
            setOutcome(outcome, LoadFailed);
            return MimeIcons::getMimeImage(mimeType, height);
        }
        setOutcome(outcome, FrameLoaded);
        return image;
    }

    const int videoFd = RegularFile::open(videoPath);
    if (videoFd < 0) {
        qWarning().noquote() << "Video is no regular file:" << videoPath;
        setOutcome(outcome, LoadFailed);
        return MimeIcons::getMimeImage(mimeType, height);
    }
    const QString partial = privateName(output);
    FfmpegProcess ffmpeg(videoFd);
    ffmpeg.setStandardInputFile(QProcess::nullDevice());
    ffmpeg.setStandardOutputFile(QProcess::nullDevice());
    ffmpeg.setStandardErrorFile(QProcess::nullDevice());
    ffmpeg.start(QStringLiteral("ffmpeg"), ffmpegArguments(ffmpeg.videoName(), second, partial));
    // The child has its own copy of the descriptor once it runs (or never will).
    const bool started = ffmpeg.waitForStarted(timeoutMs());
    ::close(videoFd);
    bool finished = started && ffmpeg.waitForFinished(timeoutMs());
    bool timedOut = false;
    if (!finished && ffmpeg.state() != QProcess::NotRunning) {
        // A video that makes ffmpeg hang must not hold the worker for ever.
        timedOut = true;
        ffmpeg.kill();
        ffmpeg.waitForFinished(5000);
    }
    if (!finished || ffmpeg.exitStatus() == QProcess::CrashExit) {
        QFile::remove(partial);
        if (timedOut) {
            qWarning().noquote() << "ffmpeg video to image convert timed out:" << videoPath;
            setOutcome(outcome, TimedOut);
        } else {
            qWarning().noquote() << "ffmpeg video to image convert failed: " + ffmpeg.errorString();
            setOutcome(outcome, ToolFailed);
        }
        return MimeIcons::getMimeImage(mimeType, height);
    }

    QString loadFrom = partial;
    if (!temporary) {
        // Only a complete frame from a successful run takes the cover's name;
        // the rename replaces in one step, so a concurrent reader sees the
        // old cover or the new one, never a part of it.
        if (ffmpeg.exitCode() == 0 && QFileInfo(partial).size() > 0
            && std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(output).constData()) == 0) {
            loadFrom = output;
        }
    }
    QImage image = loadScaled(loadFrom, width, height);
    if (loadFrom == partial)
        QFile::remove(partial);
    if (image.isNull()) {
        qWarning().noquote() << "Failed image load after ffmpeg convert!";
        setOutcome(outcome, LoadFailed);
        return MimeIcons::getMimeImage(mimeType, height);
    }
    setOutcome(outcome, FrameLoaded);
    return image;
}
