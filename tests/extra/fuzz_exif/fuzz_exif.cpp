// Feeds arbitrary bytes to the EXIF reader, both as a whole JPEG stream and
// as a bare TIFF-structured block, and touches every value it returns.

#include "exifstructures.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

namespace {

// Calls every conversion of a value. The sums go into a volatile, so the calls cannot be dropped
// as unused.
void touch(const QExifValue &value)
{
    volatile quint32 sink = value.toLong() + value.toShort() + quint32(value.count());
    sink += quint32(value.toString().size() + value.toByteArray().size());
    sink += quint32(value.toLongVector().size() + value.toShortVector().size() + value.toByteVector().size());
    sink += quint32(value.toRationalVector().size() + value.toSignedRationalVector().size());
    (void)sink;
}

// Visits every tag listed in all three groups, then the thumbnail data and orientation.
void touchAll(const QExifImageHeader &header)
{
    for (QExifImageHeader::ImageTag tag : header.imageTags())
        touch(header.value(tag));
    for (QExifImageHeader::ExifExtendedTag tag : header.extendedTags())
        touch(header.value(tag));
    for (QExifImageHeader::GpsTag tag : header.gpsTags())
        touch(header.value(tag));
    volatile int size = header.thumbnailData().size();
    (void)size;
    touch(header.thumbnailOrientation());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One copy of the input is used by both parse paths below.
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    {
        // Each parse gets its own buffer and header, so the first parse cannot affect the second.
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QExifImageHeader header;
        header.loadFromJpeg(&buffer);
        touchAll(header);
    }
    {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QExifImageHeader header;
        // The same bytes are read again as a bare TIFF-structured block, with no JPEG wrapper.
        header.read(&buffer);
        touchAll(header);
    }
    // Always 0; only a crash or sanitizer report counts as a finding.
    return 0;
}
