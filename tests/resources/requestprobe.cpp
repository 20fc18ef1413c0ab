/*
 * Measures one resource request in isolation. writeInputs lays hostile pictures and texts into a
 * share folder. run() then starts this same executable again, with the folder, file name and query
 * packed into an environment variable. In that child, runAsChild() finds the variable and
 * childMain() builds a host with the folder as a share and warms it with a plain lookup. It reads
 * the VmHWM peak before and after the queried lookup and the encoding of its reply, then prints
 * one tab-separated line tagged ANSWER, which run() parses into an Answer; a crash, a timeout or
 * any other output becomes Answer::error.
 */
#include "requestprobe.h"

#include "hostresource.h"
#include "linkmessage.h"
#include "linkwire.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <memory>

namespace RequestProbe {

namespace {

// Carries the request spec from run() to the child; its presence is what makes runAsChild() take
// over the process.
const char kSpecVariable[] = "TWK_REQUEST_PROBE";
// First field of the one stdout line run() parses; any other output of the child is skipped.
const char kAnswerTag[] = "ANSWER";
constexpr int kChildTimeoutMs = 180000;

// Peak resident memory of this process in KiB from the VmHWM line, or -1 when the file can't be
// read or has no such line. A line such as "VmHWM:    51234 kB" loses its six-character tag, is
// trimmed, and its first word parses to 51234. As a high-water mark, the difference of two
// readings includes memory freed again in between.
qint64 peakKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Dark cyan ground with a red top-left and a yellow bottom-right quadrant; halves are rounded up
// so no rect has zero size. For 4 x 2000 the red rect is 2 x 1000 at the origin and the yellow one
// 2 x 1000 at (2, 1000); for 1 x 1 yellow paints over red.
QImage pattern(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width, height, Qt::darkCyan);
    painter.fillRect(0, 0, (width + 1) / 2, (height + 1) / 2, Qt::red);
    painter.fillRect(width / 2, height / 2, (width + 1) / 2, (height + 1) / 2, Qt::yellow);
    return image;
}

// True only when the file opened and every byte was written; an empty array still creates an empty
// file and succeeds.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Encodes into memory at quality 90, optionally as a progressive scan; an empty result means the
// writer failed.
QByteArray encoded(const QImage &image, const char *format, bool progressive = false)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(90);
    writer.setProgressiveScanWrite(progressive);
    return writer.write(image) ? bytes : QByteArray();
}

// Bitwise reflected CRC-32 as PNG chunks carry it: start at all ones, shift one bit at a time, XOR
// in the polynomial when the low bit was set (0u - 1 is all ones, 0u - 0 is zero, so no branch),
// and invert at the end.
quint32 crc32Of(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= uchar(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Big-endian length of the data alone, then type and data, then the CRC over type plus data; the
// length is not covered.
QByteArray pngChunk(const char *type, const QByteArray &data)
{
    QByteArray chunk(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), chunk.data());
    const QByteArray body = QByteArray(type) + data;
    chunk += body;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(crc32Of(body), crc.data());
    return chunk + crc;
}

/** A PNG whose header declares @p side x @p side RGB pixels, followed by a few rows of data. */
QByteArray declaredPng(quint32 side)
{
    // IHDR body of 13 bytes; compression, filter and interlace stay zero.
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(side, header.data());
    qToBigEndian<quint32>(side, header.data() + 4);
    header[8] = 8; // bits per channel
    header[9] = 2; // RGB
    // Four rows of zeros, each a filter byte plus three bytes per pixel: for side 100000 that is
    // (1 + 300000) x 4 = 1200004 bytes, while the declared image holds 100000 x 100000 x 3 =
    // 30000000000 bytes.
    QByteArray rows(int((1 + side * 3) * 4), '\0');
    // qCompress gives a zlib stream behind a length of its own.
    const QByteArray packed = qCompress(rows, 9).mid(4);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", packed)
         + pngChunk("IEND", QByteArray());
}

/** A GIF whose screen and only image declare @p side x @p side pixels, with one code of data. */
QByteArray declaredGif(quint16 side)
{
    QByteArray gif("GIF89a");
    // Logical screen: little-endian width and height, then flags, background index and aspect.
    QByteArray screen(7, '\0');
    qToLittleEndian<quint16>(side, screen.data());
    qToLittleEndian<quint16>(side, screen.data() + 2);
    screen[4] = char(0x80); // a global colour table of two entries
    gif += screen + QByteArray("\0\0\0\xff\xff\xff", 6);
    // Image descriptor: separator, left and top at zero, width and height at offsets 5 and 7, zero
    // flags so no local colour table.
    QByteArray descriptor(10, '\0');
    descriptor[0] = ',';
    qToLittleEndian<quint16>(side, descriptor.data() + 5);
    qToLittleEndian<quint16>(side, descriptor.data() + 7);
    gif += descriptor + QByteArray("\x02\x02\x4c\x01\x00;", 6);
    return gif;
}

// Appends "keyN = value N" lines until the text reaches the requested size, so it can overshoot by
// up to one line.
QByteArray keyValueLines(int bytes)
{
    QByteArray text;
    text.reserve(bytes);
    for (int i = 0; text.size() < bytes; ++i)
        text += "key" + QByteArray::number(i) + " = value " + QByteArray::number(i) + "\n";
    return text;
}

// The spec must split into exactly three lines (folder, file name, query), else exit code 2; a
// name or query holding a newline fails the same way.
int childMain(const QByteArray &spec)
{
    const QList<QByteArray> parts = spec.split('\n');
    if (parts.size() != 3)
        return 2;
    const QString folder = QString::fromUtf8(parts.at(0));
    const QString name = QString::fromUtf8(parts.at(1));
    const QString query = QString::fromUtf8(parts.at(2));

    // The document root is an empty temporary folder; only the share "Share" points at the real
    // files, so the path is always Share plus the file name.
    QTemporaryDir docRoot;
    HostResource host(QStringLiteral("probehost"), docRoot.path(), QStringLiteral(":/filemanager/customtheme"));
    host.addLocalResource(QStringLiteral("Share"), folder);
    const QStringList path{QStringLiteral("Share"), name};

    // What a node that has served requests holds already: the image
    // plugins, the MIME database, the share's records.
    QImageReader::supportedImageFormats();
    // Done before the first peak reading so one-time costs stay out of the growth; the clone is
    // deleted only when it reports isCopy().
    CloudResource *plain = host.getChildClone(path, QString(), false);
    if (plain && plain->isCopy())
        delete plain;

    // Everything up to the second reading counts: the queried lookup, getData() and the encoding
    // of the reply.
    const qint64 before = peakKiB();
    CloudResource *item = host.getChildClone(path, query, false);
    if (!item || !item->exists()) {
        // A two-field line, which run() reports as an error because it expects eight fields.
        printf("%s\tnot found\n", kAnswerTag);
        return 1;
    }
    const QHash<QString, QVariant> data = item->getData();
    qint64 replyBytes = 0;
    {
        // The reply is written into a memory buffer only to measure the frame's size.
        LinkMessage reply;
        reply.setMessageType(LinkMessage::FileInfo);
        reply.setResultCode(LinkMessage::OK);
        reply.setData(data);
        QBuffer frame;
        frame.open(QIODevice::WriteOnly);
        LinkWire::writeFrame(&frame, reply);
        replyBytes = frame.size();
    }
    const qint64 after = peakKiB();
    // The peak was already read, so freeing the clone here no longer changes the growth.
    if (item->isCopy())
        delete item;

    const QByteArray generated = data.value(QStringLiteral("bytesToCache")).toByteArray();
    QBuffer buffer;
    buffer.setData(generated);
    buffer.open(QIODevice::ReadOnly);
    // With nothing generated the size is QSize(), printed as -1 and -1, which run() turns back
    // into an invalid size.
    const QSize picture = generated.isEmpty() ? QSize() : QImageReader(&buffer).size();
    const bool cover = data.value(QStringLiteral("customAttributes")).toHash().value(QStringLiteral("cover")).toBool();
    // Eight fields in the order run() reads them: tag, content type, generated bytes, width,
    // height, cover flag, reply bytes, peak growth in KiB.
    printf("%s\t%s\t%lld\t%d\t%d\t%d\t%lld\t%lld\n", kAnswerTag,
           qPrintable(data.value(QStringLiteral("contentType")).toString()), qint64(generated.size()), picture.width(),
           picture.height(), cover ? 1 : 0, replyBytes, after - before);
    // stdout goes to a pipe to the parent, so it is flushed before returning.
    fflush(stdout);
    return 0;
}

} // namespace

// Writes every input and returns them with fileSize read from disk; any failure returns an empty
// vector instead of a partial list.
QVector<Input> writeInputs(const QString &folder)
{
    struct Made
    {
        Input input;
        QByteArray bytes;
        qint64 sparseSize;
    };
    // Encoded once so the truncated entry can keep the first half of its bytes.
    const QByteArray photo = encoded(pattern(2000, 1500), "jpeg");
    const QVector<Made> made{
        {{"thin.jpg", "JPEG 4 x 2000", Kind::Picture, QSize(4, 2000)}, encoded(pattern(4, 2000), "jpeg"), 0},
        {{"tall.jpg", "JPEG 5 x 1700", Kind::Picture, QSize(5, 1700)}, encoded(pattern(5, 1700), "jpeg"), 0},
        {{"wide.jpg", "JPEG 2000 x 4", Kind::Picture, QSize(2000, 4)}, encoded(pattern(2000, 4), "jpeg"), 0},
        {{"photo.jpg", "JPEG 4000 x 3000", Kind::Picture, QSize(4000, 3000)}, encoded(pattern(4000, 3000), "jpeg"), 0},
        {{"truncated.jpg", "JPEG 2000 x 1500 cut after half its bytes", Kind::Picture, QSize(2000, 1500)},
         photo.left(photo.size() / 2),
         0},
        {{"progressive.jpg", "progressive JPEG 6000 x 4000", Kind::Refused, QSize(6000, 4000)},
         encoded(pattern(6000, 4000), "jpeg", true),
         0},
        {{"bomb.png", "PNG declaring 100000 x 100000", Kind::Refused, QSize(100000, 100000)}, declaredPng(100000), 0},
        {{"bomb.gif", "GIF declaring 8000 x 8000", Kind::Refused, QSize(8000, 8000)}, declaredGif(8000), 0},
        {{"dot.png", "PNG 1 x 1", Kind::Picture, QSize(1, 1)}, encoded(pattern(1, 1), "png"), 0},
        {{"empty.jpg", "empty file", Kind::NoPicture, QSize()}, QByteArray(), 0},
        {{"line.txt", "text of 300 MiB without a newline", Kind::NoPicture, QSize()},
         QByteArray(),
         300LL * 1024 * 1024},
        {{"keys.log", "8 MiB of key = value lines", Kind::NoPicture, QSize()}, keyValueLines(8 * 1024 * 1024), 0},
    };
    QVector<Input> inputs;
    for (const Made &m : made) {
        const QString path = QDir(folder).filePath(m.input.name);
        // Sparse entry: resize extends the new file with a hole, so 300 MiB reports 314572800
        // bytes without writing them. Otherwise empty bytes are accepted only for empty.jpg;
        // elsewhere they mean encoded() failed.
        if (m.sparseSize > 0) {
            // A hole reads as zero bytes: a huge text without a newline that costs no disk.
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || !file.resize(m.sparseSize))
                return {};
        } else if ((m.bytes.isEmpty() && m.input.name != QLatin1String("empty.jpg")) || !writeBytes(path, m.bytes)) {
            return {};
        }
        Input input = m.input;
        input.fileSize = QFileInfo(path).size();
        inputs.append(input);
    }
    return inputs;
}

QStringList queries()
{
    return {QStringLiteral("getIcon=64"), QStringLiteral("cover"), QStringLiteral("poster"),
            QStringLiteral("preview"),    QStringLiteral("css"),   QStringLiteral("readme")};
}

Answer run(const QString &folder, const QString &name, const QString &query)
{
    Answer answer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kSpecVariable), folder + QLatin1Char('\n') + name + QLatin1Char('\n') + query);
    // Under AddressSanitizer freed memory waits in a quarantine before it is
    // used again, which would add every allocation of the request to the peak.
    QStringList asan = env.value(QStringLiteral("ASAN_OPTIONS")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // Appended to whatever options the environment already carries.
    asan << QStringLiteral("quarantine_size_mb=0") << QStringLiteral("thread_local_quarantine_size_kb=0")
         << QStringLiteral("detect_leaks=0");
    env.insert(QStringLiteral("ASAN_OPTIONS"), asan.join(QLatin1Char(':')));

    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    // Started with no arguments; the child recognises itself only by the spec variable.
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    // A child that doesn't finish in time is killed; ran stays false.
    if (!child.waitForFinished(kChildTimeoutMs)) {
        child.kill();
        child.waitForFinished(5000);
        answer.error = QStringLiteral("no answer within %1 ms").arg(kChildTimeoutMs);
        return answer;
    }
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.value(0) != kAnswerTag)
            continue;
        // The child's "not found" line lands here, with the line itself as the error.
        if (fields.size() != 8) {
            answer.error = QString::fromUtf8(line);
            return answer;
        }
        answer.ran = true;
        answer.contentType = QString::fromUtf8(fields.at(1));
        answer.generatedBytes = fields.at(2).toLongLong();
        answer.pictureSize = QSize(fields.at(3).toInt(), fields.at(4).toInt());
        // A width or height of zero or -1 means no picture, stored as an invalid QSize.
        if (answer.pictureSize.isEmpty())
            answer.pictureSize = QSize();
        answer.cover = fields.at(5) == "1";
        answer.replyBytes = fields.at(6).toLongLong();
        answer.peakGrowthKiB = fields.at(7).toLongLong();
        return answer;
    }
    // No tagged line: report how the child ended and the last 2000 bytes of its stderr.
    answer.error = QStringLiteral("child ended (%1, status %2) without an answer: %3")
                       .arg(child.exitStatus() == QProcess::CrashExit ? "crashed" : "exited")
                       .arg(child.exitCode())
                       .arg(QString::fromLocal8Bit(child.readAllStandardError().right(2000)));
    return answer;
}

// False when the spec variable is unset or empty; otherwise stores childMain's code (0 answered, 1
// not found, 2 bad spec).
bool runAsChild(int *exitCode)
{
    const QByteArray spec = qgetenv(kSpecVariable);
    if (spec.isEmpty())
        return false;
    *exitCode = childMain(spec);
    return true;
}

} // namespace RequestProbe
