#pragma once

#include <QString>

namespace TestSupport {

/** Tags written into a generated audio file. */
struct AudioTags
{
    QString title;
    QString artist;
    QString album;
};

/**
 * Makes a short silent MP3 at @p path with ID3v2 tags (title, artist, album)
 * and, when @p withCover, an APIC frame holding a 32x32 PNG. Runs the real
 * ffmpeg; false when it fails.
 */
bool makeMp3(const QString &path, const AudioTags &tags, bool withCover = true);

/** Makes a short silent M4A at @p path with tags and, when @p withCover, a "covr" item. */
bool makeM4a(const QString &path, const AudioTags &tags, bool withCover = true);

/** Makes a 32x32 red PNG at @p path with ffmpeg. */
bool makePng(const QString &path);

} // namespace TestSupport
