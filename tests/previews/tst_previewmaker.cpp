// The generated content of items, on real files: icons and thumbnails,
// posters and covers cut from the middle, type-icon placeholders, the theme
// style sheet, and the query reading that picks among them.

#include "imageloader.h"
#include "mediafiles.h"
#include "mimeicons.h"
#include "previewmaker.h"
#include "previewquery.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Checks the preview maker on real files in a temporary directory. Query strings split into
// parameters, and resized icons keep their proportions and follow the EXIF orientation. Folders
// show their folder.jpg cover, while posters and covers scale the picture and cut the middle of a
// fixed frame. Folders without a cover get the 128 folder icon centred on a transparent 240
// square, and colour files become a size-bounded ":root" CSS block. decode and sameImage read back
// and compare the produced bytes. Failures show as results whose ok() is false, often with
// coverFailed set and an empty content type; limits lowered on ImageLoader are restored before any
// check.
QImage decode(const QByteArray &bytes, QByteArray *format = nullptr)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (format)
        *format = reader.format();
    return reader.read();
}

// Equal up to the rounding of premultiplied alpha in painting and PNG.
bool sameImage(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return false;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            // Alpha may differ by at most 1 from rounding.
            if (qAbs(qAlpha(p) - qAlpha(q)) > 1)
                return false;
            // Colour is compared only where alpha is above 16, because nearly transparent pixels
            // lose colour precision through premultiplication; each channel may differ by up to 8.
            if (qAlpha(p) > 16
                && (qAbs(qRed(p) - qRed(q)) > 8 || qAbs(qGreen(p) - qGreen(q)) > 8 || qAbs(qBlue(p) - qBlue(q)) > 8))
                return false;
        }
    }
    return true;
}

bool isDark(QColor c)
{
    // JPEG blurs the black bands, so any colour with all channels below 70 counts as dark.
    return c.red() < 70 && c.green() < 70 && c.blue() < 70;
}

} // namespace

class TestPreviewMaker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void parse_splitsPartsAndValues_data();
    void parse_splitsPartsAndValues();

    void getIcon64_onJpeg_givesPngWithLongerSide64();
    void getIcon_onOrientation6_comesBackTurned();
    void getIcon_onFolderWithCover_showsTheCover();
    void getIcon20_onTextFileWithoutCover_producesNothing();
    void doResizeImg_aboveSizeLimit_failsAndDropsCover();

    void poster_of4000x3000_isCutFromMiddleOf1600x1200();
    void poster_ofSmallPicture_enlargesKeepingProportions();
    void cover_ofFolderWithFolderJpg_isSquareJpeg();
    void cover_ofFolderWithoutFolderJpg_isFolderIconCentred();
    void makeImage_missingPicture_warnsAndFails();
    void makeMimeImage_upTo128_isTheIconItself();

    void makeCss_turnsAssignmentsIntoRootBlock();
    void makeCss_unreadableFile_fails();
    void makeCss_boundsReadLinesAndOutput_data();
    void makeCss_boundsReadLinesAndOutput();
    void makeCss_themeColours_fromEmbeddedCollection();

private:
    QTemporaryDir m_dir;
    // Path of the shared 300 x 200 quadrant JPEG, set once in initTestCase and used by several
    // tests.
    QString m_photo;
};

void TestPreviewMaker::initTestCase()
{
    // Every later file is written into this directory, so nothing can run if it failed to be
    // created.
    QVERIFY(m_dir.isValid());
    m_photo = m_dir.filePath("photo.jpg");
    QVERIFY(MediaFiles::write(m_photo, MediaFiles::jpeg(MediaFiles::quadrants(300, 200))));
}

void TestPreviewMaker::parse_splitsPartsAndValues_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QVariantMap>("expected");
    QTest::newRow("icon") << "getIcon=64" << QVariantMap{{"getIcon", "64"}};
    QTest::newRow("video") << "processVideo=getImage&imageSize=320&fromSecond=75"
                           << QVariantMap{{"processVideo", "getImage"}, {"imageSize", "320"}, {"fromSecond", "75"}};
    // Empty parts between ampersands are skipped, and a bare word becomes a flag with the value
    // "true".
    QTest::newRow("flag and empty parts") << "&&css&&" << QVariantMap{{"css", "true"}};
    // A part with two equals signs keeps only its key, as a flag, and "d=" gives an empty value.
    QTest::newRow("two equals") << "a=b=c&d=" << QVariantMap{{"a", "true"}, {"d", ""}};
    QTest::newRow("resize") << "resize&width=200&height=100"
                            << QVariantMap{{"resize", "true"}, {"width", "200"}, {"height", "100"}};
}

void TestPreviewMaker::parse_splitsPartsAndValues()
{
    QFETCH(QString, query);
    QFETCH(QVariantMap, expected);
    const QHash<QString, QString> params = PreviewQuery::parse(query);
    // Comparing the sizes as well rules out extra keys that the loop below would not see.
    QCOMPARE(params.size(), expected.size());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(params.value(it.key()), it.value().toString());
}

void TestPreviewMaker::getIcon64_onJpeg_givesPngWithLongerSide64()
{
    const PreviewItem item = MediaFiles::previewItem(m_photo, MediaFiles::ItemKind::Image, true);
    QVERIFY(item.isImage && item.hasIcon());
    // 300 x 200 at 64 gives 64 x 42, encoded as PNG.
    const PreviewResult result = PreviewMaker::doResizeImg(item, 64, QStringLiteral("png"));
    QVERIFY(result.ok());
    QCOMPARE(result.contentType, QStringLiteral("image/png"));
    QByteArray format;
    const QImage image = decode(result.bytes, &format);
    QCOMPARE(format, QByteArray("png"));
    QCOMPARE(image.size(), QSize(64, 42));
    // (8, 8) lies in the top-left quarter, which is red.
    QVERIFY(MediaFiles::near(image.pixelColor(8, 8), Qt::red));

    // Asking for "jpg" gives the content type "image/jpg" while the bytes decode as "jpeg"; 128 on
    // 300 x 200 gives 128 x 85 (85.33).
    const PreviewResult jpg = PreviewMaker::doResizeImg(item, 128, QStringLiteral("jpg"));
    QCOMPARE(jpg.contentType, QStringLiteral("image/jpg"));
    QCOMPARE(decode(jpg.bytes, &format).size(), QSize(128, 85));
    QCOMPARE(format, QByteArray("jpeg"));
}

void TestPreviewMaker::getIcon_onOrientation6_comesBackTurned()
{
    const QString path = m_dir.filePath("turned.jpg");
    const QImage upright = MediaFiles::quadrants(300, 400);
    QVERIFY(MediaFiles::write(path, MediaFiles::jpeg(MediaFiles::stored(upright, 6), 6, false)));
    // imageSize reports the stored 400 x 300, not the upright 300 x 400, so it does not apply the
    // orientation.
    QCOMPARE(ImageLoader::imageSize(path), QSize(400, 300));

    const PreviewResult result = PreviewMaker::doResizeImg(
        MediaFiles::previewItem(path, MediaFiles::ItemKind::Image, true), 64, QStringLiteral("png"));
    const QImage image = decode(result.bytes);
    // Upright 300 x 400 at 64 is 48 x 64, and the quarter colours below show the turn was applied.
    QCOMPARE(image.size(), QSize(48, 64));
    QVERIFY(MediaFiles::near(image.pixelColor(10, 10), Qt::red));
    QVERIFY(MediaFiles::near(image.pixelColor(38, 10), Qt::green));
    QVERIFY(MediaFiles::near(image.pixelColor(38, 54), Qt::yellow));
    QVERIFY(MediaFiles::near(image.pixelColor(10, 54), Qt::blue));
}

void TestPreviewMaker::getIcon_onFolderWithCover_showsTheCover()
{
    const QString folder = m_dir.filePath("album");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(MediaFiles::write(folder + "/folder.jpg", MediaFiles::jpeg(MediaFiles::quadrants(200, 200))));
    const PreviewItem item = MediaFiles::previewItem(folder, MediaFiles::ItemKind::Folder, true);
    // The folder has no icon of its own, only the cover found in folder.jpg.
    QVERIFY(!item.hasIcon());
    QVERIFY(item.hasCover());

    const PreviewResult result = PreviewMaker::doResizeImg(item, 64, QStringLiteral("png"));
    QVERIFY(result.ok());
    QVERIFY(!result.coverFailed);
    const QImage image = decode(result.bytes);
    QCOMPARE(image.size(), QSize(64, 64));
    // The 200 x 200 cover becomes 64 x 64, and (50, 50) lies in its yellow bottom-right quarter.
    QVERIFY(MediaFiles::near(image.pixelColor(50, 50), Qt::yellow));
}

void TestPreviewMaker::getIcon20_onTextFileWithoutCover_producesNothing()
{
    // A text file has no picture and no cover: the icon step doesn't apply
    // and no description item is asked for, so the item's own bytes answer.
    const QString path = m_dir.filePath("notes.txt");
    QVERIFY(MediaFiles::write(path, "Shopping list\n"));
    const PreviewItem item = MediaFiles::previewItem(path, MediaFiles::ItemKind::Document, false);
    QVERIFY(!item.hasIcon());
    QVERIFY(!item.hasCover());
    bool ok = false;
    // The query reading gives 20 with ok set, so the failure below is due to the item and not to
    // the size.
    QCOMPARE(PreviewQuery::toInt(PreviewQuery::parse("getIcon=20").value("getIcon"), &ok), 20);
    QVERIFY(ok);

    // Forced anyway, the resize finds no picture and asks to drop "cover".
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot load image .*notes\\.cover\\.jpg$"));
    QTest::ignoreMessage(QtDebugMsg, "Empty resized notes.txt");
    const PreviewResult result = PreviewMaker::doResizeImg(item, 20, QStringLiteral("png"));
    QVERIFY(!result.ok());
    QVERIFY(result.coverFailed);
    QVERIFY(result.contentType.isEmpty());
}

void TestPreviewMaker::doResizeImg_aboveSizeLimit_failsAndDropsCover()
{
    const qint64 old = ImageLoader::maxPixels();
    // 1000 pixels is far below the 60000 of the 300 x 200 photo.
    ImageLoader::setMaxPixels(1000);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image too large to decode"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot load image"));
    QTest::ignoreMessage(QtDebugMsg, "Empty resized photo.jpg");
    const PreviewResult icon = PreviewMaker::doResizeImg(
        MediaFiles::previewItem(m_photo, MediaFiles::ItemKind::Image, true), 64, QStringLiteral("png"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image too large to decode"));
    // The poster failure is logged as critical and names the 1200 x 628 frame.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Failed to resize .*photo\\.jpg 1200 628$"));
    const PreviewResult poster = PreviewMaker::makePosterImage(
        MediaFiles::previewItem(m_photo, MediaFiles::ItemKind::Image, true));
    // Restored before the checks, so a failing QVERIFY cannot leave the limit lowered.
    ImageLoader::setMaxPixels(old);
    QVERIFY(!icon.ok());
    QVERIFY(icon.coverFailed);
    QVERIFY(!poster.ok());
    QVERIFY(poster.coverFailed);
}

void TestPreviewMaker::poster_of4000x3000_isCutFromMiddleOf1600x1200()
{
    // Green picture with coloured margins that the crop must cut away and
    // dark bands just inside the cut that it must keep. The reduction is
    // 0.4: the crop keeps source x 500..3500 and y 715..2285.
    QImage source(4000, 3000, QImage::Format_RGB32);
    source.fill(Qt::green);
    {
        QPainter p(&source);
        p.fillRect(0, 0, 4000, 690, Qt::red);
        p.fillRect(0, 2310, 4000, 690, Qt::blue);
        p.fillRect(0, 0, 480, 3000, Qt::yellow);
        p.fillRect(3520, 0, 480, 3000, Qt::magenta);
        p.fillRect(0, 700, 4000, 50, Qt::black);
        p.fillRect(0, 2250, 4000, 50, Qt::black);
        p.fillRect(500, 0, 50, 3000, Qt::black);
        p.fillRect(3450, 0, 50, 3000, Qt::black);
    }
    const QString path = m_dir.filePath("large.jpg");
    QVERIFY(MediaFiles::write(path, MediaFiles::jpeg(source)));

    const PreviewResult result = PreviewMaker::makePosterImage(
        MediaFiles::previewItem(path, MediaFiles::ItemKind::Image, true));
    QVERIFY(result.ok());
    QCOMPARE(result.contentType, QStringLiteral("image/jpeg"));
    QByteArray format;
    const QImage poster = decode(result.bytes, &format);
    QCOMPARE(format, QByteArray("jpeg"));
    QCOMPARE(poster.size(), QSize(1200, 628));

    QVERIFY(isDark(poster.pixelColor(600, 3)));    // band at y 700..750
    QVERIFY(isDark(poster.pixelColor(600, 622)));  // band at y 2250..2300
    QVERIFY(isDark(poster.pixelColor(6, 300)));    // band at x 500..550
    QVERIFY(isDark(poster.pixelColor(1193, 300))); // band at x 3450..3500
    // The centre of the poster lies in the green area.
    QVERIFY(MediaFiles::near(poster.pixelColor(600, 314), Qt::green));
    // Every third pixel is tested against the margin colours: red and magenta fail the first
    // clause, blue and magenta the second, yellow the third.
    for (int y = 0; y < poster.height(); y += 3) {
        for (int x = 0; x < poster.width(); x += 3) {
            const QColor c = poster.pixelColor(x, y);
            QVERIFY2(!(c.red() > 150 && c.green() < 100) && !(c.blue() > 150 && c.green() < 100)
                         && !(c.red() > 150 && c.green() > 150 && c.blue() < 100),
                     qPrintable(QStringLiteral("margin colour at %1,%2").arg(x).arg(y)));
        }
    }
}

void TestPreviewMaker::poster_ofSmallPicture_enlargesKeepingProportions()
{
    // 300x200 grows by 6 to 1800x1200; the crop keeps source rows 48..152.
    // Stretched to the frame's height instead, the bands would show.
    QImage source(300, 200, QImage::Format_RGB32);
    source.fill(Qt::green);
    {
        QPainter p(&source);
        p.fillRect(0, 0, 300, 40, Qt::red);
        p.fillRect(0, 160, 300, 40, Qt::blue);
    }
    const QString path = m_dir.filePath("small.png");
    QVERIFY(source.save(path, "PNG"));
    const PreviewResult result = PreviewMaker::makePosterImage(
        MediaFiles::previewItem(path, MediaFiles::ItemKind::Image, true));
    const QImage poster = decode(result.bytes);
    QCOMPARE(poster.size(), QSize(1200, 628));
    for (int y = 0; y < poster.height(); y += 4)
        QVERIFY2(MediaFiles::near(poster.pixelColor(600, y), Qt::green), qPrintable(QString::number(y)));
}

// The 1600 x 1600 cover is reduced to a 1200 x 1200 square and sent as JPEG.
void TestPreviewMaker::cover_ofFolderWithFolderJpg_isSquareJpeg()
{
    const QString folder = m_dir.filePath("withcover");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(MediaFiles::write(folder + "/folder.jpg", MediaFiles::jpeg(MediaFiles::quadrants(1600, 1600))));
    const PreviewResult result = PreviewMaker::makeCoverImage(
        MediaFiles::previewItem(folder, MediaFiles::ItemKind::Folder, true));
    QCOMPARE(result.contentType, QStringLiteral("image/jpeg"));
    const QImage cover = decode(result.bytes);
    QCOMPARE(cover.size(), QSize(1200, 1200));
    // (300, 300) and (900, 900) are the centres of the red and yellow quarters.
    QVERIFY(MediaFiles::near(cover.pixelColor(300, 300), Qt::red));
    QVERIFY(MediaFiles::near(cover.pixelColor(900, 900), Qt::yellow));
}

void TestPreviewMaker::cover_ofFolderWithoutFolderJpg_isFolderIconCentred()
{
    const QString folder = m_dir.filePath("plain");
    QVERIFY(QDir().mkpath(folder));
    const PreviewItem item = MediaFiles::previewItem(folder, MediaFiles::ItemKind::Folder, false);
    QVERIFY(!item.hasCover() && !item.hasIcon());

    const PreviewResult result = PreviewMaker::makeMimeImage(item);
    QCOMPARE(result.contentType, QStringLiteral("image/png"));
    const QImage image = decode(result.bytes).convertToFormat(QImage::Format_ARGB32);
    // The 128 icon sits centred on a 240 square: (240 - 128) / 2 = 56 on each side.
    QCOMPARE(image.size(), QSize(240, 240));
    const QImage icon = QImage(":/filemanager/mimetypes/128/folder.png").convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(icon.size(), QSize(128, 128));
    QVERIFY(sameImage(image.copy(56, 56, 128, 128), icon));
    // Shifting the window by 6 pixels must no longer match, so the icon's position is exact and
    // not just close.
    QVERIFY(!sameImage(image.copy(50, 56, 128, 128), icon));
    // The corners and the column just left of the icon are fully transparent.
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(image.pixelColor(239, 239).alpha(), 0);
    QCOMPARE(image.pixelColor(55, 120).alpha(), 0);
}

void TestPreviewMaker::makeImage_missingPicture_warnsAndFails()
{
    const QString path = m_dir.filePath("gone.jpg");
    // A missing file warns "Image not found" rather than the decoder's "Cannot load image".
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Image not found .*gone\\.jpg$"));
    const PreviewResult result = PreviewMaker::makeImage(
        MediaFiles::previewItem(path, MediaFiles::ItemKind::Image, false), path, 1200, 628);
    QVERIFY(!result.ok());
    QVERIFY(result.contentType.isEmpty());
}

void TestPreviewMaker::makeMimeImage_upTo128_isTheIconItself()
{
    const QString path = m_dir.filePath("report.pdf");
    QVERIFY(MediaFiles::write(path, "%PDF-1.4\n"));
    const PreviewItem item = MediaFiles::previewItem(path, MediaFiles::ItemKind::Document, false);
    QCOMPARE(item.mimeType, QStringLiteral("application/pdf"));
    // With a 64 x 64 frame the result is the 64 icon itself, with no transparent padding around
    // it.
    const PreviewResult result = PreviewMaker::makeMimeImage(item, 64, 64);
    QCOMPARE(result.contentType, QStringLiteral("image/png"));
    const QImage image = decode(result.bytes).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image, MimeIcons::getMimeImage("application/pdf", 64).convertToFormat(QImage::Format_ARGB32));
    QCOMPARE(image.size(), QSize(64, 64));
}

void TestPreviewMaker::makeCss_turnsAssignmentsIntoRootBlock()
{
    const QString path = m_dir.filePath("colors");
    // The "#" line is dropped, and each assignment becomes a tab-indented "name: value;" line
    // inside ":root".
    QVERIFY(MediaFiles::write(path, "# Theme colours\naccent = #336699\n"));
    PreviewItem item;
    item.localPath = path;
    const PreviewResult result = PreviewMaker::makeCss(item);
    QCOMPARE(result.contentType, QStringLiteral("text/css"));
    QCOMPARE(result.bytes, QByteArray(":root {\n\taccent: #336699;\n}"));

    // Surrounding spaces are trimmed and only the first equals sign splits, so "a=b = c" gives "a:
    // b = c". Lines without an equals sign and blank lines are dropped, and the UTF-8 value passes
    // through unchanged.
    QVERIFY(MediaFiles::write(path, "  a=b = c \nno assignment\n\ncolour = grün\n"));
    QCOMPARE(PreviewMaker::makeCss(item).bytes, QByteArray(":root {\n\ta: b = c;\n\tcolour: grün;\n}"));
}

void TestPreviewMaker::makeCss_unreadableFile_fails()
{
    PreviewItem item;
    item.localPath = m_dir.filePath("no-such-colors");
    // A file that cannot be read gives no content type at all, unlike the bounded cases, which
    // still answer "text/css".
    const PreviewResult result = PreviewMaker::makeCss(item);
    QVERIFY(!result.ok());
    QVERIFY(result.contentType.isEmpty());
}

void TestPreviewMaker::makeCss_boundsReadLinesAndOutput_data()
{
    const int limit = PreviewMaker::MaxTextBytes;
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("expectedSize");

    // A declaration that a limit would cut is left out whole, never cut.
    const QByteArray padding(limit - 20, ' ');
    // The line never ends within the read limit, so its assignment is dropped and the block is
    // empty.
    QTest::newRow("line without newline beyond the read limit") << QByteArray(3 * limit, 'x') + "=y\n"
                                                                << QByteArray(":root {\n}") << -1;
    // The spaces and newline take limit - 9 bytes, so the 18-byte assignment after them crosses
    // the read limit and is dropped.
    QTest::newRow("assignment cut by the read limit") << QByteArray(limit - 10, ' ') + "\nlast = assignment\n"
                                                      << QByteArray(":root {\n}") << -1;
    // The spaces, the newline and "a = b\n" take limit - 13 bytes, so the assignment fits.
    QTest::newRow("assignment just inside the read limit") << padding + "\na = b\n"
                                                           << QByteArray(":root {\n\ta: b;\n}") << -1;
    // One byte more than MaxLineBytes with "=w" added, the middle line is skipped; the last line
    // has no newline and is still read.
    QTest::newRow("overlong line skipped, neighbours kept")
        << "a = 1\n" + QByteArray(PreviewMaker::MaxLineBytes, 'v') + "=w\nb = 2"
        << QByteArray(":root {\n\ta: 1;\n\tb: 2;\n}") << -1;
    // 3-byte lines that each become a 6-byte declaration: the output would
    // double the input.
    QByteArray assignments;
    while (assignments.size() < limit - 4)
        assignments += "=\n";
    // Only the size is checked for this row: the output must stay within limit bytes.
    QTest::newRow("output bounded") << assignments << QByteArray() << limit;
}

void TestPreviewMaker::makeCss_boundsReadLinesAndOutput()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QFETCH(int, expectedSize);
    const QString path = m_dir.filePath("bounded-colors");
    QVERIFY(MediaFiles::write(path, text));
    PreviewItem item;
    item.localPath = path;
    const PreviewResult result = PreviewMaker::makeCss(item);
    QCOMPARE(result.contentType, QStringLiteral("text/css"));
    // A negative size means the row gives exact bytes to compare.
    if (expectedSize < 0) {
        QCOMPARE(result.bytes, expected);
        return;
    }
    // The output lies within 16 bytes of the limit and still ends with a whole declaration and the
    // closing brace, so it stops at a declaration boundary.
    QVERIFY(result.bytes.size() <= expectedSize);
    QVERIFY(result.bytes.size() > expectedSize - 16);
    QVERIFY(result.bytes.startsWith(":root {\n\t: ;\n"));
    QVERIFY(result.bytes.endsWith("\t: ;\n}"));
}

void TestPreviewMaker::makeCss_themeColours_fromEmbeddedCollection()
{
    // The default theme registered under ":/filemanager/customtheme/".
    for (const char *name : {"colors", "mainlogo.svg", "loginbackground.jpg", "logo.svg", "logo.css", "favicon.ico"})
        QVERIFY2(QFile::exists(QStringLiteral(":/filemanager/customtheme/") + QLatin1String(name)), name);
    PreviewItem item;
    item.localPath = QStringLiteral(":/filemanager/customtheme/colors");
    // A resource path works as localPath, so makeCss reads through QFile.
    const PreviewResult result = PreviewMaker::makeCss(item);
    QVERIFY(result.bytes.startsWith(":root {\n"));
    QVERIFY(result.bytes.contains("\taccent: #336699;\n"));
    // No text from the comment line of the embedded file reaches the output.
    QVERIFY(!result.bytes.contains('#' + QByteArray(" Colours")));
    // The background picture in the theme collection decodes.
    QVERIFY(!QImage(":/filemanager/customtheme/loginbackground.jpg").isNull());
}

QTEST_GUILESS_MAIN(TestPreviewMaker)
#include "tst_previewmaker.moc"
