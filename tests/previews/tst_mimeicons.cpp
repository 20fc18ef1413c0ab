// The embedded file-type icons: size buckets, names, and the fallback chain
// that gives every type an icon.

#include "mimeicons.h"

#include <QFile>
#include <QtTest>

// Checks the embedded file-type icons. Requested sizes fall into the 24, 64 and 128 buckets, and
// MIME types become icon names, with empty, folder and directory types all named "folder".
// iconPath falls back from the exact name to the MIME database's icon names, then the media kind's
// generic icon, then "unknown". Every path it returns must exist in the resources for all three
// buckets, and getMimeImage gives a non-null image whose longer side equals the bucket size.
class TestMimeIcons : public QObject
{
    Q_OBJECT

private slots:
    void sizeBucket_followsThresholds_data();
    void sizeBucket_followsThresholds();
    void iconName_replacesSlashAndNamesFolders_data();
    void iconName_replacesSlashAndNamesFolders();
    void iconPath_fallsBackToNeverEmpty_data();
    void iconPath_fallsBackToNeverEmpty();
    void getMimeImage_hasBucketSize_data();
    void getMimeImage_hasBucketSize();
};

void TestMimeIcons::sizeBucket_followsThresholds_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("bucket");
    // Sizes up to 24 give the 24 bucket, up to 64 the 64 bucket, and anything larger the 128
    // bucket.
    QTest::newRow("1") << 1 << "24";
    QTest::newRow("20") << 20 << "24";
    QTest::newRow("24") << 24 << "24";
    // 25 and 65 are the first sizes past each threshold.
    QTest::newRow("25") << 25 << "64";
    QTest::newRow("64") << 64 << "64";
    QTest::newRow("65") << 65 << "128";
    // 240 still gives 128, because 128 is the largest bucket.
    QTest::newRow("240") << 240 << "128";
}

void TestMimeIcons::sizeBucket_followsThresholds()
{
    QFETCH(int, size);
    QFETCH(QString, bucket);
    QCOMPARE(MimeIcons::sizeBucket(size), bucket);
}

void TestMimeIcons::iconName_replacesSlashAndNamesFolders_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("name");
    // The slash becomes a hyphen: image/jpeg gives image-jpeg.
    QTest::newRow("jpeg") << "image/jpeg"
                          << "image-jpeg";
    // An empty type counts as a folder.
    QTest::newRow("empty") << ""
                           << "folder";
    QTest::newRow("folder") << "folder"
                            << "folder";
    QTest::newRow("inode") << "inode/directory"
                           << "folder";
}

void TestMimeIcons::iconName_replacesSlashAndNamesFolders()
{
    QFETCH(QString, type);
    QFETCH(QString, name);
    QCOMPARE(MimeIcons::iconName(type), name);
}

void TestMimeIcons::iconPath_fallsBackToNeverEmpty_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("icon");
    // Exact names first, then the MIME database's icon names, then the media
    // kind's generic icon, then "unknown".
    QTest::newRow("folder") << "folder"
                            << "folder";
    QTest::newRow("exact pdf") << "application/pdf"
                               << "application-pdf";
    QTest::newRow("exact zip") << "application/zip"
                               << "application-zip";
    QTest::newRow("generic of jpeg") << "image/jpeg"
                                     << "image-x-generic";
    QTest::newRow("generic of mp4") << "video/mp4"
                                    << "video-x-generic";
    QTest::newRow("generic of mpeg audio") << "audio/mpeg"
                                           << "audio-x-generic";
    // The expected name is the type itself with its slash replaced, so that icon is found before
    // any generic one.
    QTest::newRow("generic of odt") << "application/vnd.oasis.opendocument.text"
                                    << "application-vnd.oasis.opendocument.text";
    // The C source type has no icon of its own and reaches text-x-generic through the MIME
    // database.
    QTest::newRow("ancestor of c source") << "text/x-csrc"
                                          << "text-x-generic";
    // Unknown to the MIME database, it still gets the generic icon of its media kind, image.
    QTest::newRow("media kind of unknown image") << "image/x-tarnwick-unknown"
                                                 << "image-x-generic";
    QTest::newRow("unknown") << "application/x-tarnwick-nothing"
                             << "unknown";
    // A string that is not a MIME type at all ends at "unknown" like an unknown one.
    QTest::newRow("garbage") << "%%%"
                             << "unknown";
}

void TestMimeIcons::iconPath_fallsBackToNeverEmpty()
{
    QFETCH(QString, type);
    QFETCH(QString, icon);
    // The fallback must pick the same name in every bucket, and the file must exist, so each
    // bucket's resources hold every icon the chain can pick.
    for (const char *bucket : {"24", "64", "128"}) {
        const QString path = MimeIcons::iconPath(type, QLatin1String(bucket));
        QCOMPARE(path, QStringLiteral(":/filemanager/mimetypes/%1/%2.png").arg(QLatin1String(bucket), icon));
        QVERIFY(QFile::exists(path));
    }
}

void TestMimeIcons::getMimeImage_hasBucketSize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("pixels");
    QTest::newRow("20") << 20 << 24;
    QTest::newRow("64") << 64 << 64;
    QTest::newRow("100") << 100 << 128;
}

void TestMimeIcons::getMimeImage_hasBucketSize()
{
    QFETCH(int, size);
    QFETCH(int, pixels);
    // The three types cover an exact name, a fallback through the MIME database and the final
    // "unknown" icon.
    for (const QString &type :
         {QStringLiteral("folder"), QStringLiteral("text/plain"), QStringLiteral("application/x-tarnwick-nothing")}) {
        const QImage image = MimeIcons::getMimeImage(type, size);
        QVERIFY2(!image.isNull(), qPrintable(type));
        // Only the longer side is compared, so an icon that is not square still passes.
        QCOMPARE(qMax(image.width(), image.height()), pixels);
    }
}

QTEST_GUILESS_MAIN(TestMimeIcons)
#include "tst_mimeicons.moc"
