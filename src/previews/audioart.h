#pragma once

#include <QImage>
#include <QString>

/**
 * Cover pictures embedded in audio files, read through TagLib.
 */
class AudioArt
{
public:
    /**
     * The first embedded picture of the audio file at `path`, scaled to fit
     * (width, height) keeping its aspect ratio (loadAudioArt). MP3 files
     * ("mp3" suffix, any case) are read for ID3v2 "APIC" frames, all other
     * audio as MP4 for "covr". Null when there is none.
     */
    static QImage loadAudioArt(const QString &path, int width, int height);

    /**
     * The encoded bytes of that picture, empty when there is none. A file
     * whose tag (MP3) or largest tag item (MP4) is larger than the decode
     * budget of ImageLoader is not read: the warning "Audio tag too large
     * to read:" with the path and the size, and no picture.
     */
    static QByteArray embeddedPicture(const QString &path);
};
