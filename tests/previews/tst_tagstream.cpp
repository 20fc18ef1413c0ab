// The stream TagLib reads tags through: every read, seek and length answers
// as the file itself would, whether the bytes come from its window or not,
// and tags at both ends of a file larger than the window are found.
#include "filetree.h"
#include "tagstream.h"

#include <QRandomGenerator>
#include <QtTest>

#include <fileref.h>
#include <id3v1tag.h>
#include <id3v2tag.h>
#include <mpegfile.h>
#include <tag.h>

#include <fcntl.h>
#include <unistd.h>

using TestSupport::FileTree;

namespace {

/** A file of @p size bytes that differ from their neighbours, so that a misplaced read shows. */
QByteArray patterned(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 251) & 0xff);
    return bytes;
}

QByteArray toQt(const TagLib::ByteVector &v)
{
    return QByteArray(v.data(), int(v.size()));
}

} // namespace

class TestTagStream : public QObject
{
    Q_OBJECT

private slots:
    void reads_answerAsTheFile_data();
    void reads_answerAsTheFile();
    void tagsAtBothEnds_ofFileLargerThanWindow_areRead();
};

void TestTagStream::reads_answerAsTheFile_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::newRow("empty") << 0;
    QTest::newRow("smaller than the window") << 5000;
    QTest::newRow("a few windows") << 300 * 1024;
}

void TestTagStream::reads_answerAsTheFile()
{
    QFETCH(int, fileSize);
    FileTree tree;
    const QByteArray content = patterned(fileSize);
    const QString path = tree.addFile("data.bin", content);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    TagStream stream(fd, QFile::encodeName(path));
    QCOMPARE(stream.length(), long(fileSize));

    // Forward, backward, far jumps, reads larger than a window and reads
    // past the end, in an order fixed by the seed.
    QRandomGenerator random(20261213);
    long expectedPos = 0;
    for (int step = 0; step < 400; ++step) {
        const int kind = random.bounded(4);
        if (kind == 0) {
            stream.seek(long(random.bounded(fileSize + 100)), TagLib::IOStream::Beginning);
            expectedPos = stream.tell();
        } else if (kind == 1) {
            const long back = -long(random.bounded(2000));
            stream.seek(back, TagLib::IOStream::End);
            expectedPos = qMax(0L, long(fileSize) + back);
        } else if (kind == 2) {
            const long by = long(random.bounded(4000)) - 2000;
            stream.seek(by, TagLib::IOStream::Current);
            expectedPos = qMax(0L, expectedPos + by);
        }
        QCOMPARE(stream.tell(), expectedPos);
        const unsigned long length = random.bounded(8) == 0 ? 70000 + random.bounded(70000) : random.bounded(300) + 1;
        const QByteArray got = toQt(stream.readBlock(length));
        const QByteArray expected = expectedPos >= fileSize ? QByteArray() : content.mid(int(expectedPos), int(length));
        QVERIFY2(got == expected,
                 qPrintable(QStringLiteral("step %1: %2 bytes at %3").arg(step).arg(length).arg(expectedPos)));
        expectedPos += got.size();
        QCOMPARE(stream.tell(), expectedPos);
    }
    ::close(fd);
}

void TestTagStream::tagsAtBothEnds_ofFileLargerThanWindow_areRead()
{
    FileTree tree;
    // Frames of silence would do as well; TagLib needs no valid audio to find the tags.
    const QString path = tree.addFile("big.mp3", patterned(400 * 1024).replace('\xff', '\x00'));
    {
        TagLib::MPEG::File file(QFile::encodeName(path).constData(), false);
        QVERIFY(file.isValid());
        file.ID3v2Tag(true)->setTitle("Front Title");
        file.ID3v1Tag(true)->setArtist("Back Artist");
        QVERIFY(file.save(TagLib::MPEG::File::ID3v1 | TagLib::MPEG::File::ID3v2, TagLib::File::StripNone));
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    TagStream stream(fd, QFile::encodeName(path));
    TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    QVERIFY(file.isValid());
    QVERIFY(file.hasID3v2Tag());
    QVERIFY(file.hasID3v1Tag());
    QCOMPARE(QString::fromStdString(file.ID3v2Tag()->title().to8Bit(true)), QStringLiteral("Front Title"));
    QCOMPARE(QString::fromStdString(file.ID3v1Tag()->artist().to8Bit(true)), QStringLiteral("Back Artist"));
    ::close(fd);
}

QTEST_GUILESS_MAIN(TestTagStream)
#include "tst_tagstream.moc"
