// The resource model's own algorithms: ETag, permission string, HTTP date,
// boundary, and the generic copy and move through the I/O interface.
#include "filetree.h"
#include "localresource.h"

#include <QRegularExpression>
#include <QtTest>

using TestSupport::FileTree;

// Each slot builds LocalResource objects on a FileTree and checks one behaviour; permissions()
// runs once per row of permissions_data().
class TestCloudResource : public QObject
{
    Q_OBJECT

private slots:
    void etag_isQuotedMd5OfPartsAndLowByte();
    void etag_sizesDifferingBy256Collide();
    void etag_unquotedHasNoQuotes();
    void permissions_data();
    void permissions();
    void httpDate_isUtcWithCLocale();
    void boundary_isMadeOnceAndKept();
    void resourceType_followsIsDir();
    void toString_listsIdNameAndFlags();
    void copyTo_targetFolderCantBeCreated_recordsOneErrorAndCopiesNothing();
    void copyTo_emptyFile_createsEmptyTargetWithoutError();
    void copyTo_directoryTree_copiesEveryFileInChunks();
    void copyTo_unreadableSource_recordsSourceName();
    void moveTo_withError_keepsSource();
    void moveTo_withoutError_removesSource();
};

namespace {
// The caller owns the result; every test hands it to QScopedPointer.
LocalResource *resourceFor(const QString &path, const QString &name = QStringLiteral("item"))
{
    return new LocalResource(path, name, QString(), false, nullptr);
}
} // namespace

void TestCloudResource::etag_isQuotedMd5OfPartsAndLowByte()
{
    FileTree tree;
    QScopedPointer<LocalResource> r(resourceFor(tree.root()));
    // Fixed expected strings: any change to how the tag is computed from these arguments breaks
    // them.
    QCOMPARE(r->generateETag(true, "x", "y", 65), QStringLiteral("\"9cb82755e9673adf6686485c476512b2\""));
    // 233 is one character (é) whose UTF-8 form has two bytes.
    QCOMPARE(r->generateETag(true, "x", "y", 233), QStringLiteral("\"2761a0775dcb09d4cb662ca76260a740\""));
    // 34 characters: 32 hex digits between two quote marks.
    QCOMPARE(r->generateETag(true, "x", "y", 65).size(), 34);
}

void TestCloudResource::etag_sizesDifferingBy256Collide()
{
    FileTree tree;
    QScopedPointer<LocalResource> r(resourceFor(tree.root()));
    // 489 and 233 differ by 256, and 1793 and 1 by 7 x 256, yet give equal tags, so only the size
    // modulo 256 reaches the tag; sizes 1 and 2 still differ.
    QCOMPARE(r->generateETag(true, "/a/b", "date", 233 + 256), r->generateETag(true, "/a/b", "date", 233));
    QCOMPARE(r->generateETag(true, "/a/b", "date", 1 + 256 * 7), r->generateETag(true, "/a/b", "date", 1));
    QVERIFY(r->generateETag(true, "/a/b", "date", 2) != r->generateETag(true, "/a/b", "date", 1));
}

void TestCloudResource::etag_unquotedHasNoQuotes()
{
    FileTree tree;
    QScopedPointer<LocalResource> r(resourceFor(tree.root()));
    // The same digits as the quoted tag for these arguments, without the quotes.
    QCOMPARE(r->generateETag(false, "x", "y", 65), QStringLiteral("9cb82755e9673adf6686485c476512b2"));
}

void TestCloudResource::permissions_data()
{
    QTest::addColumn<bool>("isDir");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QString>("expected");
    // The rows pin the mapping: the owner shows r and w, group and others only r; x appears only
    // for executable directories, in all three triads, never for files.
    QTest::newRow("readable writable file") << false << true << true << false << "-rw-r--r--";
    QTest::newRow("executable file stays without x") << false << true << true << true << "-rw-r--r--";
    QTest::newRow("read-only directory") << true << true << false << true << "dr-xr-xr-x";
    QTest::newRow("directory neither writable nor executable") << true << true << false << false << "dr--r--r--";
    QTest::newRow("full directory") << true << true << true << true << "drwxr-xr-x";
    QTest::newRow("unreadable file") << false << false << true << false << "--w-------";
}

void TestCloudResource::permissions()
{
    QFETCH(bool, isDir);
    QFETCH(bool, readable);
    QFETCH(bool, writable);
    QFETCH(bool, executable);
    QFETCH(QString, expected);
    FileTree tree;
    QScopedPointer<LocalResource> r(resourceFor(tree.root()));
    // LoadData sets the flags directly, so the rows don't depend on the real permissions of the
    // tree root.
    r->LoadData({{"isDir", isDir},
                 {"isFile", !isDir},
                 {"isReadable", readable},
                 {"isWritable", writable},
                 {"isExecutable", executable}});
    QCOMPARE(r->getPermissions(), expected);
}

void TestCloudResource::httpDate_isUtcWithCLocale()
{
    // The 3600 s offset is removed: 14:41:45 at UTC+1 prints as 13:41:45 GMT, with English day and
    // month names.
    const QDateTime berlin(QDate(2026, 12, 6), QTime(14, 41, 45), Qt::OffsetFromUTC, 3600);
    QCOMPARE(CloudResource::httpDate(berlin), QStringLiteral("Sun, 06 Dec 2026 13:41:45 GMT"));

    FileTree tree;
    const QString file = tree.addFile("f.txt", "x");
    QScopedPointer<LocalResource> r(resourceFor(file, "f.txt"));
    // lastModifiedString() must agree with httpDate() of the file's own modification time.
    QCOMPARE(r->lastModifiedString(), CloudResource::httpDate(QFileInfo(file).lastModified()));
}

void TestCloudResource::boundary_isMadeOnceAndKept()
{
    FileTree tree;
    QScopedPointer<LocalResource> a(resourceFor(tree.root()));
    QScopedPointer<LocalResource> b(resourceFor(tree.root()));
    const QString first = a->getBoundary();
    // A fixed prefix then 16 capital letters; the same object returns the same value again, a
    // second object a different one.
    QVERIFY2(QRegularExpression("^tarnwick:[A-Z]{16}$").match(first).hasMatch(), qPrintable(first));
    QCOMPARE(a->getBoundary(), first);
    QVERIFY(b->getBoundary() != first);
}

void TestCloudResource::resourceType_followsIsDir()
{
    FileTree tree;
    const QString file = tree.addFile("f.txt");
    QScopedPointer<LocalResource> dir(resourceFor(tree.root()));
    QScopedPointer<LocalResource> f(resourceFor(file, "f.txt"));
    // 0 stands for a directory and 1 for a file, matching the type strings.
    QCOMPARE(dir->getResourceType(), 0);
    QCOMPARE(dir->getResourceTypeString(), QStringLiteral("dir"));
    QCOMPARE(f->getResourceType(), 1);
    QCOMPARE(f->getResourceTypeString(), QStringLiteral("file"));
}

void TestCloudResource::toString_listsIdNameAndFlags()
{
    FileTree tree;
    const QString file = tree.addFile("f.txt");
    QScopedPointer<LocalResource> f(resourceFor(file, "f.txt"));
    // The ID comes from GetID(), so only the format and the flags are fixed here.
    QCOMPARE(f->toString(), QStringLiteral("ID: %1, Name: f.txt, Exists: 1, isDir: 0, isFile: 1").arg(f->GetID()));
}

void TestCloudResource::copyTo_targetFolderCantBeCreated_recordsOneErrorAndCopiesNothing()
{
    FileTree tree;
    tree.addFile("src/a.txt", "aaa");
    tree.addFile("src/b.txt", "bbb");
    QScopedPointer<LocalResource> src(resourceFor(tree.path("src"), "src"));
    // The target's parent doesn't exist, so it can't be made.
    QScopedPointer<LocalResource> dst(resourceFor(tree.path("missing/dst"), "dst"));
    QHash<QString, QString> errors;
    src->copyTo(dst.data(), &errors);
    // Exactly one error, keyed by the target's name and holding a 403 status line; the missing
    // parent is not created on the way.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.value("dst"), QStringLiteral("HTTP/1.1 403 Forbidden"));
    QVERIFY(!QFileInfo::exists(tree.path("missing")));
}

void TestCloudResource::copyTo_emptyFile_createsEmptyTargetWithoutError()
{
    FileTree tree;
    const QString file = tree.addFile("empty.bin");
    QScopedPointer<LocalResource> src(resourceFor(file, "empty.bin"));
    QScopedPointer<LocalResource> dst(resourceFor(tree.path("copy.bin"), "copy.bin"));
    QHash<QString, QString> errors;
    // An empty source must still give a zero-length target rather than being skipped.
    src->copyTo(dst.data(), &errors);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.keys().join(',')));
    QVERIFY(QFileInfo::exists(tree.path("copy.bin")));
    QCOMPARE(QFileInfo(tree.path("copy.bin")).size(), 0);
}

void TestCloudResource::copyTo_directoryTree_copiesEveryFileInChunks()
{
    FileTree tree;
    // 716813 bytes with a marker letter every 97 bytes, so a chunk written twice or out of place
    // changes the content; at 64 KiB that is 10 full chunks and one of 61453 bytes.
    QByteArray big(700 * 1024 + 13, 'z');
    for (int i = 0; i < big.size(); i += 97)
        big[i] = char('a' + i % 26);
    tree.addFile("src/big.bin", big);
    tree.addFile("src/sub/small.txt", "small");
    QScopedPointer<LocalResource> src(resourceFor(tree.path("src"), "src"));
    QScopedPointer<LocalResource> dst(resourceFor(tree.path("dst"), "dst"));
    // m_maxFileSize is static: it is restored right after copyTo, before any check that could
    // return early, so later tests see the usual value.
    const qint64 chunk = CloudResource::m_maxFileSize;
    CloudResource::m_maxFileSize = 64 * 1024; // several chunks per file
    QHash<QString, QString> errors;
    src->copyTo(dst.data(), &errors);
    CloudResource::m_maxFileSize = chunk;
    QVERIFY(errors.isEmpty());
    QCOMPARE(tree.read("dst/big.bin"), big);
    QCOMPARE(tree.read("dst/sub/small.txt"), QByteArray("small"));
}

void TestCloudResource::copyTo_unreadableSource_recordsSourceName()
{
    FileTree tree;
    QScopedPointer<LocalResource> src(resourceFor(tree.path("gone.txt"), "gone.txt"));
    QScopedPointer<LocalResource> dst(resourceFor(tree.path("copy.txt"), "copy.txt"));
    QHash<QString, QString> errors;
    src->copyTo(dst.data(), &errors);
    // The error is keyed by the source's name, and no target file appears.
    QCOMPARE(errors.keys(), QStringList{"gone.txt"});
    QVERIFY(!QFileInfo::exists(tree.path("copy.txt")));
}

void TestCloudResource::moveTo_withError_keepsSource()
{
    FileTree tree;
    tree.addFile("src/a.txt", "aaa");
    QScopedPointer<LocalResource> src(resourceFor(tree.path("src"), "src"));
    QScopedPointer<LocalResource> dst(resourceFor(tree.path("missing/dst"), "dst"));
    QHash<QString, QString> errors;
    src->moveTo(dst.data(), &errors);
    // With one error recorded, the source file is still there unchanged.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(tree.read("src/a.txt"), QByteArray("aaa"));
}

void TestCloudResource::moveTo_withoutError_removesSource()
{
    FileTree tree;
    const QString file = tree.addFile("a.txt", "payload");
    QScopedPointer<LocalResource> src(resourceFor(file, "a.txt"));
    QScopedPointer<LocalResource> dst(resourceFor(tree.path("b.txt"), "b.txt"));
    QHash<QString, QString> errors;
    src->moveTo(dst.data(), &errors);
    // Success removes the source and leaves its contents at the target.
    QVERIFY(errors.isEmpty());
    QVERIFY(!QFileInfo::exists(file));
    QCOMPARE(tree.read("b.txt"), QByteArray("payload"));
}

QTEST_GUILESS_MAIN(TestCloudResource)
#include "tst_cloudresource.moc"
