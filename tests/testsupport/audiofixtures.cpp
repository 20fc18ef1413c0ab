/*
 * Generates tiny silent audio files and a PNG for tests by running an external ffmpeg process.
 * makeMp3 and makeM4a only choose the codec arguments and hand them to makeAudio. makeAudio builds
 * one ffmpeg command from a generated silent mono source, an optional cover image written first by
 * makePng beside the target, and the non-empty tags. A result counts as success only when ffmpeg
 * exits normally with code zero and the output file is non-empty.
 */
#include "audiofixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

namespace TestSupport {

namespace {

// Logging is limited to errors and -y overwrites an existing output. A run longer than 30 s is
// killed and reaped, then reported as failure.
bool runFfmpeg(const QStringList &args)
{
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-y"} + args);
    if (!ffmpeg.waitForFinished(30000)) {
        ffmpeg.kill();
        ffmpeg.waitForFinished(5000);
        return false;
    }
    return ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

QStringList metadata(const AudioTags &tags)
{
    QStringList args;
    // Empty tag values add no -metadata pair, so that tag is simply absent from the file.
    auto add = [&args](const char *key, const QString &value) {
        if (!value.isEmpty())
            args << QStringLiteral("-metadata") << QStringLiteral("%1=%2").arg(QLatin1String(key), value);
    };
    add("title", tags.title);
    add("artist", tags.artist);
    add("album", tags.album);
    return args;
}

bool makeAudio(const QString &path, const AudioTags &tags, bool withCover, const QStringList &codec)
{
    QStringList args{"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono"};
    QString cover;
    if (withCover) {
        // The cover source sits beside the target and is removed after ffmpeg runs, whether the
        // run succeeded or not.
        cover = path + QStringLiteral(".cover-src.png");
        if (!makePng(cover))
            return false;
        args << "-i" << cover;
    }
    args << "-t"
         << "0.3"
         << "-map"
         << "0:a";
    // Input 1 is the cover. Mapping it as a PNG stream with the attached_pic disposition stores it
    // as embedded artwork alongside the audio.
    if (withCover)
        args << "-map"
             << "1:v"
             << "-c:v"
             << "png"
             << "-disposition:v"
             << "attached_pic";
    args << codec << metadata(tags) << path;
    const bool ok = runFfmpeg(args);
    if (withCover)
        QFile::remove(cover);
    // A zero exit code is not enough on its own: the output must also exist with some content.
    return ok && QFileInfo(path).size() > 0;
}

} // namespace

bool makePng(const QString &path)
{
    return runFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", path});
}

bool makeMp3(const QString &path, const AudioTags &tags, bool withCover)
{
    return makeAudio(path, tags, withCover, {"-c:a", "libmp3lame", "-id3v2_version", "3"});
}

bool makeM4a(const QString &path, const AudioTags &tags, bool withCover)
{
    return makeAudio(path, tags, withCover, {"-c:a", "aac"});
}

} // namespace TestSupport
