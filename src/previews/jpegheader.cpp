/*
 * Walks a JPEG's marker segments from the start of a seekable device as far as the first scan
 * header, without decoding any data. Along the way, read records the frame size, whether the frame
 * is progressive, whether the first scan carries fewer components than the frame, and how many 8x8
 * blocks the components fill. coefficientBytes turns that block count into bytes, but only when
 * buffersWholeImage says the decoder keeps every coefficient. Once the walk ends, the device is
 * seeked back to where it was, so a reader sharing it can carry on.
 */
#include "jpegheader.h"

#include <QIODevice>

namespace {

// Enough for EXIF, XMP, ICC profiles and tables in front of the frame; a
// file that needs more segments than this before its first scan is refused.
constexpr int kMaxSegments = 64;

quint16 be16(const uchar *p)
{
    return quint16((p[0] << 8) | p[1]);
}

bool readExactly(QIODevice *device, uchar *into, qint64 size)
{
    return device->read(reinterpret_cast<char *>(into), size) == size;
}

bool isFrameMarker(uchar marker)
{
    // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool isProgressiveFrame(uchar marker)
{
    return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

} // namespace

// For example, a 16x16 frame with Y sampled 2x2 and Cb, Cr at 1x1 gives 16 + 4 + 4 = 24 blocks, so
// 24 * 64 * 2 = 3072 bytes.
qint64 JpegHeader::coefficientBytes() const
{
    // One 16-bit coefficient per sample, 64 per block.
    return buffersWholeImage() ? m_blocks * 64 * 2 : 0;
}

JpegHeader JpegHeader::read(QIODevice *device)
{
    JpegHeader header;
    // Null, unreadable and sequential devices are refused because the walk seeks both forwards and
    // back. The header stays invalid.
    if (!device || !device->isReadable() || device->isSequential())
        return header;
    const qint64 start = device->pos();
    uchar soi[2];
    if (!device->seek(0))
        return header;
    int components = 0;
    bool haveFrame = false;
    // Anything that does not start with the SOI marker FF D8 leaves the header invalid.
    if (readExactly(device, soi, 2) && soi[0] == 0xFF && soi[1] == 0xD8) {
        for (int segment = 0; segment < kMaxSegments; ++segment) {
            uchar marker[2];
            // Fill bytes and markers without a length each use up one of the kMaxSegments turns.
            if (!readExactly(device, marker, 2) || marker[0] != 0xFF)
                break;
            if (marker[1] == 0xFF) {
                // Fill byte before a marker: step back one and read again.
                device->seek(device->pos() - 1);
                continue;
            }
            if (marker[1] == 0x01 || (marker[1] >= 0xD0 && marker[1] <= 0xD7))
                continue; // markers without a length
            uchar lengthBytes[2];
            if (!readExactly(device, lengthBytes, 2))
                break;
            // The length counts its own two bytes. That is why anything below 2 is refused and the
            // body is skipped to bodyStart + length - 2.
            const int length = be16(lengthBytes);
            if (length < 2)
                break;
            const qint64 bodyStart = device->pos();
            if (isFrameMarker(marker[1])) {
                uchar frame[6];
                // The frame body holds the precision, height, width and component count: six
                // bytes, plus the two length bytes, make 8.
                if (length < 8 || !readExactly(device, frame, 6))
                    break;
                const int height = be16(frame + 1);
                const int width = be16(frame + 3);
                components = frame[5];
                // Each component spec is three bytes: an id, a sampling byte (horizontal factor in
                // the high nibble, vertical in the low), and a table number.
                if (width == 0 || height == 0 || components == 0 || length < 8 + 3 * components)
                    break;
                // The component count is one byte, so at most 255 specs ever fit.
                uchar spec[3 * 255];
                if (!readExactly(device, spec, qint64(3) * components))
                    break;
                // Both maxima start at 1, so a frame whose factors are all zero cannot divide by
                // zero below.
                int hMax = 1;
                int vMax = 1;
                for (int c = 0; c < components; ++c) {
                    hMax = qMax(hMax, spec[3 * c + 1] >> 4);
                    vMax = qMax(vMax, spec[3 * c + 1] & 0x0F);
                }
                qint64 blocks = 0;
                // With hMax = vMax = 2 and width 16, the Y component gets (32 + 15) / 16 + 2 = 4
                // columns and 4 rows, which is 16 blocks.
                for (int c = 0; c < components; ++c) {
                    const int h = qMax(1, spec[3 * c + 1] >> 4);
                    const int v = qMax(1, spec[3 * c + 1] & 0x0F);
                    // The decoder pads each component to whole MCUs.
                    const qint64 cols = (qint64(width) * h + qint64(8) * hMax - 1) / (qint64(8) * hMax) + h;
                    const qint64 rows = (qint64(height) * v + qint64(8) * vMax - 1) / (qint64(8) * vMax) + v;
                    blocks += cols * rows;
                }
                header.m_size = QSize(width, height);
                header.m_blocks = blocks;
                header.m_progressive = isProgressiveFrame(marker[1]);
                haveFrame = true;
            } else if (marker[1] == 0xDA) {
                uchar count = 0;
                if (!haveFrame || !readExactly(device, &count, 1))
                    break;
                // Only a scan header that follows a frame header makes the result valid.
                header.m_multiScan = count < components;
                header.m_valid = true;
                break;
            } else if (marker[1] == 0xD9) {
                break;
            }
            if (!device->seek(bodyStart + length - 2))
                break;
        }
    }
    device->seek(start);
    return header;
}
