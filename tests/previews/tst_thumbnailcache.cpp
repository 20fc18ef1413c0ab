// Icons through the desktop's thumbnail cache: a valid thumbnail (the
// node's own or a file manager's) answers without the original being
// decoded, a stale or planted one is replaced, thumbnails the node makes are
// stored where and how file managers expect them, and the cache is left
// alone for items outside shares, for its own files and when it can't be
// written.

#include "imageloader.h"
#include "mediafiles.h"
#include "previewmaker.h"
#include "thumbnailcache.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QImage decode(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer).read();
}

/** Every file below @p folder with its size and time, sorted. */
QStringList filesBelow(const QString &folder)
{
    // One line per file with its path, size and modification time in milliseconds, so two
    // snapshots are equal only when no file was added, removed, resized or rewritten between them.
    QStringList files;
    // Hidden files are listed too, so a dot-named file written into the cache also counts as a
    // change.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        files << QStringLiteral("%1 %2 %3")
                     .arg(it.filePath())
                     .arg(it.fileInfo().size())
                     .arg(it.fileInfo().lastModified().toMSecsSinceEpoch());
    }
    // Sorting makes the snapshot independent of the order in which the directory is walked.
    files.sort();
    return files;
}

/** A thumbnail as a file manager writes it: one colour, with the keys that describe @p file. */
bool writeForeignThumbnail(const QString &file, const QString &sizeClass, const QSize &size, QColor colour,
                           qint64 mtimeShift = 0, qint64 sizeShift = 0, const QString &uri = QString())
{
    // The three Thumb keys are what decide whether a cached thumbnail still describes the file. A
    // shift or another URI makes it stale: for example, mtimeShift -60 records a time one minute
    // before the file's real one.
    QImage thumbnail(size, QImage::Format_RGB32);
    thumbnail.fill(colour);
    const QFileInfo info(file);
    // An empty uri means the file's own URI, so by default the thumbnail matches the file.
    thumbnail.setText("Thumb::URI", uri.isEmpty() ? QString::fromUtf8(ThumbnailCache::uriOf(file)) : uri);
    thumbnail.setText("Thumb::MTime", QString::number(info.lastModified().toSecsSinceEpoch() + mtimeShift));
    thumbnail.setText("Thumb::Size", QString::number(info.size() + sizeShift));
    // The file goes to the path the cache itself computes, so the code under test finds it exactly
    // as it would find one left by a file manager.
    const QString path = ThumbnailCache::thumbnailPath(file, sizeClass);
    // The folder has to be created here because init() removes the whole thumbnails tree before
    // each test.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return thumbnail.save(path, "PNG");
}

} // namespace

// Each test runs with XDG_CACHE_HOME set to a private temporary folder with its thumbnails tree
// emptied, so no test sees thumbnails left by another and the user's cache is untouched.
class TestThumbnailCache : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void layout_followsTheStandard();
    void validThumbnail_answersWithoutTheOriginal_data();
    void validThumbnail_answersWithoutTheOriginal();
    void unusableThumbnail_isReplaced_data();
    void unusableThumbnail_isReplaced();
    void madeThumbnail_isStoredUprightAndPrivate();
    void smallPicture_thumbnailNotEnlarged();
    void cacheLeftAlone_outsideSharesInsideCacheAndAbove256_data();
    void cacheLeftAlone_outsideSharesInsideCacheAndAbove256();
    void unwritableCache_requestStillAnswered();
    void failedPicture_notDecodedAgainUntilChanged();

private:
    // Builds an image item with useThumbnailCache set, as for a file inside a share; tests clear
    // the flag to act as if the file were outside one.
    PreviewItem photoItem(const QString &path) const;

    // m_dir holds the pictures, m_cache serves as XDG_CACHE_HOME, and m_photo is a 400x300 JPEG
    // that is written once and shared by the tests.
    QTemporaryDir m_dir;
    QTemporaryDir m_cache;
    QString m_photo;
};

void TestThumbnailCache::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_cache.isValid());
    m_photo = m_dir.filePath("photo.jpg");
    // The quadrant picture has red in its top-left corner and yellow in its bottom-right, which
    // the pixel checks below use to tell the original from a planted magenta thumbnail.
    QVERIFY(MediaFiles::write(m_photo, MediaFiles::jpeg(MediaFiles::quadrants(400, 300))));
}

void TestThumbnailCache::init()
{
    // This is set again before every test because some tests point XDG_CACHE_HOME elsewhere and do
    // not restore it.
    qputenv("XDG_CACHE_HOME", m_cache.path().toUtf8());
    QDir(m_cache.filePath("thumbnails")).removeRecursively();
}

PreviewItem TestThumbnailCache::photoItem(const QString &path) const
{
    PreviewItem item = MediaFiles::previewItem(path, MediaFiles::ItemKind::Image, true);
    item.useThumbnailCache = true;
    return item;
}

void TestThumbnailCache::layout_followsTheStandard()
{
    QCOMPARE(ThumbnailCache::root(), m_cache.filePath("thumbnails"));
    QCOMPARE(ThumbnailCache::uriOf("/home/u/Ä b.jpg"), QByteArray("file:///home/u/%C3%84%20b.jpg"));
    // MD5 of "file:///home/u/a.jpg".
    QCOMPARE(ThumbnailCache::thumbnailPath("/home/u/a.jpg", "normal"),
             m_cache.filePath("thumbnails/normal/")
                 + QCryptographicHash::hash("file:///home/u/a.jpg", QCryptographicHash::Md5).toHex() + ".png");
    // Size classes: requests up to 128 use "normal", 129 to 256 use "large", and anything above
    // 256 gets no class, which keeps the cache out of it.
    QCOMPARE(ThumbnailCache::sizeClass(64), QStringLiteral("normal"));
    QCOMPARE(ThumbnailCache::sizeClass(128), QStringLiteral("normal"));
    QCOMPARE(ThumbnailCache::sizeClass(129), QStringLiteral("large"));
    QCOMPARE(ThumbnailCache::sizeClass(256), QStringLiteral("large"));
    QCOMPARE(ThumbnailCache::sizeClass(257), QString());
    // A file counts as inside the cache when it lies under the thumbnails root; the photo in m_dir
    // does not.
    QVERIFY(ThumbnailCache::isInCache(m_cache.filePath("thumbnails/normal/x.png")));
    QVERIFY(!ThumbnailCache::isInCache(m_photo));
    // Without XDG_CACHE_HOME (or with a relative one) the cache is under the home folder.
    qputenv("XDG_CACHE_HOME", "relative/cache");
    QCOMPARE(ThumbnailCache::root(), QDir::homePath() + "/.cache/thumbnails");
}

void TestThumbnailCache::validThumbnail_answersWithoutTheOriginal_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("sizeClass");
    QTest::addColumn<QSize>("thumbnailSize");
    QTest::addColumn<QSize>("expected");
    // The stored thumbnail is scaled to the requested size: 128x96 at 64 gives 64x48, and the
    // large 256x192 at 200 gives 200x150.
    QTest::newRow("64 from normal") << 64 << "normal" << QSize(128, 96) << QSize(64, 48);
    QTest::newRow("128 from normal") << 128 << "normal" << QSize(128, 96) << QSize(128, 96);
    QTest::newRow("200 from large") << 200 << "large" << QSize(256, 192) << QSize(200, 150);
}

void TestThumbnailCache::validThumbnail_answersWithoutTheOriginal()
{
    QFETCH(int, size);
    QFETCH(QString, sizeClass);
    QFETCH(QSize, thumbnailSize);
    QFETCH(QSize, expected);
    // Magenta is nowhere in the original: the answer shows the thumbnail.
    QVERIFY(writeForeignThumbnail(m_photo, sizeClass, thumbnailSize, Qt::magenta));
    const PreviewResult result = PreviewMaker::doResizeImg(photoItem(m_photo), size, "png");
    QCOMPARE(result.contentType, QStringLiteral("image/png"));
    const QImage icon = decode(result.bytes);
    QCOMPARE(icon.size(), expected);
    // A magenta centre shows that the answer came from the planted thumbnail and not from the red,
    // yellow and other quadrants of the original.
    QVERIFY(MediaFiles::near(icon.pixelColor(expected.width() / 2, expected.height() / 2), Qt::magenta));
}

void TestThumbnailCache::unusableThumbnail_isReplaced_data()
{
    QTest::addColumn<QSize>("thumbnailSize");
    QTest::addColumn<qint64>("mtimeShift");
    QTest::addColumn<qint64>("sizeShift");
    QTest::addColumn<QString>("uri");
    // Each row breaks one check: an earlier modification time, a size off by one byte, a URI of
    // another file, or pixels larger than the normal class allows.
    QTest::newRow("older time") << QSize(128, 96) << qint64(-60) << qint64(0) << QString();
    QTest::newRow("other size") << QSize(128, 96) << qint64(0) << qint64(1) << QString();
    QTest::newRow("other file") << QSize(128, 96) << qint64(0) << qint64(0) << "file:///elsewhere/photo.jpg";
    QTest::newRow("larger than its class") << QSize(4000, 3000) << qint64(0) << qint64(0) << QString();
}

void TestThumbnailCache::unusableThumbnail_isReplaced()
{
    QFETCH(QSize, thumbnailSize);
    QFETCH(qint64, mtimeShift);
    QFETCH(qint64, sizeShift);
    QFETCH(QString, uri);
    QVERIFY(writeForeignThumbnail(m_photo, "normal", thumbnailSize, Qt::magenta, mtimeShift, sizeShift, uri));
    // In every row the answer is made from the original, so the quadrant colours show through
    // rather than magenta.
    const QImage icon = decode(PreviewMaker::doResizeImg(photoItem(m_photo), 64, "png").bytes);
    QCOMPARE(icon.size(), QSize(64, 48));
    QVERIFY(MediaFiles::near(icon.pixelColor(16, 12), Qt::red));
    QVERIFY(MediaFiles::near(icon.pixelColor(48, 36), Qt::yellow));
    // Replaced by one that describes the file as it is.
    QSize picture;
    // load also reports the original picture size recorded with the thumbnail. The 400x300 photo
    // fitted into the normal class gives 128x96.
    const QImage stored = ThumbnailCache::load(m_photo, "normal", &picture);
    QCOMPARE(stored.size(), QSize(128, 96));
    QCOMPARE(picture, QSize(400, 300));
    QVERIFY(MediaFiles::near(stored.pixelColor(32, 24), Qt::red));
}

void TestThumbnailCache::madeThumbnail_isStoredUprightAndPrivate()
{
    // A camera held upright stores the picture on its side with orientation 6.
    const QString path = m_dir.filePath("turned.jpg");
    // Orientation 6 makes the 300x400 upright picture be stored turned on its side. An icon at 64
    // that has been turned back upright is 48x64, with red still at the top left.
    QVERIFY(MediaFiles::write(path, MediaFiles::jpeg(MediaFiles::stored(MediaFiles::quadrants(300, 400), 6), 6)));
    const QImage icon = decode(PreviewMaker::doResizeImg(photoItem(path), 64, "png").bytes);
    QCOMPARE(icon.size(), QSize(48, 64));
    QVERIFY(MediaFiles::near(icon.pixelColor(10, 10), Qt::red));
    QVERIFY(MediaFiles::near(icon.pixelColor(38, 54), Qt::yellow));

    const QString file = ThumbnailCache::thumbnailPath(path, "normal");
    const QImage stored(file, "png");
    // The stored thumbnail is upright as well: 96x128, which is 300x400 fitted into 128.
    QCOMPARE(stored.size(), QSize(96, 128));
    QCOMPARE(stored.text("Thumb::URI"), QString::fromUtf8(ThumbnailCache::uriOf(path)));
    QCOMPARE(stored.text("Thumb::MTime").toLongLong(), QFileInfo(path).lastModified().toSecsSinceEpoch());
    QCOMPARE(stored.text("Thumb::Size").toLongLong(), QFileInfo(path).size());
    QCOMPARE(stored.text("Thumb::Mimetype"), QStringLiteral("image/jpeg"));
    QVERIFY(MediaFiles::near(stored.pixelColor(20, 20), Qt::red));
    QVERIFY(MediaFiles::near(stored.pixelColor(76, 108), Qt::yellow));
    // The mask keeps only the permission flags. The thumbnail is readable and writable by its
    // owner alone; the User flags show up because the test runs as that owner.
    QCOMPARE(QFileInfo(file).permissions() & 0x7777,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // The root and class folders are likewise open to the owner alone, with execute so that they
    // can be entered.
    for (const QString &folder : {ThumbnailCache::root(), ThumbnailCache::root() + "/normal"})
        QCOMPARE(QFileInfo(folder).permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                               | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    // Nothing but the thumbnail is left in the folder.
    QCOMPARE(QDir(ThumbnailCache::root() + "/normal").entryList(QDir::Files | QDir::Hidden).size(), 1);

    // The next request takes it; so does one for the large class after it was made.
    QVERIFY(ThumbnailCache::load(path, "large").isNull());
    const QImage large = decode(PreviewMaker::doResizeImg(photoItem(path), 200, "png").bytes);
    QCOMPARE(large.size(), QSize(150, 200));
    QCOMPARE(ThumbnailCache::load(path, "large").size(), QSize(192, 256));
}

void TestThumbnailCache::smallPicture_thumbnailNotEnlarged()
{
    const QString path = m_dir.filePath("small.png");
    QVERIFY(MediaFiles::quadrants(40, 30).save(path, "PNG"));
    const QImage icon = decode(PreviewMaker::doResizeImg(photoItem(path), 64, "png").bytes);
    // The answer is scaled up to 64x48, but the stored normal thumbnail keeps the picture's own
    // 40x30.
    QCOMPARE(icon.size(), QSize(64, 48));
    QCOMPARE(ThumbnailCache::load(path, "normal").size(), QSize(40, 30));
    // Made again from the stored thumbnail: the same answer.
    const QImage again = decode(PreviewMaker::doResizeImg(photoItem(path), 64, "png").bytes);
    QCOMPARE(again.size(), QSize(64, 48));
    QVERIFY(MediaFiles::near(again.pixelColor(16, 12), Qt::red));
}

void TestThumbnailCache::cacheLeftAlone_outsideSharesInsideCacheAndAbove256_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("inShare");
    QTest::addColumn<int>("size");
    // The three ways the cache must stay unused: the item is not in a share, the file itself lies
    // inside the cache folder, or the size has no class.
    QTest::newRow("outside shares") << "outside" << false << 64;
    QTest::newRow("inside the cache folder") << "cache" << true << 64;
    QTest::newRow("above 256") << "share" << true << 512;
}

void TestThumbnailCache::cacheLeftAlone_outsideSharesInsideCacheAndAbove256()
{
    QFETCH(QString, where);
    QFETCH(bool, inShare);
    QFETCH(int, size);
    const QString folder = where == QLatin1String("cache") ? m_cache.filePath("thumbnails/normal") : m_dir.path();
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + "/" + where + ".jpg";
    QVERIFY(MediaFiles::write(path, MediaFiles::jpeg(MediaFiles::quadrants(400, 300))));
    PreviewItem item = photoItem(path);
    item.useThumbnailCache = inShare;
    // The magenta thumbnail is planted where a request might look: in "normal", or in "large" when
    // the size has no class. Using it or replacing it would show up in the answer or in the
    // snapshot.
    QVERIFY(writeForeignThumbnail(path, ThumbnailCache::sizeClass(size).isEmpty() ? "large" : "normal", QSize(128, 96),
                                  Qt::magenta));
    const QStringList before = filesBelow(m_cache.filePath("thumbnails"));

    const QImage icon = decode(PreviewMaker::doResizeImg(item, size, "png").bytes);
    // From the original, not the planted thumbnail, and nothing written.
    QCOMPARE(icon.size(), ImageLoader::fittedSize(QSize(400, 300), size));
    // A quarter of the way in lies in the red top-left quadrant, so the answer was decoded from
    // the original.
    QVERIFY(MediaFiles::near(icon.pixelColor(icon.width() / 4, icon.height() / 4), Qt::red));
    QCOMPARE(filesBelow(m_cache.filePath("thumbnails")), before);
}

void TestThumbnailCache::unwritableCache_requestStillAnswered()
{
    // The cache folder's place is taken by a file.
    QVERIFY(MediaFiles::write(m_cache.filePath("blocked"), "not a folder"));
    qputenv("XDG_CACHE_HOME", m_cache.filePath("blocked").toUtf8());
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Thumbnail not stored for .*photo\\.jpg"));
    const PreviewResult result = PreviewMaker::doResizeImg(photoItem(m_photo), 64, "png");
    // Failing to store the thumbnail only logs a debug message. The icon is still made from the
    // original and is not marked as a cover failure.
    QVERIFY(result.ok());
    QVERIFY(!result.coverFailed);
    QCOMPARE(decode(result.bytes).size(), QSize(64, 48));
}

namespace {
// The handler is a plain function, so it collects into a static list and the test reads it after
// each request.
QStringList s_messages;
void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    s_messages << message;
}
} // namespace

void TestThumbnailCache::failedPicture_notDecodedAgainUntilChanged()
{
    // Refused as too costly to decode: the first request finds out and
    // records it, the second doesn't try again.
    const QString path = m_dir.filePath("costly.png");
    QVERIFY(MediaFiles::quadrants(400, 300).save(path, "PNG"));
    // With a budget of 1000 the 400x300 picture is refused. The scope guard puts the old budget
    // back even if a check below ends the test early.
    const qint64 budget = ImageLoader::decodeBudget();
    ImageLoader::setDecodeBudget(1000);
    auto restore = qScopeGuard([budget] { ImageLoader::setDecodeBudget(budget); });

    s_messages.clear();
    // The handler is installed for the two requests only and the previous one is restored right
    // after, so QTest's own message checks work for the rest of the test.
    QtMessageHandler previous = qInstallMessageHandler(collect);
    const PreviewResult first = PreviewMaker::doResizeImg(photoItem(path), 64, "png");
    const QStringList firstMessages = s_messages;
    s_messages.clear();
    const PreviewResult second = PreviewMaker::doResizeImg(photoItem(path), 64, "png");
    const QStringList secondMessages = s_messages;
    qInstallMessageHandler(previous);

    QVERIFY(!first.ok() && first.coverFailed);
    QVERIFY(!second.ok() && second.coverFailed);
    // Only the first request tries the decode and logs the refusal. It also leaves a failure
    // marker under the cache's fail folder.
    QVERIFY2(firstMessages.filter("Image too large to decode").size() == 1, qPrintable(firstMessages.join('|')));
    QVERIFY(QFileInfo::exists(ThumbnailCache::failurePath(path)));
    QVERIFY(ThumbnailCache::failurePath(path).startsWith(ThumbnailCache::root() + "/fail/tarnwick-"));
    QVERIFY(ThumbnailCache::hasFailed(path));
    QVERIFY2(secondMessages.filter("Image too large to decode").isEmpty(), qPrintable(secondMessages.join('|')));
    // The second request reports a load failure from the recorded marker without trying to decode
    // again.
    QCOMPARE(secondMessages.filter("Cannot load image").size(), 1);

    // Changed, the file is tried again.
    ImageLoader::setDecodeBudget(budget);
    QVERIFY(MediaFiles::quadrants(400, 300).save(path, "PNG"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Writing the picture again and moving its modification time 10 s ahead makes the recorded
    // failure no longer describe the file.
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(10), QFileDevice::FileModificationTime));
    file.close();
    QVERIFY(!ThumbnailCache::hasFailed(path));
    const QImage icon = decode(PreviewMaker::doResizeImg(photoItem(path), 64, "png").bytes);
    QCOMPARE(icon.size(), QSize(64, 48));
    // The successful request also stores a normal thumbnail, 400x300 fitted into 128.
    QCOMPARE(ThumbnailCache::load(path, "normal").size(), QSize(128, 96));
}

QTEST_GUILESS_MAIN(TestThumbnailCache)
#include "tst_thumbnailcache.moc"
