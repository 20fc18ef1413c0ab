#pragma once

#include <QSize>
#include <QtGlobal>

class QIODevice;

/**
 * What a JPEG decoder will have to hold before the first pixel comes out,
 * read from the frame header (SOF) and the first scan header (SOS) without
 * decoding anything.
 *
 * Baseline pictures whose first scan carries every component decode a few
 * rows at a time. Progressive pictures, and sequential ones that send their
 * components in separate scans, make the decoder keep the DCT coefficients
 * of the whole picture (two bytes per sample of every component, at full
 * size whatever the output scale), which is what a small hostile file uses
 * to ask for gigabytes.
 *
 * The walk reads only marker headers, skips segment bodies by seeking, and
 * gives up after a bounded number of segments.
 */
class JpegHeader
{
public:
    /** Reads the header from the start of @p device; the device's position is put back. */
    static JpegHeader read(QIODevice *device);

    /** A frame header and the first scan header were found and make sense. */
    bool isValid() const { return m_valid; }
    QSize size() const { return m_size; }
    /** The decoder keeps the coefficients of the whole picture. */
    bool buffersWholeImage() const { return m_progressive || m_multiScan; }
    /** Bytes of that coefficient buffer; 0 when the picture decodes row by row. */
    qint64 coefficientBytes() const;

private:
    bool m_valid = false;
    bool m_progressive = false;
    bool m_multiScan = false;
    QSize m_size;
    /** Sum over components of their sampled size in 8x8 blocks. */
    qint64 m_blocks = 0;
};
