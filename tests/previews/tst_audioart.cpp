// Covers embedded in real audio files: an MP3 with an ID3v2 APIC frame and
// an M4A with a "covr" item, written with TagLib on audio made by ffmpeg.

#include "audioart.h"
#include "imageloader.h"
#include "mediafiles.h"
#include "previewmaker.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Makes four audio files once in a temporary folder, two of them carrying the same 400x300 JPEG
// cover, and checks that AudioArt returns the embedded bytes unchanged, fits them into a box and
// honours the ImageLoader decode budget. It also checks that PreviewMaker turns the cover into a
// PNG icon and a square JPEG cover. decode reads the encoded output back through QImageReader,
// which picks the format from the bytes, so only pixel sizes and colours are compared. The budget
// test changes a process-wide setting and restores it before it verifies anything.
QImage decode(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer).read();
}

} // namespace

// QtTest runs initTestCase before the other private slots, so the files and m_cover it makes are
// shared by every data row.
class TestAudioArt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void covers_areReadAndFitted_data();
    void covers_areReadAndFitted();
    void tagAboveBudget_isNotRead_data();
    void tagAboveBudget_isNotRead();
    void audioWithoutCover_givesNullAndDropsCover_data();
    void audioWithoutCover_givesNullAndDropsCover();

private:
    QTemporaryDir m_dir;
    // The encoded cover put into the tags; extracted pictures must equal it byte for byte.
    QByteArray m_cover;
};

void TestAudioArt::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(!MediaFiles::realFfmpeg().isEmpty(), "ffmpeg is needed for these tests");
    // A 4:3 picture, so every fit gives a non-square size that shows the aspect ratio was kept.
    m_cover = MediaFiles::jpeg(MediaFiles::quadrants(400, 300));
    for (const char *name : {"song.mp3", "plain.mp3", "tune.m4a", "plain.m4a"})
        QVERIFY2(MediaFiles::makeAudio(m_dir.filePath(name)), name);
    // The cover is added only after ffmpeg has written the audio; plain.mp3 and plain.m4a stay
    // without one.
    QVERIFY(MediaFiles::addApic(m_dir.filePath("song.mp3"), m_cover));
    QVERIFY(MediaFiles::addCovr(m_dir.filePath("tune.m4a"), m_cover));
    // The suffix test ignores case.
    QVERIFY(QFile::copy(m_dir.filePath("song.mp3"), m_dir.filePath("LOUD.MP3")));
}

void TestAudioArt::covers_areReadAndFitted_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("mp3 APIC") << "song.mp3";
    QTest::newRow("mp3 upper-case suffix") << "LOUD.MP3";
    QTest::newRow("m4a covr") << "tune.m4a";
}

void TestAudioArt::covers_areReadAndFitted()
{
    QFETCH(QString, name);
    const QString path = m_dir.filePath(name);
    QCOMPARE(AudioArt::embeddedPicture(path), m_cover);

    // 400x300 into 64x64 scales by 0.16, giving 64x48, so (8,8) lies near the top-left corner and
    // (56,40) near the bottom-right one.
    const QImage fitted = AudioArt::loadAudioArt(path, 64, 64);
    QCOMPARE(fitted.size(), QSize(64, 48));
    QVERIFY(MediaFiles::near(fitted.pixelColor(8, 8), Qt::red));
    QVERIFY(MediaFiles::near(fitted.pixelColor(56, 40), Qt::yellow));

    const PreviewItem item = MediaFiles::previewItem(path, MediaFiles::ItemKind::Audio, true);
    QVERIFY(item.isAudio && item.hasIcon());
    const PreviewResult icon = PreviewMaker::doResizeImg(item, 64, QStringLiteral("png"));
    QCOMPARE(icon.contentType, QStringLiteral("image/png"));
    // The icon keeps the same 64x48 fit as loadAudioArt.
    QCOMPARE(decode(icon.bytes).size(), QSize(64, 48));

    // The cover: fitted into 1200x1200 (1200x900), then the middle 1200x1200
    // cut out; the part outside the picture stays black.
    const PreviewResult cover = PreviewMaker::makeCoverImage(item);
    QCOMPARE(cover.contentType, QStringLiteral("image/jpeg"));
    const QImage square = decode(cover.bytes);
    QCOMPARE(square.size(), QSize(1200, 1200));
    QVERIFY(MediaFiles::near(square.pixelColor(300, 300), Qt::red));
    QVERIFY(MediaFiles::near(square.pixelColor(900, 900), Qt::yellow));
    // 1200x900 centred in 1200x1200 leaves 150 black rows above and below, so y=10 is black while
    // y=300 and y=900 fall inside the picture.
    QVERIFY(MediaFiles::near(square.pixelColor(600, 10), Qt::black));
}

void TestAudioArt::tagAboveBudget_isNotRead_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("mp3 APIC") << "song.mp3";
    QTest::newRow("m4a covr") << "tune.m4a";
}

void TestAudioArt::tagAboveBudget_isNotRead()
{
    // The tag holds the cover: with a budget below the cover's size the tag
    // is not read at all, with one above it the cover comes back.
    QFETCH(QString, name);
    const QString path = m_dir.filePath(name);
    const qint64 old = ImageLoader::decodeBudget();
    // One byte less than the picture alone, and the tag holding it is larger still, so the read is
    // refused.
    ImageLoader::setDecodeBudget(m_cover.size() - 1);
    // Must be set before the call that warns; the pattern needs the file name followed by a
    // number.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Audio tag too large to read: .*" + name + " \\d+$"));
    const QByteArray refused = AudioArt::embeddedPicture(path);
    // 64 KiB of headroom covers the rest of the tag around the picture.
    ImageLoader::setDecodeBudget(m_cover.size() + 64 * 1024);
    const QByteArray read = AudioArt::embeddedPicture(path);
    // Restored before any check, because a failing QVERIFY returns at once and would leave the
    // small budget for later tests.
    ImageLoader::setDecodeBudget(old);
    QVERIFY(refused.isEmpty());
    QCOMPARE(read, m_cover);
}

void TestAudioArt::audioWithoutCover_givesNullAndDropsCover_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("mp3") << "plain.mp3";
    QTest::newRow("m4a") << "plain.m4a";
    QTest::newRow("not audio at all") << "fake.ogg";
}

void TestAudioArt::audioWithoutCover_givesNullAndDropsCover()
{
    QFETCH(QString, name);
    const QString path = m_dir.filePath(name);
    // fake.ogg is not made by initTestCase, so it is written here as text with an audio suffix.
    if (!QFile::exists(path))
        QVERIFY(MediaFiles::write(path, "not really audio"));
    QVERIFY(AudioArt::embeddedPicture(path).isEmpty());
    QVERIFY(AudioArt::loadAudioArt(path, 64, 64).isNull());
    // The debug line is expected exactly, with the file name.
    QTest::ignoreMessage(QtDebugMsg, qPrintable("Empty resized " + name));
    const PreviewResult result = PreviewMaker::doResizeImg(
        MediaFiles::previewItem(path, MediaFiles::ItemKind::Audio, true), 64, QStringLiteral("png"));
    QVERIFY(!result.ok());
    // Besides giving no bytes, the result flags the cover as failed for audio marked as having
    // one.
    QVERIFY(result.coverFailed);
}

QTEST_GUILESS_MAIN(TestAudioArt)
#include "tst_audioart.moc"
