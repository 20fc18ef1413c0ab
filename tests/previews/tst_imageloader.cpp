// Decoding for previews: the longer side becomes the requested size, the
// EXIF orientation turns the picture upright, covers and posters decode only
// the middle that survives their cut, and pictures above the size limit or
// whose decoding would cost more than the budget take the failure path.

#include "imageloader.h"
#include "mediafiles.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtTest>

// Checks the image loader on pictures written to a temporary directory. Sized loads keep the
// proportions with the longer side at the requested size. All eight EXIF orientations, in both
// byte orders, come back upright, and centre crops scale the picture before cutting its middle. A
// lowered pixel limit or decode budget makes a load return a null image with warnings. Tests that
// lower a global limit first assert it holds the default, then restore it before any check can
// return early, so a failing check never leaves the limit changed for later tests. Most pictures
// come from MediaFiles::quadrants, whose red, green, yellow and blue quarters show where each
// corner ended up.
class TestImageLoader : public QObject
{
    Q_OBJECT

private slots:
    void loadResizedImg_longerSideIsSize_data();
    void loadResizedImg_longerSideIsSize();
    void loadResizedImg_everyOrientationComesBackUpright_data();
    void loadResizedImg_everyOrientationComesBackUpright();
    void loadResizedImg_notAPicture_warnsAndGivesNull();
    void loadCentreCrop_everyOrientationCutsUprightMiddle_data();
    void loadCentreCrop_everyOrientationCutsUprightMiddle();
    void loadCentreCrop_extremeProportions_data();
    void loadCentreCrop_extremeProportions();
    void pictureAboveLimit_takesFailurePath();
    void pictureAboveBudget_takesFailurePath();
    void decodeCost_followsTheDecoder_data();
    void decodeCost_followsTheDecoder();
    void decodeToFit_keepsAspectRatio();

private:
    // Holds every file the tests write, under fixed names, so each data row overwrites the file
    // left by the previous row of the same format.
    QTemporaryDir m_dir;
};

void TestImageLoader::loadResizedImg_longerSideIsSize_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("size");
    QTest::addColumn<QSize>("expected");
    // 300 x 200 scaled to 64 wide gives a height of 200 * 64 / 300 = 42.67, which is expected as
    // 42.
    QTest::newRow("landscape jpeg") << 300 << 200 << "JPEG" << 64 << QSize(64, 42);
    QTest::newRow("portrait jpeg") << 200 << 300 << "JPEG" << 64 << QSize(42, 64);
    QTest::newRow("square png") << 100 << 100 << "PNG" << 64 << QSize(64, 64);
    // The requested size is larger than the picture, so the loader must enlarge as well as reduce:
    // 40 x 30 times 3.2 is 128 x 96.
    QTest::newRow("landscape png enlarged") << 40 << 30 << "PNG" << 128 << QSize(128, 96);
    // 10 * 64 / 2000 = 0.32 would round to no rows at all, so the loader is expected to keep at
    // least one.
    QTest::newRow("thin panorama keeps one row") << 2000 << 10 << "PNG" << 64 << QSize(64, 1);
}

void TestImageLoader::loadResizedImg_longerSideIsSize()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, format);
    QFETCH(int, size);
    QFETCH(QSize, expected);
    // The extension follows the format in lower case, but the save below names the format
    // explicitly.
    const QString path = m_dir.filePath(QStringLiteral("p.%1").arg(format.toLower()));
    QVERIFY(MediaFiles::quadrants(width, height).save(path, format.toLatin1().constData()));

    const QImage image = ImageLoader::loadResizedImg(path, size);
    QCOMPARE(image.size(), expected);
}

void TestImageLoader::loadResizedImg_everyOrientationComesBackUpright_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<bool>("little");
    // Each orientation tag is written once in little-endian (II) and once in big-endian (MM) TIFF
    // byte order, so both byte orders of the EXIF block are read.
    for (int o = 1; o <= 8; ++o) {
        QTest::addRow("%d II", o) << o << true;
        QTest::addRow("%d MM", o) << o << false;
    }
}

void TestImageLoader::loadResizedImg_everyOrientationComesBackUpright()
{
    QFETCH(int, orientation);
    QFETCH(bool, little);
    const QImage upright = MediaFiles::quadrants(80, 40);
    const QString path = m_dir.filePath(QStringLiteral("o%1.jpg").arg(orientation));
    // The file holds the picture as stored under that tag, so only applying the tag brings back
    // the upright 80 x 40 layout; the next line first checks that the tag is read back.
    QVERIFY(MediaFiles::write(path, MediaFiles::jpeg(MediaFiles::stored(upright, orientation), orientation, little)));
    QCOMPARE(ImageLoader::orientation(path), orientation);

    const QImage image = ImageLoader::loadResizedImg(path, 40);
    // For tags 5 to 8 the stored pixels are 40 x 80, so 40 x 20 shows that the size is taken after
    // the picture is turned.
    QCOMPARE(image.size(), QSize(40, 20));
    // The four samples are the centres of the quarters of the 40 x 20 result, so each colour
    // proves where one corner went.
    QVERIFY(MediaFiles::near(image.pixelColor(10, 5), Qt::red));
    QVERIFY(MediaFiles::near(image.pixelColor(30, 5), Qt::green));
    QVERIFY(MediaFiles::near(image.pixelColor(30, 15), Qt::yellow));
    QVERIFY(MediaFiles::near(image.pixelColor(10, 15), Qt::blue));
}

void TestImageLoader::loadResizedImg_notAPicture_warnsAndGivesNull()
{
    const QString path = m_dir.filePath("notes.txt");
    QVERIFY(MediaFiles::write(path, "just text\n"));
    // The expectation must be set before the call that warns; the pattern requires the path at the
    // end of the message.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot load image .*notes\\.txt$"));
    QVERIFY(ImageLoader::loadResizedImg(path, 64).isNull());
    // A missing file gives the same warning and the same null image as a file that is not a
    // picture.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot load image .*missing\\.jpg$"));
    QVERIFY(ImageLoader::loadResizedImg(m_dir.filePath("missing.jpg"), 64).isNull());
}

void TestImageLoader::loadCentreCrop_everyOrientationCutsUprightMiddle_data()
{
    QTest::addColumn<int>("orientation");
    for (int o = 1; o <= 8; ++o)
        QTest::addRow("%d", o) << o;
}

void TestImageLoader::loadCentreCrop_everyOrientationCutsUprightMiddle()
{
    // 320 x 160 upright: the shorter side becomes 120 (x 0.75), and the
    // middle 120 x 60 of the 240 x 120 reduction is source x 80..240, y
    // 40..120, whose quadrants meet in its centre.
    QFETCH(int, orientation);
    const QImage upright = MediaFiles::quadrants(320, 160);
    const QString path = m_dir.filePath(QStringLiteral("c%1.jpg").arg(orientation));
    QVERIFY(MediaFiles::write(path, MediaFiles::jpeg(MediaFiles::stored(upright, orientation), orientation)));

    const QImage image = ImageLoader::loadCentreCrop(path, 120, 60);
    QCOMPARE(image.size(), QSize(120, 60));
    QVERIFY(MediaFiles::near(image.pixelColor(20, 10), Qt::red));
    QVERIFY(MediaFiles::near(image.pixelColor(100, 10), Qt::green));
    QVERIFY(MediaFiles::near(image.pixelColor(100, 50), Qt::yellow));
    QVERIFY(MediaFiles::near(image.pixelColor(20, 50), Qt::blue));
}

void TestImageLoader::loadCentreCrop_extremeProportions_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QSize>("frame");
    // Enlarged whole first, the 40 x 2000 strip would be 1200 x 60000.
    QTest::newRow("tall strip, cover") << QSize(40, 2000) << "JPEG" << QSize(1200, 1200);
    // 40 x 2000 scaled by 30 is 1200 x 60000, and only 628 rows from its middle are kept.
    QTest::newRow("tall strip, poster") << QSize(40, 2000) << "JPEG" << QSize(1200, 628);
    QTest::newRow("wide strip, cover") << QSize(2000, 40) << "PNG" << QSize(1200, 1200);
    QTest::newRow("wide strip, poster") << QSize(2000, 40) << "PNG" << QSize(1200, 628);
    // 30 x 20 scaled by 60 is 1800 x 1200, so a small picture is enlarged before the cut.
    QTest::newRow("small picture enlarged") << QSize(30, 20) << "PNG" << QSize(1200, 628);
    // 4000 x 3000 scaled by 0.4 is 1600 x 1200, of which the middle 1200 x 628 remains.
    QTest::newRow("large photo") << QSize(4000, 3000) << "JPEG" << QSize(1200, 628);
}

void TestImageLoader::loadCentreCrop_extremeProportions()
{
    QFETCH(QSize, source);
    QFETCH(QString, format);
    QFETCH(QSize, frame);
    const QString path = m_dir.filePath(QStringLiteral("strip.%1").arg(format.toLower()));
    QVERIFY(MediaFiles::quadrants(source.width(), source.height()).save(path, format.toLatin1().constData()));

    const QImage image = ImageLoader::loadCentreCrop(path, frame.width(), frame.height());
    QCOMPARE(image.size(), frame);
    // The quadrants meet in the middle of the cut.
    const int w = frame.width();
    const int h = frame.height();
    // Samples at the quarter points of the frame land in the four quarters around the centre,
    // whatever the frame's proportions.
    QVERIFY(MediaFiles::near(image.pixelColor(w / 4, h / 4), Qt::red));
    QVERIFY(MediaFiles::near(image.pixelColor(3 * w / 4, h / 4), Qt::green));
    QVERIFY(MediaFiles::near(image.pixelColor(3 * w / 4, 3 * h / 4), Qt::yellow));
    QVERIFY(MediaFiles::near(image.pixelColor(w / 4, 3 * h / 4), Qt::blue));
}

void TestImageLoader::pictureAboveLimit_takesFailurePath()
{
    const QString path = m_dir.filePath("big.png");
    QVERIFY(MediaFiles::quadrants(200, 100).save(path, "PNG"));
    const qint64 old = ImageLoader::maxPixels();
    // Asserting the default first makes the test fail if an earlier test left the limit lowered.
    QCOMPARE(old, ImageLoader::DefaultMaxPixels);
    // 200 x 100 is 20000 pixels, so this limit is exceeded by exactly one pixel.
    ImageLoader::setMaxPixels(200 * 100 - 1);
    // loadResizedImg gives two warnings, the size one naming the dimensions and then the general
    // one; loadToFit below is expected to give only the first.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image too large to decode: .*big\\.png 200 x 100$"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot load image .*big\\.png$"));
    const QImage resized = ImageLoader::loadResizedImg(path, 64);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image too large to decode"));
    const QImage whole = ImageLoader::loadToFit(path, QSize(200, 100));
    // At exactly 20000 the same picture loads, so only a count above the limit fails.
    ImageLoader::setMaxPixels(200 * 100);
    const QImage atLimit = ImageLoader::loadToFit(path, QSize(200, 100));
    // Restored before the checks, because a failing QVERIFY returns from the function at once.
    ImageLoader::setMaxPixels(old);
    QVERIFY(resized.isNull());
    QVERIFY(whole.isNull());
    QCOMPARE(atLimit.size(), QSize(200, 100));
}

void TestImageLoader::pictureAboveBudget_takesFailurePath()
{
    const QString path = m_dir.filePath("budget.png");
    QVERIFY(MediaFiles::quadrants(200, 100).save(path, "PNG"));
    QImageReader reader(path);
    // An empty rectangle means no clip; 64 x 32 is the size loadResizedImg gives 200 x 100 at 64,
    // so this is the cost that load is measured against.
    const qint64 cost = ImageLoader::decodeCost(reader, QRect(), QSize(64, 32));
    QVERIFY(cost > 0);
    const qint64 old = ImageLoader::decodeBudget();
    QCOMPARE(old, ImageLoader::DefaultDecodeBudget);

    // One below the measured cost must fail, and exactly the cost must pass, so only a cost above
    // the budget is refused.
    ImageLoader::setDecodeBudget(cost - 1);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image too large to decode: .*budget\\.png 200 x 100$"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot load image .*budget\\.png$"));
    const QImage above = ImageLoader::loadResizedImg(path, 64);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image too large to decode"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot load image .*budget\\.png$"));
    // The centre crop is refused under the same budget too, with the same pair of warnings.
    const QImage cut = ImageLoader::loadCentreCrop(path, 64, 64);
    ImageLoader::setDecodeBudget(cost);
    const QImage within = ImageLoader::loadResizedImg(path, 64);
    ImageLoader::setDecodeBudget(old);
    QVERIFY(above.isNull());
    QVERIFY(cut.isNull());
    QCOMPARE(within.size(), QSize(64, 32));
}

void TestImageLoader::decodeCost_followsTheDecoder_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("scaled");
    QTest::addColumn<qint64>("atLeast");
    QTest::addColumn<qint64>("atMost");

    // Encodes into memory with QImageWriter; the progressive flag only makes a difference for the
    // JPEG rows.
    auto encoded = [](const QImage &image, const char *format, bool progressive) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        writer.setProgressiveScanWrite(progressive);
        writer.write(image);
        return bytes;
    };
    const QImage photo = MediaFiles::quadrants(2000, 1500);
    const qint64 pixels = 2000 * 1500;
    // A baseline JPEG decodes at 1/8 for a small icon and scales the rest.
    QTest::newRow("baseline jpeg, icon") << encoded(photo, "jpeg", false) << QSize(64, 48) << qint64(64 * 48 * 4)
                                         << qint64(2000 / 8 + 1) * (1500 / 8 + 1) * 4 + 64 * 48 * 4;
    // A progressive one keeps two bytes per sample of every component at
    // full size (luma plus two quarter-size chroma planes), whatever the output.
    QTest::newRow("progressive jpeg, icon")
        << encoded(photo, "jpeg", true) << QSize(64, 48) << pixels * 3 << pixels * 4;
    // A plain PNG is scaled row by row.
    QTest::newRow("png, icon") << encoded(photo, "png", false) << QSize(64, 48) << qint64(64 * 48 * 4)
                               << qint64(64 * 48 * 4 + 2000 * 8 * 2);
    // With no scaled size the cost is exactly the full 32-bit picture: 2000 * 1500 * 4 = 12000000
    // bytes.
    QTest::newRow("png, whole") << encoded(photo, "png", false) << QSize() << pixels * 4 << pixels * 4;
}

void TestImageLoader::decodeCost_followsTheDecoder()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, scaled);
    QFETCH(qint64, atLeast);
    QFETCH(qint64, atMost);
    QVERIFY(!bytes.isEmpty());
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const qint64 cost = ImageLoader::decodeCost(reader, QRect(), scaled);
    QVERIFY2(cost >= atLeast && cost <= atMost, qPrintable(QString::number(cost)));
    // Working out the cost leaves the reader able to decode.
    const QImage image = scaled.isValid() ? (reader.setScaledSize(scaled), reader.read()) : reader.read();
    QCOMPARE(image.size(), scaled.isValid() ? scaled : QSize(2000, 1500));
}

void TestImageLoader::decodeToFit_keepsAspectRatio()
{
    const QByteArray bytes = MediaFiles::jpeg(MediaFiles::quadrants(300, 200));
    // 300 x 200 fitted into 64 x 64 is 64 x 42 (42.67). Fitted into 1200 x 628, the height limits:
    // 628 / 200 = 3.14, giving 942 x 628.
    QCOMPARE(ImageLoader::decodeToFit(bytes, QSize(64, 64)).size(), QSize(64, 42));
    QCOMPARE(ImageLoader::decodeToFit(bytes, QSize(1200, 628)).size(), QSize(942, 628));
    QVERIFY(ImageLoader::decodeToFit("garbage", QSize(64, 64)).isNull());
}

QTEST_GUILESS_MAIN(TestImageLoader)
#include "tst_imageloader.moc"
