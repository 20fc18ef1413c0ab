// The file and memory backends: file operations with their companion files,
// type lists, handles, property records, description files and audio tags.
#include "audiofixtures.h"
#include "filetree.h"
#include "localfilebackend.h"
#include "localresource.h"
#include "memfilebackend.h"

#include <QtTest>

#include <fileref.h>
#include <tag.h>

using TestSupport::FileTree;

namespace {
// ffmpeg writes a comment as a user text frame; a real comment frame (COMM)
// is what players and taggers write, so TagLib puts it there.
bool setComment(const QString &path, const QString &comment)
{
    // TagLib is given the path in the local file system's 8-bit encoding, the form
    // QFile::encodeName produces.
    TagLib::FileRef ref(QFile::encodeName(path).constData());
    // A null reference or a file without a tag makes the helper return false, so the caller's
    // QVERIFY stops before any attribute is checked.
    if (ref.isNull() || !ref.tag())
        return false;
    // The comment is handed over as UTF-8 bytes marked as UTF8, so text outside Latin-1 is kept.
    ref.tag()->setComment(TagLib::String(comment.toUtf8().constData(), TagLib::String::UTF8));
    // Nothing reaches the disk until save(); its result becomes the helper's result.
    return ref.save();
}
} // namespace

// Each slot makes its own FileTree and backends; what carries over between slots is static state:
// the video-cover flag, the record cache and the CloudResource handle counter.
class TestLocalFileBackend : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void cp_ontoExistingFile_replacesIt();
    void cp_directoryOntoTreeWithExistingFile_failsForThatFile();
    void cp_copiesCompanionsToDestinationName();
    void rename_copiesCompanionsAndKeepsOldOnes();
    void rename_sameBaseName_keepsCompanion();
    void rename_ontoExistingFile_refused();
    void rm_nonEmptyDirectoryWithoutForce_failsAndTouchesNothing();
    void rm_nonEmptyDirectoryWithForce_removesAll();
    void rm_fileTakesCompanionsAlong();
    void rm_itemThatIsItsOwnCompanion_data();
    void rm_itemThatIsItsOwnCompanion();
    void rm_symbolicLink_removesLinkOnly();
    void mkcol_needsExistingParent();
    void typeLists_data();
    void typeLists();
    void companionNames();
    void open_failed_leavesHandleCountAndMarksHandle();
    void open_close_countsHandles();
    void readFromPosition_beyondEnd_isEmpty();
    void write_onFullDisk_failsAtOnce();
    void genData_fileRecord();
    void genData_missingItem_onlyExistsParentAndStorage();
    void genData_topLevelShare_carriesVolumeFigures();
    void entryData_skipsHiddenAndLinks_countsFolders();
    void entryData_repeatedListing_followsCompanionChange();
    void description_data();
    void description();
    void audioTags_mp3WithApic();
    void audioTags_m4aWithCovr();
    void audioTags_descriptionFileWins();
    void cover_data();
    void cover();
    void memBackend_readsWritesAndReportsType();
};

void TestLocalFileBackend::init()
{
    // Video covers are switched off before every slot, so no slot depends on a value a previous
    // slot left set.
    LocalResource::generateVidoCovers = false;
    // Clearing the record cache means a slot sees only records it made itself;
    // entryData_repeatedListing_followsCompanionChange checks recordCacheSize from this empty
    // start.
    LocalFileBackend::clearRecordCache();
}

void TestLocalFileBackend::cp_ontoExistingFile_replacesIt()
{
    FileTree tree;
    const QString src = tree.addFile("a.txt", "new content");
    tree.addFile("b.txt", "old");
    LocalFileBackend backend(src, "/s/a.txt");
    // cp onto an existing file succeeds and overwrites it, and the source keeps its content.
    QVERIFY(backend.cp(tree.path("b.txt")));
    QCOMPARE(tree.read("b.txt"), QByteArray("new content"));
    QCOMPARE(tree.read("a.txt"), QByteArray("new content"));
    // No partial file is left beside the destination.
    QCOMPARE(QDir(tree.root()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void TestLocalFileBackend::cp_directoryOntoTreeWithExistingFile_failsForThatFile()
{
    FileTree tree;
    tree.addFile("src/a.txt", "a");
    tree.addFile("dst/a.txt", "existing");
    LocalFileBackend backend(tree.path("src"), "/s/src");
    // The copy of the folder reports failure because dst/a.txt already exists, and that file is
    // not overwritten, unlike a single-file cp onto an existing file.
    QVERIFY(!backend.cp(tree.path("dst")));
    QCOMPARE(tree.read("dst/a.txt"), QByteArray("existing"));
}

void TestLocalFileBackend::cp_copiesCompanionsToDestinationName()
{
    FileTree tree;
    const QString src = tree.addFile("song.mp3", "mp3");
    tree.addFile("song.Readme.md", "About the song");
    tree.addFile("song.cover.jpg", "jpg");
    tree.addFile("copy.Readme.md", "stale description");
    LocalFileBackend backend(src, "/s/song.mp3");
    // The companions song.Readme.md and song.cover.jpg go along under the destination's base name,
    // copy, overwriting the stale copy.Readme.md; since this is a copy, the source companions
    // stay.
    QVERIFY(backend.cp(tree.path("copy.mp3")));
    QCOMPARE(tree.read("copy.Readme.md"), QByteArray("About the song"));
    QCOMPARE(tree.read("copy.cover.jpg"), QByteArray("jpg"));
    QCOMPARE(tree.read("song.Readme.md"), QByteArray("About the song"));
}

void TestLocalFileBackend::rename_copiesCompanionsAndKeepsOldOnes()
{
    FileTree tree;
    const QString src = tree.addFile("song.mp3", "mp3");
    tree.addFile("song.Readme.md", "About");
    tree.addFile("song.cover.jpg", "jpg");
    LocalFileBackend backend(src, "/s/song.mp3");
    // rename moves the main file but only copies its companions: tune.* companions appear while
    // the song.* companions remain.
    QVERIFY(backend.rename(tree.path("tune.mp3")));
    QVERIFY(!QFileInfo::exists(src));
    QCOMPARE(tree.read("tune.mp3"), QByteArray("mp3"));
    QCOMPARE(tree.read("tune.Readme.md"), QByteArray("About"));
    QCOMPARE(tree.read("tune.cover.jpg"), QByteArray("jpg"));
    QCOMPARE(tree.read("song.Readme.md"), QByteArray("About"));
    QCOMPARE(tree.read("song.cover.jpg"), QByteArray("jpg"));
}

void TestLocalFileBackend::rename_sameBaseName_keepsCompanion()
{
    // song.mp3 -> song.flac: the companion's name doesn't change, so the
    // "delete the existing new companion" step must not destroy it.
    FileTree tree;
    const QString src = tree.addFile("song.mp3", "mp3");
    tree.addFile("song.Readme.md", "About");
    LocalFileBackend backend(src, "/s/song.mp3");
    QVERIFY(backend.rename(tree.path("song.flac")));
    QCOMPARE(tree.read("song.Readme.md"), QByteArray("About"));
}

void TestLocalFileBackend::rename_ontoExistingFile_refused()
{
    FileTree tree;
    const QString src = tree.addFile("a.txt", "a");
    tree.addFile("b.txt", "b");
    LocalFileBackend backend(src, "/s/a.txt");
    // Unlike cp, rename refuses an existing destination, and both files keep their content.
    QVERIFY(!backend.rename(tree.path("b.txt")));
    QCOMPARE(tree.read("b.txt"), QByteArray("b"));
    QCOMPARE(tree.read("a.txt"), QByteArray("a"));
}

void TestLocalFileBackend::rm_nonEmptyDirectoryWithoutForce_failsAndTouchesNothing()
{
    FileTree tree;
    tree.addFile("dir/x.txt", "x");
    tree.addFile("dir/Readme.md", "About the folder");
    tree.addFile("dir/folder.jpg", "jpg");
    LocalFileBackend backend(tree.path("dir"), "/s/dir");
    // rm(false) fails on a folder that still holds x.txt.
    QVERIFY(!backend.rm(false));
    QVERIFY(QFileInfo::exists(tree.path("dir/x.txt")));
    // The folder's description and cover survive a refused removal.
    QVERIFY(QFileInfo::exists(tree.path("dir/Readme.md")));
    QVERIFY(QFileInfo::exists(tree.path("dir/folder.jpg")));
}

void TestLocalFileBackend::rm_nonEmptyDirectoryWithForce_removesAll()
{
    FileTree tree;
    tree.addFile("dir/x.txt", "x");
    tree.addFile("dir/sub/y.txt", "y");
    LocalFileBackend backend(tree.path("dir"), "/s/dir");
    // With force, rm removes the folder recursively, sub/y.txt included.
    QVERIFY(backend.rm(true));
    QVERIFY(!QFileInfo::exists(tree.path("dir")));
}

void TestLocalFileBackend::rm_fileTakesCompanionsAlong()
{
    FileTree tree;
    const QString file = tree.addFile("clip.mp4", "mp4");
    tree.addFile("clip.Readme.md", "About");
    tree.addFile("clip.cover.jpg", "jpg");
    tree.addFile("other.txt", "stays");
    LocalFileBackend backend(file, "/s/clip.mp4");
    // Removing clip.mp4 also deletes clip.Readme.md and clip.cover.jpg: of the four files, only
    // other.txt remains.
    QVERIFY(backend.rm(false));
    QCOMPARE(QDir(tree.root()).entryList(QDir::Files), QStringList{"other.txt"});
}

void TestLocalFileBackend::rm_itemThatIsItsOwnCompanion_data()
{
    QTest::addColumn<QString>("name");
    // The rows hold a markdown, a text and an image file; companionNames shows that for n.md and
    // p.png the companion name is the item's own name.
    QTest::newRow("markdown") << "notes.md";
    QTest::newRow("text") << "notes.txt";
    QTest::newRow("image") << "photo.jpg";
}

void TestLocalFileBackend::rm_itemThatIsItsOwnCompanion()
{
    QFETCH(QString, name);
    FileTree tree;
    const QString file = tree.addFile(name, "content");
    LocalFileBackend backend(file, "/s/" + name);
    // Deleting the companions and deleting the item can reach the same path, yet rm must still
    // report success and the file must be gone.
    QVERIFY(backend.rm(false));
    QVERIFY(!QFileInfo::exists(file));
}

void TestLocalFileBackend::rm_symbolicLink_removesLinkOnly()
{
    FileTree tree;
    tree.addFile("target/keep.txt", "keep");
    // QFile::link makes a symbolic link here, so link points at the target folder.
    QVERIFY(QFile::link(tree.path("target"), tree.path("link")));
    LocalFileBackend backend(tree.path("link"), "/s/link");
    // Even with force, removing the link leaves the target folder's contents: keep.txt still reads
    // keep.
    QVERIFY(backend.rm(true));
    QVERIFY(!QFileInfo(tree.path("link")).isSymLink());
    QCOMPARE(tree.read("target/keep.txt"), QByteArray("keep"));
}

void TestLocalFileBackend::mkcol_needsExistingParent()
{
    FileTree tree;
    LocalFileBackend ok(tree.path("newdir"), "/s/newdir");
    // mkcol makes one level when the parent exists.
    QVERIFY(ok.mkcol());
    QVERIFY(QFileInfo(tree.path("newdir")).isDir());
    LocalFileBackend deep(tree.path("a/b"), "/s/a/b");
    // For a/b with no folder a, mkcol fails and creates no intermediate folder either.
    QVERIFY(!deep.mkcol());
    QVERIFY(!QFileInfo::exists(tree.path("a")));
}

void TestLocalFileBackend::typeLists_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("image");
    QTest::addColumn<bool>("audio");
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("markdown");
    QTest::addColumn<bool>("vector");
    // Suffixes are compared without regard to case, so JPG counts as an image.
    QTest::newRow("upper-case JPG") << "photo.JPG" << true << false << false << false << false;
    // A name with no suffix matches none of the lists.
    QTest::newRow("no suffix") << "photo" << false << false << false << false << false;
    // This row pins down that the suffix pe counts as an image.
    QTest::newRow("substring pe") << "x.pe" << true << false << false << false << false;
    QTest::newRow("m4b") << "book.m4b" << false << true << false << false << false;
    QTest::newRow("mkv") << "film.mkv" << false << false << true << false << false;
    QTest::newRow("md") << "read.md" << false << false << false << true << false;
    // svg counts as a vector type and not as an image.
    QTest::newRow("svg") << "logo.svg" << false << false << false << false << true;
}

void TestLocalFileBackend::typeLists()
{
    QFETCH(QString, name);
    // The path does not exist, so the type checks can rely only on the name.
    const QFileInfo info("/nowhere/" + name);
    QTEST(LocalFileBackend::isImage(info), "image");
    QTEST(LocalFileBackend::isAudio(info), "audio");
    QTEST(LocalFileBackend::isVideo(info), "video");
    QTEST(LocalFileBackend::isMarkdown(info), "markdown");
    QTEST(LocalFileBackend::isVector(info), "vector");
}

void TestLocalFileBackend::companionNames()
{
    FileTree tree;
    tree.addDir("dir");
    // For a folder both companions sit inside it, under the fixed names Readme.md and folder.jpg.
    QCOMPARE(LocalFileBackend::readMeFileName(QFileInfo(tree.path("dir"))), tree.path("dir") + "/Readme.md");
    QCOMPARE(LocalFileBackend::coverFileName(QFileInfo(tree.path("dir"))), tree.path("dir") + "/folder.jpg");
    // For a file the companion names keep only the part before the first dot, so a.tar.gz gives
    // a.Readme.md and a.cover.jpg; the file need not exist.
    QCOMPARE(LocalFileBackend::readMeFileName(QFileInfo(tree.path("a.tar.gz"))), tree.path("a.Readme.md"));
    QCOMPARE(LocalFileBackend::coverFileName(QFileInfo(tree.path("a.tar.gz"))), tree.path("a.cover.jpg"));
    // A markdown file is its own description and a png is its own cover.
    QCOMPARE(LocalFileBackend::readMeFileName(QFileInfo(tree.path("n.md"))), tree.path("n.md"));
    QCOMPARE(LocalFileBackend::coverFileName(QFileInfo(tree.path("p.png"))), tree.path("p.png"));
}

void TestLocalFileBackend::open_failed_leavesHandleCountAndMarksHandle()
{
    FileTree tree;
    LocalFileBackend backend(tree.path("missing.txt"), "/s/missing.txt");
    // CloudResource::m_Handle is a counter shared by every backend, so the checks compare against
    // its value before the open rather than against a fixed number.
    const int before = CloudResource::m_Handle;
    QVERIFY(!backend.open(QIODevice::ReadOnly));
    // A failed open takes no handle number and marks the backend with -1.
    QCOMPARE(int(CloudResource::m_Handle), before);
    QCOMPARE(backend.fileHandle(), -1);
    // Closing after a failed open must not lower the shared counter.
    backend.close();
    QCOMPARE(int(CloudResource::m_Handle), before);
}

void TestLocalFileBackend::open_close_countsHandles()
{
    FileTree tree;
    const QString file = tree.addFile("a.txt", "abc");
    LocalFileBackend a(file, "/s/a.txt");
    LocalFileBackend b(file, "/s/a.txt");
    const int before = CloudResource::m_Handle;
    // Each successful open takes the next number: from a starting count N, a gets N+1 and b gets
    // N+2.
    QVERIFY(a.open(QIODevice::ReadOnly));
    QCOMPARE(a.fileHandle(), before + 1);
    QVERIFY(b.open(QIODevice::ReadWrite));
    QCOMPARE(b.fileHandle(), before + 2);
    // Opening ReadWrite marks b as writing; a, opened ReadOnly, is not.
    QVERIFY(b.wasWriting());
    QVERIFY(!a.wasWriting());
    a.close();
    b.close();
    // Two closes undo two opens, and a closed backend reports handle 0.
    QCOMPARE(int(CloudResource::m_Handle), before);
    QCOMPARE(a.fileHandle(), 0);
}

void TestLocalFileBackend::write_onFullDisk_failsAtOnce()
{
    // A write the disk did not take must say so when it returns: the cloud
    // is told the bytes were written as soon as write() returns them.
    if (!QFileInfo(QStringLiteral("/dev/full")).isWritable())
        QSKIP("no writable /dev/full here");
    LocalFileBackend full(QStringLiteral("/dev/full"), "/s/full");
    // /dev/full accepts the open but fails every write for lack of space.
    QVERIFY(full.open(QIODevice::WriteOnly));
    const QByteArray bytes(100, 'x');
    // The shortfall must show in write's own return value, fewer than 100 bytes, not only at
    // close.
    QVERIFY(full.write(bytes) != bytes.size());
    full.close();
}

void TestLocalFileBackend::readFromPosition_beyondEnd_isEmpty()
{
    FileTree tree;
    const QString file = tree.addFile("a.txt", "0123456789");
    LocalFileBackend backend(file, "/s/a.txt");
    QVERIFY(backend.open(QIODevice::ReadOnly));
    // From the ten bytes 0123456789, 4 bytes from position 3 give 3456.
    QCOMPARE(backend.readFromPosition(3, 4), QByteArray("3456"));
    // A read running past the end is cut short: 100 bytes asked from position 8 give only 89.
    QCOMPARE(backend.readFromPosition(8, 100), QByteArray("89"));
    // A start beyond the 10-byte file yields nothing.
    QVERIFY(backend.readFromPosition(50, 4).isEmpty());
    backend.close();
}

void TestLocalFileBackend::genData_fileRecord()
{
    FileTree tree;
    const QString file = tree.addFile("notes.txt", "hello");
    LocalFileBackend backend(file, "/s/notes.txt");
    const QHash<QString, QVariant> data = backend.genData(QFileInfo(file));
    // The five bytes of hello give size 5, and the .txt name gives text/plain.
    QCOMPARE(data.value("size").toLongLong(), 5);
    QCOMPARE(data.value("contentType").toString(), QStringLiteral("text/plain"));
    QCOMPARE(data.value("exists").toBool(), true);
    QCOMPARE(data.value("isFile").toBool(), true);
    QCOMPARE(data.value("isDir").toBool(), false);
    QCOMPARE(data.value("parentExists").toBool(), true);
    QCOMPARE(data.value("isReadable").toBool(), QFileInfo(file).isReadable());
    // A regular file with a single name has one link.
    QCOMPARE(data.value("nlink").toInt(), 1);
    QCOMPARE(data.value("lastModDate").toDateTime(), QFileInfo(file).lastModified());
    // storageID is filled in here, and the missing-item slot below shows it is present even when
    // the item does not exist.
    QVERIFY(!data.value("storageID").toString().isEmpty());
    QVERIFY(!data.contains("bytesTotal")); // only a share folder carries volume figures
    QVERIFY(!data.contains("link"));
}

void TestLocalFileBackend::genData_missingItem_onlyExistsParentAndStorage()
{
    FileTree tree;
    LocalFileBackend backend(tree.path("nothing.txt"), "/s/nothing.txt");
    const QHash<QString, QVariant> data = backend.genData(QFileInfo(tree.path("nothing.txt")));
    // For a missing file, exists, parentExists and storageID appear, while size and the type flags
    // are left out.
    QCOMPARE(data.value("exists").toBool(), false);
    QCOMPARE(data.value("parentExists").toBool(), true);
    QVERIFY(data.contains("storageID"));
    QVERIFY(!data.contains("size"));
    QVERIFY(!data.contains("isFile"));
}

void TestLocalFileBackend::genData_topLevelShare_carriesVolumeFigures()
{
    FileTree tree;
    LocalFileBackend share(tree.root(), "/Music");
    // Top level is decided by the cloud path: /Music is top level, while /Music/sub over the same
    // disk folder is not.
    QVERIFY(share.isTopLevel());
    const QHash<QString, QVariant> data = share.genData(QFileInfo(tree.root()));
    QVERIFY(data.value("bytesTotal").toLongLong() > 0);
    // bytesUsed is derived as total minus available.
    QCOMPARE(data.value("bytesUsed").toLongLong(),
             data.value("bytesTotal").toLongLong() - data.value("bytesAvailable").toLongLong());
    QCOMPARE(data.value("contentType").toString(), QStringLiteral("folder"));
    LocalFileBackend sub(tree.root(), "/Music/sub");
    QVERIFY(!sub.isTopLevel());
}

void TestLocalFileBackend::entryData_skipsHiddenAndLinks_countsFolders()
{
    FileTree tree;
    tree.addFile("a.txt", "a");
    tree.addFile(".hidden", "h");
    tree.addFile("dir/one", "1");
    tree.addFile("dir/two", "2");
    tree.addFile("dir/.three", "3");
    QVERIFY(QFile::link(tree.path("a.txt"), tree.path("link.txt")));
    LocalFileBackend backend(tree.root(), "/s");
    const auto entries = backend.getEntryData();
    QStringList names = entries.keys();
    names.sort();
    // Of the four top-level entries, .hidden is dropped for being hidden and link.txt for being a
    // symbolic link, leaving a.txt and dir.
    QCOMPARE(names, (QStringList{"a.txt", "dir"}));
    // dir holds two visible files and the hidden .three, and its nlink is expected to be 2.
    QCOMPARE(entries.value("dir").value("nlink").toInt(), 2);
    QCOMPARE(entries.value("dir").value("contentType").toString(), QStringLiteral("folder"));
    QCOMPARE(entries.value("a.txt").value("size").toLongLong(), 1);
}

void TestLocalFileBackend::entryData_repeatedListing_followsCompanionChange()
{
    FileTree tree;
    tree.addFile("song.ogg", "not really audio");
    LocalFileBackend backend(tree.root(), "/s");
    // With no description file and no readable audio tags, the title falls back to the file name
    // and there is no cover.
    auto attrs = backend.getEntryData().value("song.ogg").value("customAttributes").toHash();
    QCOMPARE(attrs.value("title").toString(), QStringLiteral("song.ogg"));
    QCOMPARE(attrs.value("cover").toBool(), false);
    // The first listing leaves at least one cached record behind.
    QVERIFY(LocalFileBackend::recordCacheSize() >= 1);

    // The cached record must not hide a description or cover added later.
    tree.addFile("song.Readme.md", "A Better Title\n\nSome words");
    tree.addFile("song.cover.jpg", "jpg");
    // The second listing takes the title from the description's first line and names
    // song.cover.jpg as cover image.
    attrs = backend.getEntryData().value("song.ogg").value("customAttributes").toHash();
    QCOMPARE(attrs.value("title").toString(), QStringLiteral("A Better Title"));
    QCOMPARE(attrs.value("cover").toBool(), true);
    QCOMPARE(attrs.value("coverImage").toString(), QStringLiteral("song.cover.jpg"));

    // A removal must show up as well: after the cover file goes, the third listing reports no
    // cover.
    QVERIFY(QFile::remove(tree.path("song.cover.jpg")));
    attrs = backend.getEntryData().value("song.ogg").value("customAttributes").toHash();
    QCOMPARE(attrs.value("cover").toBool(), false);
}

void TestLocalFileBackend::description_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("customtitle");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("customdescr");
    QTest::addColumn<bool>("longdescr");
    QTest::newRow("title, underline, text, blank, comment, more")
        << QByteArray("The Title\n=========\nFirst text\n\n# a comment\nFurther text\n") << "The Title" << true
        << "First text" << true << true;
    // An empty first line gives no title of its own, and the description starts on the next line.
    QTest::newRow("empty first line") << QByteArray("\nJust a description\n") << "" << false << "Just a description"
                                      << true << false;
    QTest::newRow("heading inside is dropped")
        << QByteArray("Title\nIntro line\nSection\n-------\nBody\n") << "Title" << true << "Intro line" << true << true;
    // With only a title there is no description, and customdescr stays false.
    QTest::newRow("title only") << QByteArray("Only a title\n") << "Only a title" << true << "" << false << false;
    QTest::newRow("three lines taken, rest is long")
        << QByteArray("T\nl2\nl3\nl4\nl5\nl6\n") << "T" << true << "l2\nl3\nl4\nl5" << true << true;
    // The file's bytes are read as UTF-8, so the accented title comes back intact.
    QTest::newRow("utf-8 title") << QByteArray("Ünïcödé\n") << QString::fromUtf8("Ünïcödé") << true << "" << false
                                 << false;
}

void TestLocalFileBackend::description()
{
    QFETCH(QByteArray, text);
    FileTree tree;
    const QString file = tree.addFile("clip.bin", "data");
    tree.addFile("clip.Readme.md", text);
    // genCustomAttributes is static and reads the companion clip.Readme.md beside clip.bin; the
    // last argument is the video-cover switch, off here.
    const auto attrs = LocalFileBackend::genCustomAttributes(QFileInfo(file), -1, false);
    QTEST(attrs.value("title").toString(), "title");
    QTEST(attrs.value("customtitle").toBool(), "customtitle");
    QTEST(attrs.value("description").toString(), "description");
    QTEST(attrs.value("customdescr").toBool(), "customdescr");
    QTEST(attrs.value("longdescr").toBool(), "longdescr");
    // Every row has a description file, and each result carries descrVersion.
    QVERIFY(attrs.contains("descrVersion"));
}

void TestLocalFileBackend::audioTags_mp3WithApic()
{
    FileTree tree;
    const QString file = tree.path("song.mp3");
    // The fixture writes title, artist and album tags, and setComment then adds a comment frame.
    QVERIFY(TestSupport::makeMp3(file, {"Song Title", "The Artist", "The Album"}));
    QVERIFY(setComment(file, "A comment"));
    const auto attrs = LocalFileBackend::genCustomAttributes(QFileInfo(file), -1, false);
    QCOMPARE(attrs.value("title").toString(), QStringLiteral("Song Title"));
    QCOMPARE(attrs.value("customtitle").toBool(), true);
    QCOMPARE(attrs.value("artist").toString(), QStringLiteral("The Artist"));
    QCOMPARE(attrs.value("album").toString(), QStringLiteral("The Album"));
    // The tag comment becomes the description and marks it as custom; the cover comes from the
    // file itself, as no song.cover.jpg exists.
    QCOMPARE(attrs.value("description").toString(), QStringLiteral("A comment"));
    QCOMPARE(attrs.value("customdescr").toBool(), true);
    QCOMPARE(attrs.value("cover").toBool(), true);
}

void TestLocalFileBackend::audioTags_m4aWithCovr()
{
    FileTree tree;
    const QString file = tree.path("track.m4a");
    QVERIFY(TestSupport::makeM4a(file, {"M4A Title", "M Artist", "M Album"}));
    const auto attrs = LocalFileBackend::genCustomAttributes(QFileInfo(file), -1, false);
    QCOMPARE(attrs.value("title").toString(), QStringLiteral("M4A Title"));
    QCOMPARE(attrs.value("artist").toString(), QStringLiteral("M Artist"));
    QCOMPARE(attrs.value("album").toString(), QStringLiteral("M Album"));
    // The cover comes from the picture stored in the file, since no track.cover.jpg exists.
    QCOMPARE(attrs.value("cover").toBool(), true);
    // No comment tag: the description stays the MIME type's name.
    QCOMPARE(attrs.value("customdescr").toBool(), false);
    QCOMPARE(attrs.value("description").toString(), QStringLiteral("audio/mp4"));
}

void TestLocalFileBackend::audioTags_descriptionFileWins()
{
    FileTree tree;
    const QString file = tree.path("song.mp3");
    QVERIFY(TestSupport::makeMp3(file, {"Tag Title", "Artist", "Album"}, false));
    QVERIFY(setComment(file, "Tag comment"));
    // A description file is added beside a file whose tags already carry a title and a comment.
    tree.addFile("song.Readme.md", "File Title\n\nFile description\n");
    const auto attrs = LocalFileBackend::genCustomAttributes(QFileInfo(file), -1, false);
    // The description file's title and text win over the tag's, while artist still comes from the
    // tag.
    QCOMPARE(attrs.value("title").toString(), QStringLiteral("File Title"));
    QCOMPARE(attrs.value("description").toString(), QStringLiteral("File description"));
    QCOMPARE(attrs.value("artist").toString(), QStringLiteral("Artist"));
}

void TestLocalFileBackend::cover_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("coverFile");
    QTest::addColumn<bool>("videoCovers");
    QTest::addColumn<bool>("cover");
    QTest::addColumn<bool>("preview");
    QTest::addColumn<QString>("coverImage");
    QTest::newRow("image is its own cover") << "photo.jpg"
                                            << "" << false << true << true << "photo.jpg";
    QTest::newRow("folder with folder.jpg") << "dir/"
                                            << "dir/folder.jpg" << false << true << true << "folder.jpg";
    QTest::newRow("folder without cover") << "dir/"
                                          << "" << false << false << false << "";
    QTest::newRow("video with cover file") << "clip.mkv"
                                           << "clip.cover.jpg" << false << true << true << "clip.cover.jpg";
    // With no cover file and video frames off, a video has no cover.
    QTest::newRow("video, frames off") << "clip.mkv"
                                       << "" << false << false << false << "";
    // With frames on, a video reports a cover under the name clip.cover.jpg even though no such
    // file was made.
    QTest::newRow("video, frames on") << "clip.mkv"
                                      << "" << true << true << true << "clip.cover.jpg";
    QTest::newRow("document without cover") << "doc.pdf"
                                            << "" << false << false << false << "";
}

void TestLocalFileBackend::cover()
{
    QFETCH(QString, item);
    QFETCH(QString, coverFile);
    QFETCH(bool, videoCovers);
    FileTree tree;
    // A trailing slash marks a folder row; chopped(1) strips it before the folder is made.
    const QString path = item.endsWith('/') ? tree.addDir(item.chopped(1)) : tree.addFile(item, "x");
    // An empty coverFile column means no cover file is written.
    if (!coverFile.isEmpty())
        tree.addFile(coverFile, "jpg");
    // The row's videoCovers value is passed straight to genCustomAttributes.
    const auto attrs = LocalFileBackend::genCustomAttributes(QFileInfo(path), -1, videoCovers);
    QTEST(attrs.value("cover").toBool(), "cover");
    QTEST(attrs.value("preview").toBool(), "preview");
    QTEST(attrs.value("coverImage").toString(), "coverImage");
    // coverVersion is present exactly when cover is true.
    QCOMPARE(attrs.contains("coverVersion"), attrs.value("cover").toBool());
    // videoProcessor appears for the .mkv rows only, whether frames are on or off.
    QCOMPARE(attrs.contains("videoProcessor"), item.endsWith(".mkv"));
}

void TestLocalFileBackend::memBackend_readsWritesAndReportsType()
{
    // A backend built from a byte array reports handle 0 and a storage ID beginning with RAM_{.
    MemFileBackend mem(QByteArray("generated"), "text/plain");
    QCOMPARE(mem.fileHandle(), 0);
    QVERIFY(mem.storageID().startsWith("RAM_{"));
    // readFromPosition needs no open: 3 bytes from position 3 of generated give era.
    QCOMPARE(mem.readFromPosition(3, 3), QByteArray("era"));
    QVERIFY(mem.open(QIODevice::ReadOnly));
    QCOMPARE(mem.read(4), QByteArray("gene"));
    mem.close();
    // Opening with Truncate drops the 9 old bytes, so writing new leaves exactly 3.
    QVERIFY(mem.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(mem.write("new"), qint64(3));
    mem.close();
    QCOMPARE(mem.getBytes(), QByteArray("new"));
    // resize cuts the held bytes to the given length, here leaving n.
    QVERIFY(mem.resize(1));
    QCOMPARE(mem.getBytes(), QByteArray("n"));

    // Built from a path, the backend uses CACHE_{ as its storage prefix and hands the path back as
    // its source.
    MemFileBackend cache(QStringLiteral("/x/y.jpg"), QStringLiteral("image/jpeg"));
    QVERIFY(cache.storageID().startsWith("CACHE_{"));
    QCOMPARE(cache.source(), QStringLiteral("/x/y.jpg"));

    FileTree tree;
    // The resource is built over a folder, so isFile being true afterwards shows that RefreshInfo
    // overwrote its info with the memory backend's.
    LocalResource r(tree.root(), "r", QString(), false, nullptr);
    mem.setContentType("image/png");
    // RefreshInfo copies the file kind, readability and the content type just set, image/png, into
    // the resource.
    mem.RefreshInfo(&r);
    QCOMPARE(r.isFile(), true);
    QCOMPARE(r.isDir(), false);
    QCOMPARE(r.isReadable(), true);
    QCOMPARE(r.getContentType(), QStringLiteral("image/png"));
}

QTEST_GUILESS_MAIN(TestLocalFileBackend)
#include "tst_localfilebackend.moc"
