// Pictures of local items through the resource tree as the node builds it:
// a host root with a share of real files (JPEGs with EXIF orientation, a
// video, MP3 and M4A with covers, text) and the program's own theme, asked
// with query strings as the cloud asks. ffmpeg is the real one, seen through
// stand-in scripts named "ffmpeg" on PATH where a test needs to watch or
// hold it.

#include "audiofixtures.h"
#include "filetree.h"
#include "hostresource.h"
#include "imageloader.h"
#include "localresource.h"
#include "mediafiles.h"
#include "mimeicons.h"
#include "resourcepreviews.h"
#include "thumbnailcache.h"

#include <QAtomicInt>
#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

using TestSupport::FileTree;

namespace {

// QImageReader detects the format from the bytes, not from a name. The format is taken before
// read(), and a null image comes back when the bytes cannot be decoded.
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

/** Largest difference of any channel of any pixel; -1 when the sizes differ. */
int maxDifference(const QImage &a, const QImage &b)
{
    // Callers treat a negative result as a failure, so a size mismatch is never mistaken for a
    // match.
    if (a.size() != b.size())
        return -1;
    // Converting both images to ARGB32 means premultiplied or indexed sources are compared as
    // plain 8-bit channels.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int most = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            most = qMax(most, qMax(qMax(qAbs(qRed(p) - qRed(q)), qAbs(qGreen(p) - qGreen(q))),
                                   qMax(qAbs(qBlue(p) - qBlue(q)), qAbs(qAlpha(p) - qAlpha(q)))));
        }
    }
    return most;
}

/** The tree as the node has it: document root, the program's theme, one share. */
struct Node
{
    // Each Node builds a fresh tree, so tests share only the files on disk and never cached nodes.
    explicit Node(const QString &shareRoot) { host.addLocalResource(QStringLiteral("Share"), shareRoot); }
    /** A clone of the share's item @p name for @p query, owned by the caller. */
    CloudResource *clone(const QString &name, const QString &query)
    {
        // Splitting on '/' turns "Album/folder.jpg" into separate path elements below "Share".
        return host.getChildClone(QStringList{QStringLiteral("Share")} + name.split('/'), query, false);
    }

    // docRoot is declared before host, so it is constructed first; the initializer of host reads
    // docRoot.root().
    FileTree docRoot;
    HostResource host{QStringLiteral("myhost"), docRoot.root(), QStringLiteral(":/filemanager/customtheme")};
};

/** Records what a picture step was asked, to tell a test's own hook from the default. */
class MarkingHook : public PreviewHook
{
public:
    // Answers every picture query with the four bytes "MARK", so a test can tell from the content
    // alone that this hook ran.
    bool processPictureQuery(LocalResource *item, const QHash<QString, QString> &) override
    {
        item->useGeneratedContent("MARK", "text/x-mark");
        return true;
    }
    // Never makes a meta picture; the caller is left to its own fallback.
    bool makeMetaPicture(LocalResource *, const QString &) override { return false; }
};

} // namespace

// Fixture files are written once for the whole run. init() and cleanup() reset the static state
// each test changes: the record cache, the video-frame flag and the preview hook.
class TestResourcePreviews : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void defaultHook_isThePreviewLibrary_testsMayReplaceIt();
    void getIcon_onJpeg_givesPngOfLongerSideUpright_data();
    void getIcon_onJpeg_givesPngOfLongerSideUpright();
    void getIcon_hugeSize_isBounded();
    void resize_givesJpegAndLaterStepsStillRun_data();
    void resize_givesJpegAndLaterStepsStillRun();
    void metaPicture_ofLargePhoto_isCutFromTheMiddle_data();
    void metaPicture_ofLargePhoto_isCutFromTheMiddle();
    void cover_ofFolder_data();
    void cover_ofFolder();
    void metaPicture_ofPictureTooCostlyToDecode_isTypeIcon_data();
    void metaPicture_ofPictureTooCostlyToDecode_isTypeIcon();
    void metaItems_firstPresentOneDecides_data();
    void metaItems_firstPresentOneDecides();
    void readme_ofHugeDescriptionFile_isBounded();
    void thumbnailCache_onlyForItemsInShares();
    void getIcon_onTextFile_fallsThroughToTheFile();
    void getIcon_onBrokenJpeg_marksCoverFailedAndReadsTheFile();
    void audioCovers_data();
    void audioCovers();
    void audioWithoutCover_fallsThroughToTheFile();
    void css_turnsColoursIntoRootBlock_data();
    void css_turnsColoursIntoRootBlock();
    void videoGetImage_at75_runsFfmpegAt00_01_15_andDeletesFrame();
    void videoGetCover_writesCoverBesideVideo();
    void missingFfmpeg_switchesVideoFramesOffAndIconAnswers();
    void constructorOutsideLookup_generatesAtOnce();
    void lookup_notBlockedWhileSlowFfmpegRuns();

private:
    /**
     * Checks that @p item carries generated content of @p contentType in
     * every view of it (type, record, size, ETag, reads) and returns it.
     */
    QByteArray generated(Node &node, CloudResource *item, const QString &name, const QString &query,
                         const QString &contentType);
    QString standIn(const QString &name, const QByteArray &script);

    QTemporaryDir m_dir;
    FileTree m_share;
    QString m_video;
};

void TestResourcePreviews::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(!MediaFiles::realFfmpeg().isEmpty(), "ffmpeg is needed for these tests");
    // From the pixel checks, quadrants draws red top left, green top right, yellow bottom right
    // and blue bottom left. land.jpg is 400 × 300 and port.jpg is 300 × 400.
    QVERIFY(MediaFiles::write(m_share.path("land.jpg"), MediaFiles::jpeg(MediaFiles::quadrants(400, 300))));
    QVERIFY(MediaFiles::write(m_share.path("port.jpg"), MediaFiles::jpeg(MediaFiles::quadrants(300, 400))));
    // A camera held upright writes the picture lying on its side with orientation 6.
    QVERIFY(MediaFiles::write(m_share.path("turned.jpg"),
                              MediaFiles::jpeg(MediaFiles::stored(MediaFiles::quadrants(300, 400), 6), 6)));
    QVERIFY(MediaFiles::write(m_share.path("big.jpg"), MediaFiles::jpeg(MediaFiles::quadrants(4000, 3000))));
    QVERIFY(MediaFiles::write(m_share.path("strip.jpg"), MediaFiles::jpeg(MediaFiles::quadrants(20, 1000))));
    m_share.addFile("broken.jpg", QByteArray("\xFF\xD8\xFF\xE0 not really a picture", 26));
    m_share.addFile("notes.txt", "plain words\n");
    m_share.addFile("accent", "# theme colours\naccent = #336699\n");
    m_share.addDir("Empty");
    m_share.addFile("Trip/Readme.md", "Holiday\n=======\nPictures of the trip.\n");
    // Just over 2 MiB, twice the 1 MiB the readme answer is expected to be cut to.
    m_share.addFile("Long/Readme.md", "Long story\n" + QByteArray(2 * 1024 * 1024, 'a'));
    m_share.addDir("Album");
    QVERIFY(MediaFiles::write(m_share.path("Album/folder.jpg"), MediaFiles::jpeg(MediaFiles::quadrants(800, 800))));
    QVERIFY(TestSupport::makeMp3(m_share.path("song.mp3"), {"Song", "Artist", "Album"}));
    QVERIFY(TestSupport::makeM4a(m_share.path("tune.m4a"), {"Tune", "Artist", "Album"}));
    // According to audioWithoutCover_fallsThroughToTheFile, its tags claim a cover that the file
    // does not contain.
    QVERIFY(TestSupport::makeMp3(m_share.path("bare.mp3"), {"Bare", "Artist", "Album"}, false));
    m_video = m_share.path("clip.mp4");
    QVERIFY(MediaFiles::makeVideo(m_video, 80));
}

void TestResourcePreviews::init()
{
    // Every test starts with an empty record cache and with video frames switched on.
    LocalFileBackend::clearRecordCache();
    LocalResource::generateVidoCovers = true;
}

void TestResourcePreviews::cleanup()
{
    // Restores the default hook and the flag even after a failed test, and removes the frame
    // folder and the video cover so that no later test finds them.
    LocalResource::setPreviewHook(ResourcePreviews::instance());
    LocalResource::generateVidoCovers = false;
    QDir(m_share.path(".tmp")).removeRecursively();
    QFile::remove(m_share.path("clip.cover.jpg"));
}

QByteArray TestResourcePreviews::generated(Node &node, CloudResource *item, const QString &name, const QString &query,
                                           const QString &contentType)
{
    // Only LocalResource clones carry generated content. Any other item fails the test and gives
    // empty bytes.
    auto *local = dynamic_cast<LocalResource *>(item);
    if (!local) {
        QTest::qFail("no clone", __FILE__, __LINE__);
        return QByteArray();
    }
    const QByteArray bytes = local->getMemBackendData();
    // Inside the lambda, a failing QVERIFY or QCOMPARE returns from the lambda, not from this
    // function, so the bytes are still returned. Callers check QTest::currentTestFailed().
    [&] {
        QVERIFY(!bytes.isEmpty());
        QVERIFY(item->isCopy());
        QCOMPARE(local->getCurrentBackendType(), 2);
        QCOMPARE(item->getContentType(), contentType);
        const QHash<QString, QVariant> record = item->getData();
        QCOMPARE(record.value("contentType").toString(), contentType);
        QCOMPARE(record.value("bytesToCache").toByteArray(), bytes);
        QCOMPARE(record.value("size").toLongLong(), qint64(bytes.size()));
        QCOMPARE(item->size(), qint64(bytes.size()));
        // The ETag describes the generated bytes, not the file.
        QCOMPARE(item->ETag(),
                 item->generateETag(true, local->getLocalPath() + query,
                                    item->lastModified().toLocalTime().toString(Qt::TextDate), bytes.size()));
        // The item's own node in the tree, whose tag must describe the file, not the generated
        // bytes.
        CloudResource *file = node.host.getChild(QStringList{"Share"} + name.split('/'), true);
        QVERIFY(file);
        QVERIFY(item->ETag() != file->ETag());
        QCOMPARE(record.value("etag").toString(), item->ETag());
        // Reads after the query return the generated bytes, in pieces.
        QVERIFY(item->openResource(QIODevice::ReadOnly) >= 0);
        QByteArray read;
        // Reads 4096-byte pieces, at most 1000 of them (about 4 MB), so an item that never reports
        // its end cannot loop forever.
        for (int i = 0; i < 1000 && !item->atEnd(); ++i)
            read += item->read(4096);
        item->close();
        QCOMPARE(read, bytes);
    }();
    return bytes;
}

// Writes a shell script named "ffmpeg" into its own folder "bin-<name>" and returns that folder
// for use as the first entry of PATH. Returns an empty string when the script cannot be created.
QString TestResourcePreviews::standIn(const QString &name, const QByteArray &script)
{
    const QString folder = m_dir.filePath("bin-" + name);
    QDir().mkpath(folder);
    QFile file(folder + "/ffmpeg");
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write("#!/bin/sh\n" + script);
    file.close();
    // The execute bits are set so that a PATH lookup can run the script.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                        | QFile::ReadOther | QFile::ExeOther);
    return folder;
}

void TestResourcePreviews::defaultHook_isThePreviewLibrary_testsMayReplaceIt()
{
    // Before any test replaces it, the hook in use is the ResourcePreviews singleton.
    QCOMPARE(LocalResource::previewHook(), static_cast<PreviewHook *>(ResourcePreviews::instance()));
    MarkingHook mark;
    // cleanup() puts the default hook back, even if this test fails.
    LocalResource::setPreviewHook(&mark);
    Node node(m_share.root());
    QScopedPointer<CloudResource> item(node.clone("land.jpg", "getIcon=64"));
    QCOMPARE(dynamic_cast<LocalResource *>(item.data())->getMemBackendData(), QByteArray("MARK"));
}

void TestResourcePreviews::getIcon_onJpeg_givesPngOfLongerSideUpright_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    // 400 × 300 scaled so its longer side is 64 gives 64 × 48. turned.jpg is stored on its side
    // with orientation 6, and it must come out 48 × 64 like port.jpg, so the orientation is
    // applied.
    QTest::newRow("landscape") << "land.jpg" << QSize(64, 48);
    QTest::newRow("portrait") << "port.jpg" << QSize(48, 64);
    QTest::newRow("orientation 6") << "turned.jpg" << QSize(48, 64);
}

void TestResourcePreviews::getIcon_onJpeg_givesPngOfLongerSideUpright()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    Node node(m_share.root());
    QScopedPointer<CloudResource> item(node.clone(name, "getIcon=64"));
    const QByteArray bytes = generated(node, item.data(), name, "getIcon=64", "image/png");
    if (QTest::currentTestFailed())
        return;
    QByteArray format;
    const QImage icon = decode(bytes, &format);
    QCOMPARE(format, QByteArray("png"));
    QCOMPARE(icon.size(), size);
    // Upright: red top left, green top right, yellow bottom right, blue bottom left.
    const int w = icon.width();
    const int h = icon.height();
    // Quarter points fall inside each quadrant, away from the borders that scaling blurs.
    QVERIFY(MediaFiles::near(icon.pixelColor(w / 4, h / 4), Qt::red));
    QVERIFY(MediaFiles::near(icon.pixelColor(3 * w / 4, h / 4), Qt::green));
    QVERIFY(MediaFiles::near(icon.pixelColor(3 * w / 4, 3 * h / 4), Qt::yellow));
    QVERIFY(MediaFiles::near(icon.pixelColor(w / 4, 3 * h / 4), Qt::blue));
}

void TestResourcePreviews::getIcon_hugeSize_isBounded()
{
    // A query must not make the node allocate a picture of 100000 pixels a side.
    Node node(m_share.root());
    // strip.jpg is 20 × 1000, so its height is the longer side that the request asks to be 100000
    // pixels.
    QScopedPointer<CloudResource> item(node.clone("strip.jpg", "getIcon=100000"));
    const QByteArray bytes = generated(node, item.data(), "strip.jpg", "getIcon=100000", "image/png");
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(decode(bytes).height(), ResourcePreviews::MaxRequestedSide);
}

void TestResourcePreviews::resize_givesJpegAndLaterStepsStillRun_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("size");
    // Resizing alone reports "image/jpg" with JPEG bytes. A following icon request scales 200 ×
    // 150 to 24 × 18 as PNG. A following poster is still cut to 1200 × 628.
    QTest::newRow("resize alone") << "resize&width=200&height=150"
                                  << "image/jpg" << QByteArray("jpeg") << QSize(200, 150);
    QTest::newRow("then an icon") << "resize&width=200&height=150&getIcon=24"
                                  << "image/png" << QByteArray("png") << QSize(24, 18);
    QTest::newRow("then a poster") << "resize&width=200&height=150&poster"
                                   << "image/jpeg" << QByteArray("jpeg") << QSize(1200, 628);
}

void TestResourcePreviews::resize_givesJpegAndLaterStepsStillRun()
{
    QFETCH(QString, query);
    QFETCH(QString, contentType);
    QFETCH(QByteArray, format);
    QFETCH(QSize, size);
    Node node(m_share.root());
    QScopedPointer<CloudResource> item(node.clone("land.jpg", query));
    const QByteArray bytes = generated(node, item.data(), "land.jpg", query, contentType);
    if (QTest::currentTestFailed())
        return;
    QByteArray seen;
    QCOMPARE(decode(bytes, &seen).size(), size);
    QCOMPARE(seen, format);
}

void TestResourcePreviews::metaPicture_ofLargePhoto_isCutFromTheMiddle_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QSize>("size");
    QTest::newRow("poster") << "poster" << QSize(1200, 628);
    QTest::newRow("preview") << "preview" << QSize(1200, 628);
    QTest::newRow("cover") << "cover" << QSize(1200, 1200);
}

void TestResourcePreviews::metaPicture_ofLargePhoto_isCutFromTheMiddle()
{
    QFETCH(QString, query);
    QFETCH(QSize, size);
    Node node(m_share.root());
    QScopedPointer<CloudResource> item(node.clone("big.jpg", query));
    const QByteArray bytes = generated(node, item.data(), "big.jpg", query, "image/jpeg");
    if (QTest::currentTestFailed())
        return;
    QByteArray format;
    const QImage picture = decode(bytes, &format);
    QCOMPARE(format, QByteArray("jpeg"));
    QCOMPARE(picture.size(), size);
    // Cut from the middle of a 1600 x 1200 reduction: the quadrant borders
    // cross at the centre of the result.
    const int cx = size.width() / 2;
    const int cy = size.height() / 2;
    QVERIFY(MediaFiles::near(picture.pixelColor(cx - 12, cy - 12), Qt::red));
    QVERIFY(MediaFiles::near(picture.pixelColor(cx + 12, cy - 12), Qt::green));
    QVERIFY(MediaFiles::near(picture.pixelColor(cx + 12, cy + 12), Qt::yellow));
    QVERIFY(MediaFiles::near(picture.pixelColor(cx - 12, cy + 12), Qt::blue));
    // Poster example: a 1200 × 628 cut from the middle of 1600 × 1200 starts at (200, 286), which
    // lies in the red quadrant (x < 800, y < 600), so (4, 4) must be red.
    QVERIFY(MediaFiles::near(picture.pixelColor(4, 4), Qt::red));
    QVERIFY(MediaFiles::near(picture.pixelColor(size.width() - 5, size.height() - 5), Qt::yellow));
}

void TestResourcePreviews::cover_ofFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("hasFolderJpg");
    // "Empty" has no folder.jpg. "Album" holds an 800 × 800 folder.jpg.
    QTest::newRow("without folder.jpg") << "Empty" << false;
    QTest::newRow("with folder.jpg") << "Album" << true;
}

void TestResourcePreviews::cover_ofFolder()
{
    QFETCH(QString, name);
    QFETCH(bool, hasFolderJpg);
    Node node(m_share.root());
    QScopedPointer<CloudResource> item(node.clone(name, "cover"));
    const QByteArray bytes = generated(node, item.data(), name, "cover", hasFolderJpg ? "image/jpeg" : "image/png");
    if (QTest::currentTestFailed())
        return;
    const QImage picture = decode(bytes);
    if (hasFolderJpg) {
        // Cut from the folder's own picture.
        QCOMPARE(picture.size(), QSize(1200, 1200));
        QVERIFY(MediaFiles::near(picture.pixelColor(300, 300), Qt::red));
        QVERIFY(MediaFiles::near(picture.pixelColor(900, 900), Qt::yellow));
        return;
    }
    // The 128-pixel folder icon in the centre of a transparent 240 x 240 picture.
    QCOMPARE(picture.size(), QSize(240, 240));
    const QImage icon(":/filemanager/mimetypes/128/folder.png");
    QCOMPARE(icon.size(), QSize(128, 128));
    // Drawing on a premultiplied picture rounds the half-transparent edges a little.
    const int difference = maxDifference(picture.copy(56, 56, 128, 128), icon);
    QVERIFY2(difference >= 0 && difference <= 3, qPrintable(QString::number(difference)));
    QCOMPARE(picture.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(picture.pixelColor(239, 239).alpha(), 0);
}

void TestResourcePreviews::metaPicture_ofPictureTooCostlyToDecode_isTypeIcon_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("frame");
    QTest::newRow("cover") << "cover"
                           << "1200 1200";
    QTest::newRow("poster") << "poster"
                            << "1200 628";
    QTest::newRow("preview") << "preview"
                             << "1200 628";
}

void TestResourcePreviews::metaPicture_ofPictureTooCostlyToDecode_isTypeIcon()
{
    QFETCH(QString, query);
    QFETCH(QString, frame);
    // The old budget is saved and put back by the guard, even on an early return. With a budget of
    // 1000, the 400 × 300 land.jpg is refused, as the expected warning states.
    const qint64 budget = ImageLoader::decodeBudget();
    ImageLoader::setDecodeBudget(1000);
    auto restore = qScopeGuard([budget] { ImageLoader::setDecodeBudget(budget); });
    const QString path = m_share.path("land.jpg");
    // Each message here must also be emitted, or QTest fails the test.
    QTest::ignoreMessage(QtWarningMsg, qPrintable("Image too large to decode: " + path + " 400 x 300"));
    QTest::ignoreMessage(QtWarningMsg, qPrintable("Cannot load image " + path));
    QTest::ignoreMessage(QtCriticalMsg, qPrintable("Failed to resize " + path + " " + frame));
    Node node(m_share.root());
    QScopedPointer<CloudResource> item(node.clone("land.jpg", query));
    const QByteArray bytes = generated(node, item.data(), "land.jpg", query, "image/png");
    if (QTest::currentTestFailed())
        return;
    // The 240 × 240 type-icon placeholder answers, and the clone is no longer announced as having
    // a cover.
    QCOMPARE(decode(bytes).size(), QSize(240, 240));
    QVERIFY(!item->getCustomAttributes().value("cover").toBool());
}

void TestResourcePreviews::metaItems_firstPresentOneDecides_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("contentType");
    // A picture's size, or else the text expected.
    QTest::addColumn<QSize>("pictureSize");
    QTest::addColumn<QByteArray>("text");
    const QString text = QStringLiteral("text/plain; charset=UTF-8");
    const QString jpeg = QStringLiteral("image/jpeg");
    // The order is cover, poster, readme, description, title, preview.
    QTest::newRow("poster before readme") << "land.jpg"
                                          << "readme&poster" << jpeg << QSize(1200, 628) << QByteArray();
    QTest::newRow("cover before preview") << "land.jpg"
                                          << "preview&cover=1" << jpeg << QSize(1200, 1200) << QByteArray();
    QTest::newRow("preview alone") << "land.jpg"
                                   << "x=1&preview" << jpeg << QSize(1200, 628) << QByteArray();
    // For a folder, readme is the whole description file, description is the text below the title
    // underline, and title is the first line, "Holiday".
    QTest::newRow("readme before title: the whole description file")
        << "Trip"
        << "title&readme" << text << QSize() << QByteArray("Holiday\n=======\nPictures of the trip.\n");
    QTest::newRow("description before title")
        << "Trip"
        << "title&description" << text << QSize() << QByteArray("Pictures of the trip.");
    QTest::newRow("title") << "Trip"
                           << "x=1&title" << text << QSize() << QByteArray("Holiday");
    QTest::newRow("readme of a text file: the file itself")
        << "notes.txt"
        << "readme" << text << QSize() << QByteArray("plain words\n");
    // A picture with no description file answers readme with its content type as text.
    QTest::newRow("readme without description file: the type")
        << "land.jpg"
        << "readme" << text << QSize() << QByteArray("image/jpeg");
    QTest::newRow("UTF-8 title") << "Åre.pdf"
                                 << "title" << text << QSize() << QStringLiteral("Åre.pdf").toUtf8();
}

void TestResourcePreviews::metaItems_firstPresentOneDecides()
{
    QFETCH(QString, name);
    QFETCH(QString, query);
    QFETCH(QString, contentType);
    QFETCH(QSize, pictureSize);
    QFETCH(QByteArray, text);
    // Creates files the fixture lacks, such as "Åre.pdf". They stay in the share for the rest of
    // the run.
    if (!QFile::exists(m_share.path(name)))
        m_share.addFile(name, "words\n");
    Node node(m_share.root());
    QScopedPointer<CloudResource> item(node.clone(name, query));
    const QByteArray bytes = generated(node, item.data(), name, query, contentType);
    if (QTest::currentTestFailed())
        return;
    if (pictureSize.isValid())
        QCOMPARE(decode(bytes).size(), pictureSize);
    else
        QCOMPARE(bytes, text);
}

void TestResourcePreviews::readme_ofHugeDescriptionFile_isBounded()
{
    Node node(m_share.root());
    QScopedPointer<CloudResource> item(node.clone("Long", "readme"));
    const QByteArray bytes = generated(node, item.data(), "Long", "readme", "text/plain; charset=UTF-8");
    if (QTest::currentTestFailed())
        return;
    // Cut to 1 MiB (1048576 bytes) from a file of 2 MiB plus 11 bytes; the start of the file
    // survives the cut.
    QCOMPARE(bytes.size(), 1024 * 1024);
    QVERIFY(bytes.startsWith("Long story\naaa"));
}

void TestResourcePreviews::thumbnailCache_onlyForItemsInShares()
{
    Node node(m_share.root());
    const QString rootItem = node.docRoot.addFile("top.jpg", MediaFiles::jpeg(MediaFiles::quadrants(400, 300)));
    // A one-element path resolves in the document root, outside every share.
    QScopedPointer<CloudResource> outside(node.host.getChildClone({"top.jpg"}, "getIcon=64", false));
    QVERIFY(outside);
    QCOMPARE(outside->getData().value("contentType").toString(), QStringLiteral("image/png"));
    // The root item still gets a PNG icon, but it leaves no "normal" thumbnail behind.
    QVERIFY(!QFileInfo::exists(ThumbnailCache::thumbnailPath(rootItem, "normal")));

    const QString shared = m_share.addFile("cached.jpg", MediaFiles::jpeg(MediaFiles::quadrants(400, 300)));
    QScopedPointer<CloudResource> inside(node.clone("cached.jpg", "getIcon=64"));
    generated(node, inside.data(), "cached.jpg", "getIcon=64", "image/png");
    // The same request on a share item leaves a loadable thumbnail.
    QVERIFY(!ThumbnailCache::load(shared, "normal").isNull());
}

void TestResourcePreviews::getIcon_onTextFile_fallsThroughToTheFile()
{
    Node node(m_share.root());
    QScopedPointer<CloudResource> item(node.clone("notes.txt", "getIcon=20"));
    auto *local = dynamic_cast<LocalResource *>(item.data());
    QVERIFY(local);
    const QHash<QString, QVariant> record = item->getData();
    QVERIFY(record.contains("bytesToCache"));
    // The key is present but empty: no picture was made for a text file.
    QVERIFY(record.value("bytesToCache").toByteArray().isEmpty());
    QCOMPARE(item->getContentType(), QStringLiteral("text/plain"));
    // 12 is the length of "plain words\n"; size and reads describe the file itself.
    QCOMPARE(item->size(), qint64(12));
    QVERIFY(item->openResource(QIODevice::ReadOnly) >= 0);
    QCOMPARE(item->read(100), QByteArray("plain words\n"));
    item->close();
}

void TestResourcePreviews::getIcon_onBrokenJpeg_marksCoverFailedAndReadsTheFile()
{
    Node node(m_share.root());
    CloudResource *file = node.host.getChild({"Share", "broken.jpg"}, true);
    QVERIFY(file);
    // The file itself counts as its cover until a picture can't be made of it.
    QVERIFY(file->getCustomAttributes().value("cover").toBool());
    // Both warnings must be emitted when the clone is made.
    QTest::ignoreMessage(QtWarningMsg, qPrintable("Cannot load image " + m_share.path("broken.jpg")));
    QTest::ignoreMessage(QtWarningMsg, "Could not resize broken.jpg");
    QScopedPointer<CloudResource> item(node.clone("broken.jpg", "getIcon=64"));
    // Checked both through the attributes and through the record sent to the cloud.
    QVERIFY(!item->getCustomAttributes().value("cover").toBool());
    QVERIFY(!item->getData().value("customAttributes").toHash().value("cover").toBool());
    QVERIFY(item->getData().value("bytesToCache").toByteArray().isEmpty());
    QVERIFY(item->openResource(QIODevice::ReadOnly) >= 0);
    // Reads fall through to the file's own bytes, which begin with the JPEG marker.
    QVERIFY(item->read(100).startsWith("\xFF\xD8"));
    item->close();
    // Only the clone was told; the tree keeps what it read from disk.
    QVERIFY(file->getCustomAttributes().value("cover").toBool());
}

void TestResourcePreviews::audioCovers_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QSize>("size");
    QTest::newRow("mp3 icon") << "song.mp3"
                              << "getIcon=64"
                              << "image/png" << QSize(64, 64);
    QTest::newRow("mp3 cover") << "song.mp3"
                               << "cover"
                               << "image/jpeg" << QSize(1200, 1200);
    QTest::newRow("m4a icon") << "tune.m4a"
                              << "getIcon=128"
                              << "image/png" << QSize(128, 128);
    QTest::newRow("m4a poster") << "tune.m4a"
                                << "poster"
                                << "image/jpeg" << QSize(1200, 628);
}

void TestResourcePreviews::audioCovers()
{
    QFETCH(QString, name);
    QFETCH(QString, query);
    QFETCH(QString, contentType);
    QFETCH(QSize, size);
    Node node(m_share.root());
    QScopedPointer<CloudResource> item(node.clone(name, query));
    const QByteArray bytes = generated(node, item.data(), name, query, contentType);
    if (QTest::currentTestFailed())
        return;
    const QImage picture = decode(bytes);
    QCOMPARE(picture.size(), size);
    // The embedded cover is plain red.
    QVERIFY(MediaFiles::near(picture.pixelColor(size.width() / 2, size.height() / 2), Qt::red));
}

void TestResourcePreviews::audioWithoutCover_fallsThroughToTheFile()
{
    // Tags promise a cover; the file has none, so the icon step gives up.
    Node node(m_share.root());
    // The node made from the tags claims a cover.
    QVERIFY(node.host.getChild({"Share", "bare.mp3"}, true)->getCustomAttributes().value("cover").toBool());
    QTest::ignoreMessage(QtWarningMsg, "Could not resize bare.mp3");
    QScopedPointer<CloudResource> item(node.clone("bare.mp3", "getIcon=64"));
    QVERIFY(!item->getCustomAttributes().value("cover").toBool());
    QVERIFY(item->getData().value("bytesToCache").toByteArray().isEmpty());
    // The content type and the reads stay those of the file; "ID3" is the tag header at its start.
    QCOMPARE(item->getContentType(), QStringLiteral("audio/mpeg"));
    QVERIFY(item->openResource(QIODevice::ReadOnly) >= 0);
    QCOMPARE(item->read(3), QByteArray("ID3"));
    item->close();
}

void TestResourcePreviews::css_turnsColoursIntoRootBlock_data()
{
    QTest::addColumn<QStringList>("path");
    // The first row is the theme's own colours file, the second a file in a share.
    QTest::newRow("theme colors") << QStringList{"customtheme", "colors"};
    QTest::newRow("file in a share") << QStringList{"Share", "accent"};
}

void TestResourcePreviews::css_turnsColoursIntoRootBlock()
{
    QFETCH(QStringList, path);
    Node node(m_share.root());
    // The path is passed whole, so "customtheme" is looked up beside the shares at the host root.
    QScopedPointer<CloudResource> item(node.host.getChildClone(path, "css", false));
    QVERIFY(item && item->exists());
    QCOMPARE(item->getContentType(), QStringLiteral("text/css"));
    const QByteArray css = item->getData().value("bytesToCache").toByteArray();
    QVERIFY(item->openResource(QIODevice::ReadOnly) >= 0);
    // Reads must give exactly the bytes held in the record.
    QCOMPARE(item->read(100000), css);
    item->close();
    if (path.first() == "Share") {
        QCOMPARE(css, QByteArray(":root {\n\taccent: #336699;\n}"));
        return;
    }
    // Every line of the block is a declaration: comments of the source stay out.
    QVERIFY(css.startsWith(":root {\n\taccent: #336699;\n"));
    QVERIFY(css.endsWith("\n}"));
    const QStringList lines = QString::fromUtf8(css).split('\n');
    QVERIFY(lines.size() > 3);
    const QRegularExpression declaration(QStringLiteral("^\\t[a-z-]+: #[0-9a-f]{6};$"));
    // mid(1, size − 2) skips the ":root {" and "}" lines. Each line between them must be a tab, a
    // lowercase name, a colon and six lowercase hex digits.
    for (const QString &line : lines.mid(1, lines.size() - 2))
        QVERIFY2(declaration.match(line).hasMatch(), qPrintable(line));
}

void TestResourcePreviews::videoGetImage_at75_runsFfmpegAt00_01_15_andDeletesFrame()
{
    const QString log = m_dir.filePath("ffmpeg-args.txt");
    // The script writes each argument on its own line to the log, then execs the real ffmpeg with
    // quieter output, so ffmpeg's exit status reaches the caller.
    const QString bin = standIn("record", "printf '%s\\n' \"$@\" > '" + log.toUtf8() + "'\nexec '"
                                              + MediaFiles::realFfmpeg().toUtf8() + "' -loglevel error \"$@\"\n");
    MediaFiles::EnvGuard path("PATH", bin.toUtf8() + ":/usr/bin:/bin");
    Node node(m_share.root());
    // 75 seconds is 1 minute 15 seconds, the "00:01:15" expected among the arguments.
    const QString query = "processVideo=getImage&imageSize=320&fromSecond=75";
    QScopedPointer<CloudResource> item(node.clone("clip.mp4", query));
    const QByteArray bytes = generated(node, item.data(), "clip.mp4", query, "image/jpg");
    if (QTest::currentTestFailed())
        return;
    QByteArray format;
    // imageSize 320 gives 320 × 240 from this 4:3 video.
    QCOMPARE(decode(bytes, &format).size(), QSize(320, 240));
    QCOMPARE(format, QByteArray("jpeg"));

    QFile args(log);
    QVERIFY(args.open(QIODevice::ReadOnly));
    const QStringList seen = QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts);
    // Ten arguments: "-y", "-i", the descriptor, six for the seek, frame count and quality, and
    // the output path.
    QCOMPARE(seen.size(), 10);
    // The video goes to ffmpeg as the descriptor opened for it, not by its path.
    QCOMPARE(seen.mid(0, 2), (QStringList{"-y", "-i"}));
    QVERIFY2(seen.at(2).startsWith("/dev/fd/"), qPrintable(seen.at(2)));
    QCOMPARE(seen.mid(3, 6), (QStringList{"-ss", "00:01:15", "-vframes", "1", "-q:v", "1"}));
    // The frame went through the ".tmp" folder beside the video and is gone.
    QVERIFY(seen.at(9).startsWith(m_share.path(".tmp/")));
    QVERIFY(QFileInfo(m_share.path(".tmp")).isDir());
    // The ".tmp" folder is left in place but empty; hidden files count too.
    QCOMPARE(QDir(m_share.path(".tmp")).entryList(QDir::Files | QDir::Hidden), QStringList());
    // getImage does not write the cover file beside the video.
    QVERIFY(!QFile::exists(m_share.path("clip.cover.jpg")));
    // A successful run leaves video frames switched on.
    QVERIFY(LocalResource::generateVidoCovers);
}

void TestResourcePreviews::videoGetCover_writesCoverBesideVideo()
{
    Node node(m_share.root());
    const QString query = "processVideo=getCover&imageSize=64&fromSecond=3";
    QScopedPointer<CloudResource> item(node.clone("clip.mp4", query));
    const QByteArray bytes = generated(node, item.data(), "clip.mp4", query, "image/jpg");
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(decode(bytes).size(), QSize(64, 48));
    QVERIFY(QFile::exists(m_share.path("clip.cover.jpg")));
    // The cover written beside the video is 160 × 120, whatever the imageSize of the answer.
    QCOMPARE(QImageReader(m_share.path("clip.cover.jpg")).size(), QSize(160, 120));

    // Without video frames the request falls through to the icon step, and
    // the cover beside the video is the picture.
    LocalResource::generateVidoCovers = false;
    Node later(m_share.root());
    QScopedPointer<CloudResource> icon(later.clone("clip.mp4", query + "&getIcon=32"));
    const QByteArray iconBytes = generated(later, icon.data(), "clip.mp4", query + "&getIcon=32", "image/png");
    if (QTest::currentTestFailed())
        return;
    // 32 × 24 is the 160 × 120 cover beside the video scaled to a longer side of 32.
    QCOMPARE(decode(iconBytes).size(), QSize(32, 24));
}

void TestResourcePreviews::missingFfmpeg_switchesVideoFramesOffAndIconAnswers()
{
    // PATH names only an empty folder, so no ffmpeg can be found.
    const QString empty = m_dir.filePath("no-programs");
    QVERIFY(QDir().mkpath(empty));
    MediaFiles::EnvGuard path("PATH", empty.toUtf8());
    Node node(m_share.root());
    const QString query = "processVideo=getImage&imageSize=64&fromSecond=2";
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ffmpeg video to image convert failed: "));
    QScopedPointer<CloudResource> item(node.clone("clip.mp4", query));
    const QByteArray bytes = generated(node, item.data(), "clip.mp4", query, "image/jpg");
    if (QTest::currentTestFailed())
        return;
    // The type icon answers, and no later request waits for ffmpeg again.
    QCOMPARE(decode(bytes).size(), MimeIcons::getMimeImage("video/mp4", 64).size());
    // The failure switches video frames off for every later request.
    QVERIFY(!LocalResource::generateVidoCovers);
    QScopedPointer<CloudResource> again(node.clone("clip.mp4", "getIcon=64"));
    // With frames off and no cover beside the video, the icon request generates nothing.
    QVERIFY(dynamic_cast<LocalResource *>(again.data())->getMemBackendData().isEmpty());
}

void TestResourcePreviews::constructorOutsideLookup_generatesAtOnce()
{
    // A clone made directly, not through a lookup, has its content at once.
    QScopedPointer<LocalResource> item(
        new LocalResource(m_share.path("port.jpg"), "port.jpg", "getIcon=24", false, nullptr));
    QCOMPARE(item->getContentType(), QStringLiteral("image/png"));
    // 300 × 400 scaled so its longer side is 24 gives 18 × 24.
    QCOMPARE(decode(item->getMemBackendData()).size(), QSize(18, 24));
}

void TestResourcePreviews::lookup_notBlockedWhileSlowFfmpegRuns()
{
    // This ffmpeg says it started, then waits to be released (bounded).
    const QString started = m_dir.filePath("ffmpeg-started");
    const QString release = m_dir.filePath("ffmpeg-release");
    QFile::remove(started);
    QFile::remove(release);
    // The script creates "started", then polls up to 400 times at 0.05 s (about 20 s) for
    // "release" before running the real ffmpeg.
    const QString bin = standIn("held", "touch '" + started.toUtf8()
                                            + "'\ni=0\n"
                                              "while [ ! -e '"
                                            + release.toUtf8()
                                            + "' ] && [ $i -lt 400 ]; do\n"
                                              "  sleep 0.05; i=$((i+1))\ndone\nexec '"
                                            + MediaFiles::realFfmpeg().toUtf8() + "' -loglevel error \"$@\"\n");
    MediaFiles::EnvGuard path("PATH", bin.toUtf8() + ":/usr/bin:/bin");
    Node node(m_share.root());
    // A second share over the Album folder, so lookups also reach a share the slow request does
    // not use.
    node.host.addLocalResource("Other", m_share.path("Album"));

    QScopedPointer<CloudResource> frame;
    QAtomicInt frameDone(0);
    QScopedPointer<QThread> slow(QThread::create([&] {
        frame.reset(node.clone("clip.mp4", "processVideo=getImage&imageSize=320&fromSecond=75"));
        frameDone = 1;
    }));
    slow->start();
    // From here on, the frame request is inside its ffmpeg run.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 20000);

    // Lookups of other workers: the same share, another share, the root.
    QScopedPointer<CloudResource> title;
    QScopedPointer<CloudResource> icon;
    bool found = false;
    QScopedPointer<QThread> other(QThread::create([&] {
        CloudResource *notes = node.host.getChild({"Share", "notes.txt"}, true);
        found = notes && notes->exists() && node.host.getChild({"Other", "folder.jpg"}, true);
        title.reset(node.clone("notes.txt", "title"));
        icon.reset(node.clone("port.jpg", "getIcon=24"));
        // Two entries: "Share" and "Other".
        found = found && node.host.entryList().size() == 2;
    }));
    other->start();
    // Records whether the other worker finished while ffmpeg was still held.
    const bool finishedFirst = other->wait(QDeadlineTimer(20000));
    // Sampled before the release, so it proves the frame request was still pending.
    const bool frameStillRunning = frameDone == 0;
    QFile release_(release);
    QVERIFY(release_.open(QIODevice::WriteOnly));
    release_.close();
    // Both threads are joined before any check can fail, so no QThread is destroyed while it is
    // still running.
    QVERIFY(slow->wait(QDeadlineTimer(60000)));
    QVERIFY(other->wait(QDeadlineTimer(60000)));

    QVERIFY2(finishedFirst, "a lookup waited for ffmpeg");
    QVERIFY(frameStillRunning);
    QVERIFY(found);
    // The title of a text file is its first line, without the newline.
    QCOMPARE(title->getData().value("bytesToCache").toByteArray(), QByteArray("plain words"));
    QCOMPARE(decode(dynamic_cast<LocalResource *>(icon.data())->getMemBackendData()).size(), QSize(18, 24));
    QVERIFY(frame);
    QCOMPARE(frame->getContentType(), QStringLiteral("image/jpg"));
    QCOMPARE(decode(dynamic_cast<LocalResource *>(frame.data())->getMemBackendData()).size(), QSize(320, 240));
}

QTEST_GUILESS_MAIN(TestResourcePreviews)
#include "tst_resourcepreviews.moc"
