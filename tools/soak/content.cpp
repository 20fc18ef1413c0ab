/*
 * Turns a 64-bit seed into reproducible contents: raw random bytes, a JPEG of coloured rectangles,
 * or a random size with a fixed spread. Each generator folds the seed to 32 bits by XOR of its two
 * halves, so seeds that fold to the same value give the same output.
 */
#include "content.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

namespace Content {

QByteArray bytes(quint64 seed, qint64 size)
{
    QByteArray data(int(size), Qt::Uninitialized);
    QRandomGenerator generator{quint32(seed ^ (seed >> 32))};
    const int words = int(size / 4);
    // Whole 32-bit words are filled in one go; the last size % 4 bytes, such as 2 of a 10-byte
    // file, are drawn one at a time below.
    generator.fillRange(reinterpret_cast<quint32*>(data.data()), words);
    for (qint64 i = qint64(words) * 4; i < size; ++i)
        data[int(i)] = char(generator.generate());
    return data;
}

QByteArray photo(quint64 seed)
{
    QRandomGenerator generator{quint32(seed ^ (seed >> 32))};
    static const QSize sizes[] = {{320, 240}, {800, 600}, {1600, 1200}, {600, 900}};
    const QSize size = sizes[generator.bounded(4)];
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor::fromRgb(generator.generate()));
    QPainter painter(&image);
    for (int i = 0; i < 40; ++i) {
        painter.fillRect(int(generator.bounded(size.width())), int(generator.bounded(size.height())),
                         int(generator.bounded(200)) + 10, int(generator.bounded(200)) + 10,
                         QColor::fromRgb(generator.generate()));
    }
    painter.end();
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return data;
}

qint64 randomSize(QRandomGenerator& random, qint64 maxSize)
{
    const int kind = int(random.bounded(100));
    qint64 size = 0;
    // The odds are 3 % empty, 57 % 1 B to 64 KiB, 30 % 64 KiB to just under 1088 KiB, 8 % 1 MiB
    // plus up to a quarter of maxSize, and 2 % anywhere up to maxSize; every case is then capped
    // at maxSize.
    if (kind < 3)
        size = 0;
    else if (kind < 60)
        size = random.bounded(64 * 1024) + 1;
    else if (kind < 90)
        size = random.bounded(1024 * 1024) + 64 * 1024;
    else if (kind < 98)
        size = qint64(random.generateDouble() * double(maxSize) / 4) + qint64(1024) * 1024;
    else
        size = qint64(random.generateDouble() * double(maxSize));
    return qMin(size, maxSize);
}

} // namespace Content
