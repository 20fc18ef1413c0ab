#pragma once

// Real media files made by the preview tests and the benchmark: JPEGs with
// EXIF blocks, pictures with recognisable regions, videos and audio files
// made with ffmpeg, covers written with TagLib.

#include "previewitem.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

namespace MediaFiles {

/** A picture of w x h whose quadrants are red, green, blue and yellow (clockwise from top left). */
QImage quadrants(int width, int height);
/** `image` as JPEG bytes, with an EXIF orientation when `orientation` > 0. */
QByteArray jpeg(const QImage &image, int orientation = 0, bool littleEndian = true, int quality = 92);
/** Writes `bytes` to `path`; false on failure. */
bool write(const QString &path, const QByteArray &bytes);
/** The stored form of an upright picture for an EXIF orientation (what a turned camera writes). */
QImage stored(const QImage &upright, int orientation);
/** True when `a` and `b` differ by at most `tolerance` per channel. */
bool near(QColor a, QColor b, int tolerance = 40);

/** What an item is, as the node's file backend tells it. */
enum class ItemKind { Image, Audio, Video, Folder, Document };
/**
 * The item at `path` as the node describes it to the preview code, with its
 * kind and its "cover" attribute given by the test: the MIME type from the
 * MIME database, the cover file where the node looks for it (the picture
 * itself for an image, "folder.jpg" in a folder, "<base>.cover.jpg" beside
 * any other file).
 */
PreviewItem previewItem(const QString &path, ItemKind kind, bool cover, bool videoFrames = false);

/** Full path of the real ffmpeg, found before a test changes PATH. */
QString realFfmpeg();
/** Runs the real ffmpeg with `arguments` (bounded wait); true on exit code 0. */
bool runFfmpeg(const QStringList &arguments);
/** A test-pattern video of `seconds` at 2 frames per second, 160x120. */
bool makeVideo(const QString &path, int seconds);
/** One second of silence as MP3 or M4A (by suffix). */
bool makeAudio(const QString &path);
/** Adds an ID3v2 APIC frame with `picture` to an MP3. */
bool addApic(const QString &mp3, const QByteArray &picture);
/** Adds a "covr" item with `picture` to an M4A. */
bool addCovr(const QString &m4a, const QByteArray &picture);

/** Sets an environment variable for the lifetime of the object. */
class EnvGuard
{
public:
    EnvGuard(const char *name, const QByteArray &value);
    ~EnvGuard();

private:
    const char *m_name;
    QByteArray m_old;
    bool m_had;
};

} // namespace MediaFiles
