// Decoding for previews: the longer side becomes the requested size, the
// EXIF orientation turns the picture upright, and pictures above the size
// limit take the failure path.

#include "imageloader.h"
#include "mediafiles.h"

#include <QImageReader>
#include <QTemporaryDir>
#include <QtTest>

class TestImageLoader : public QObject
{
    Q_OBJECT

private slots:
    void loadResizedImg_longerSideIsSize_data();
    void loadResizedImg_longerSideIsSize();
    void loadResizedImg_everyOrientationComesBackUpright_data();
    void loadResizedImg_everyOrientationComesBackUpright();
    void loadResizedImg_notAPicture_warnsAndGivesNull();
    void pictureAboveLimit_takesFailurePath();
    void decodeToFit_keepsAspectRatio();

private:
    QTemporaryDir m_dir;
};

void TestImageLoader::loadResizedImg_longerSideIsSize_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("size");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("landscape jpeg") << 300 << 200 << "JPEG" << 64 << QSize(64, 42);
    QTest::newRow("portrait jpeg") << 200 << 300 << "JPEG" << 64 << QSize(42, 64);
    QTest::newRow("square png") << 100 << 100 << "PNG" << 64 << QSize(64, 64);
    QTest::newRow("landscape png enlarged") << 40 << 30 << "PNG" << 128 << QSize(128, 96);
    QTest::newRow("thin panorama keeps one row") << 2000 << 10 << "PNG" << 64 << QSize(64, 1);
}

void TestImageLoader::loadResizedImg_longerSideIsSize()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, format);
    QFETCH(int, size);
    QFETCH(QSize, expected);
    const QString path = m_dir.filePath(QStringLiteral("p.%1").arg(format.toLower()));
    QVERIFY(MediaFiles::quadrants(width, height).save(path, format.toLatin1().constData()));

    const QImage image = ImageLoader::loadResizedImg(path, size);
    QCOMPARE(image.size(), expected);
}

void TestImageLoader::loadResizedImg_everyOrientationComesBackUpright_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<bool>("little");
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
    QVERIFY(MediaFiles::write(path, MediaFiles::jpeg(MediaFiles::stored(upright, orientation), orientation, little)));
    QCOMPARE(ImageLoader::orientation(path), orientation);

    const QImage image = ImageLoader::loadResizedImg(path, 40);
    QCOMPARE(image.size(), QSize(40, 20));
    QVERIFY(MediaFiles::near(image.pixelColor(10, 5), Qt::red));
    QVERIFY(MediaFiles::near(image.pixelColor(30, 5), Qt::green));
    QVERIFY(MediaFiles::near(image.pixelColor(30, 15), Qt::yellow));
    QVERIFY(MediaFiles::near(image.pixelColor(10, 15), Qt::blue));
}

void TestImageLoader::loadResizedImg_notAPicture_warnsAndGivesNull()
{
    const QString path = m_dir.filePath("notes.txt");
    QVERIFY(MediaFiles::write(path, "just text\n"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot load image .*notes\\.txt$"));
    QVERIFY(ImageLoader::loadResizedImg(path, 64).isNull());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot load image .*missing\\.jpg$"));
    QVERIFY(ImageLoader::loadResizedImg(m_dir.filePath("missing.jpg"), 64).isNull());
}

void TestImageLoader::pictureAboveLimit_takesFailurePath()
{
    const QString path = m_dir.filePath("big.png");
    QVERIFY(MediaFiles::quadrants(200, 100).save(path, "PNG"));
    const qint64 old = ImageLoader::maxPixels();
    QCOMPARE(old, ImageLoader::DefaultMaxPixels);
    ImageLoader::setMaxPixels(200 * 100 - 1);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image too large to decode: .*big\\.png 200 x 100$"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot load image .*big\\.png$"));
    const QImage resized = ImageLoader::loadResizedImg(path, 64);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image too large to decode"));
    const QImage whole = ImageLoader::loadImage(path);
    ImageLoader::setMaxPixels(200 * 100);
    const QImage atLimit = ImageLoader::loadImage(path);
    ImageLoader::setMaxPixels(old);
    QVERIFY(resized.isNull());
    QVERIFY(whole.isNull());
    QCOMPARE(atLimit.size(), QSize(200, 100));
}

void TestImageLoader::decodeToFit_keepsAspectRatio()
{
    const QByteArray bytes = MediaFiles::jpeg(MediaFiles::quadrants(300, 200));
    QCOMPARE(ImageLoader::decodeToFit(bytes, QSize(64, 64)).size(), QSize(64, 42));
    QCOMPARE(ImageLoader::decodeToFit(bytes, QSize(1200, 628)).size(), QSize(942, 628));
    QVERIFY(ImageLoader::decodeToFit("garbage", QSize(64, 64)).isNull());
}

QTEST_GUILESS_MAIN(TestImageLoader)
#include "tst_imageloader.moc"
