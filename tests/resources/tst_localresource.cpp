// Local resources: lookups, clones and their lifetime, listings, I/O, file
// operations (moves in particular) and the query items that are text.
#include "filetree.h"
#include "localresource.h"

#include <QtTest>

#include <sys/stat.h>

using TestSupport::FileTree;

namespace {

// The caller owns the returned share, and the default name Share makes its cloud paths start with
// /Share/.
LocalResource *makeShare(const FileTree &tree, const QString &name = QStringLiteral("Share"))
{
    return new LocalResource(tree.root(), name, QString(), false, nullptr);
}

quint64 inodeOf(const QString &path)
{
    struct stat st;
    // A failed stat gives 0, which the across-volume slot treats as no usable folder; equal inodes
    // before and after a move show a rename rather than a copy.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

/** Records what the picture seam was asked, and answers as told. */
class RecordingHook : public PreviewHook
{
public:
    // The parsed query is stored, then the hook declines unless produce is set; when it produces,
    // the seven bytes PNGDATA become the item's content.
    bool processPictureQuery(LocalResource *item, const QHash<QString, QString> &params) override
    {
        seenParams = params;
        if (!produce)
            return false;
        item->useGeneratedContent("PNGDATA", "image/png");
        return true;
    }
    // In query_pictureSeam_declines_metaPictureAsked this is reached after processPictureQuery has
    // declined; it records the kind and supplies JPEGDATA.
    bool makeMetaPicture(LocalResource *item, const QString &kind) override
    {
        metaKind = kind;
        item->useGeneratedContent("JPEGDATA", "image/jpeg");
        return true;
    }
    // Starts false, so the hook declines unless a slot sets it.
    bool produce = false;
    QHash<QString, QString> seenParams;
    QString metaKind;
};

} // namespace

// LocalResource keeps a static preview hook and LocalFileBackend a static record cache; init and
// cleanup reset both so each slot starts from the same state.
class TestLocalResource : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void construction_shareHasNormalisedPathAndState();
    void getChild_withoutRefresh_onEmptyCache_isNull();
    void getChild_withRefresh_createsMissingPath();
    void getChild_cachedChild_isReturnedAgain();
    void getChildClone_ofCachedResource_hasCopyIdAndIsCopy();
    void getChildClone_uncachedLeaf_isNotCached();
    void clone_deletedByHolder_leavesOriginCloneList();
    void clone_outlivesItsOrigin_safely();
    void removeAllChildren_leavesClonesToTheirHolders();
    void entryList_dropsDeletedChild_keepsSymbolicLink();
    void remove_protectedResource_refused();
    void remove_file_dropsItFromDisk();
    void openWriteClose_makesItemReadableAndWritable();
    void openRead_missingFile_fails();
    void readAtPosition();
    void mkcol_makesExistingDirectory();
    void folderMadeOnDisk_pathGainsSlashOnRefresh();
    void move_sameVolume_isRenameWithCompanions();
    void move_nonEmptyDirectory_sameVolume();
    void move_acrossVolumes_copiesThenRemoves();
    void move_acrossVolumes_incompleteCopy_keepsSource();
    void copy_fileOntoItself_refusedAndKept();
    void copy_directoryIntoOwnSubfolder_refused();
    void copyMoveRename_unusableDestinations_refused_data();
    void copyMoveRename_unusableDestinations_refused();
    void query_textItems_data();
    void query_textItems();
    void query_noKnownItem_readsFileWithEmptyBytesToCache();
    void query_pictureSeam_producesAndEnds();
    void query_pictureSeam_declines_metaPictureAsked();
    void publicLink_withoutDatabase_staysUnchanged();
    void etag_changesWithContent();
    void cacheSizeAndChildCount();
};

void TestLocalResource::init()
{
    // Clears records cached by a previous slot.
    LocalFileBackend::clearRecordCache();
}

void TestLocalResource::cleanup()
{
    // Hooks live on a slot's stack, so the static hook is unset before that object goes away.
    LocalResource::setPreviewHook(nullptr);
}

void TestLocalResource::construction_shareHasNormalisedPathAndState()
{
    FileTree tree;
    tree.addFile("a.txt", "abc");
    QScopedPointer<LocalResource> share(makeShare(tree, "Music"));
    // A share's cloud path is its name between slashes, ending in a slash because it is a folder.
    QCOMPARE(share->path(), QStringLiteral("/Music/"));
    QVERIFY(share->exists());
    QVERIFY(share->isDir());
    QCOMPARE(share->getContentType(), QStringLiteral("folder"));
    QCOMPARE(share->fileName(), QStringLiteral("Music"));
    QCOMPARE(share->ETag().size(), 34);
    QCOMPARE(share->url(QUrl("https://cloud.example/x")).path(), QStringLiteral("/Music/"));
    QVERIFY(!share->isCopy());
    // With refresh true the child is looked up on disk and cached; a file gets no trailing slash.
    auto *child = static_cast<LocalResource *>(share->getChild({"a.txt"}, true));
    QVERIFY(child);
    QCOMPARE(child->path(), QStringLiteral("/Music/a.txt"));
    QCOMPARE(child->size(), 3);
    // getLocalPath maps the cloud child back to the file in the tree.
    QCOMPARE(child->getLocalPath(), tree.path("a.txt"));
}

void TestLocalResource::getChild_withoutRefresh_onEmptyCache_isNull()
{
    FileTree tree;
    tree.addFile("a/b", "x");
    QScopedPointer<LocalResource> share(makeShare(tree));
    // Without refresh nothing is read from disk, so an empty cache gives null even though a/b
    // exists.
    QVERIFY(!share->getChild({"a", "b"}, false));
}

void TestLocalResource::getChild_withRefresh_createsMissingPath()
{
    FileTree tree;
    QScopedPointer<LocalResource> share(makeShare(tree));
    // With refresh, resources are made for a and b even though neither exists on disk.
    CloudResource *r = share->getChild({"a", "b"}, true);
    QVERIFY(r);
    QVERIFY(!r->exists());
    QCOMPARE(r->path(), QStringLiteral("/Share/a/b"));
    QVERIFY(!r->isCopy());
}

void TestLocalResource::getChild_cachedChild_isReturnedAgain()
{
    FileTree tree;
    tree.addFile("d/f.txt", "x");
    QScopedPointer<LocalResource> share(makeShare(tree));
    CloudResource *first = share->getChild({"d", "f.txt"}, true);
    QVERIFY(first && first->exists());
    // The second lookup, without refresh, returns the same cached object.
    QCOMPARE(share->getChild({"d", "f.txt"}, false), first);
}

void TestLocalResource::getChildClone_ofCachedResource_hasCopyIdAndIsCopy()
{
    FileTree tree;
    tree.addFile("photo.jpg", "jpg");
    QScopedPointer<LocalResource> share(makeShare(tree));
    CloudResource *cached = share->getChild({"photo.jpg"}, true);
    QScopedPointer<CloudResource> clone(share->getChildClone({"photo.jpg"}, "getIcon=64", false));
    QVERIFY(clone);
    QVERIFY(clone->isCopy());
    // A clone's ID is the cached ID followed by _copy_ and the query.
    QCOMPARE(clone->GetID(), cached->GetID() + "_copy_getIcon=64");
    QVERIFY(clone.data() != cached);
    QCOMPARE(share->childCount(), 2); // the cached child and its live clone
}

void TestLocalResource::getChildClone_uncachedLeaf_isNotCached()
{
    FileTree tree;
    tree.addFile("x.txt", "x");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> clone(share->getChildClone({"x.txt"}, QString(), false));
    // A clone can be made for a path that was never cached; it exists and is a copy.
    QVERIFY(clone && clone->isCopy() && clone->exists());
    // Making the clone did not put x.txt into the share's cache.
    QVERIFY(!share->getChild({"x.txt"}, false));
}

void TestLocalResource::clone_deletedByHolder_leavesOriginCloneList()
{
    FileTree tree;
    tree.addFile("a.txt", "a");
    QScopedPointer<LocalResource> share(makeShare(tree));
    auto *cached = static_cast<LocalResource *>(share->getChild({"a.txt"}, true));
    // Fifty rounds of creating and deleting a clone leave no clone entries on the cached origin,
    // so each clone drops out of the list when deleted.
    for (int i = 0; i < 50; ++i) {
        CloudResource *clone = share->getChildClone({"a.txt"}, QString(), false);
        QVERIFY(clone);
        delete clone;
    }
    QCOMPARE(cached->childCount(), 0);
    CloudResource *held = share->getChildClone({"a.txt"}, QString(), false);
    // A held clone counts as one child of its origin until it is deleted.
    QCOMPARE(cached->childCount(), 1);
    delete held;
    QCOMPARE(cached->childCount(), 0);
}

void TestLocalResource::clone_outlivesItsOrigin_safely()
{
    FileTree tree;
    tree.addFile("d/a.txt", "a");
    QScopedPointer<LocalResource> share(makeShare(tree));
    share->getChild({"d", "a.txt"}, true);
    QScopedPointer<CloudResource> clone(share->getChildClone({"d", "a.txt"}, QString(), false));
    // new.txt is not cached, so this clone has no cached origin.
    QScopedPointer<CloudResource> leaf(share->getChildClone({"d", "new.txt"}, QString(), false));
    share->removeChild("d"); // origin and parent of the clones go away
    // The clone still answers after its origin and parent are destroyed.
    QVERIFY(clone->exists());
    clone->SetParentOutdated();
    // With its origin gone the clone answers for itself.
    QScopedPointer<CloudResource> again(clone->getChildClone({}, QString(), true));
    QVERIFY(again && again->exists());
    // The resets run the clones' destructors with their origin gone, each after SetParentOutdated
    // was called on it.
    again.reset();
    leaf->SetParentOutdated();
    clone.reset();
    leaf.reset();
}

void TestLocalResource::removeAllChildren_leavesClonesToTheirHolders()
{
    FileTree tree;
    tree.addFile("a.txt", "a");
    QScopedPointer<LocalResource> share(makeShare(tree));
    share->getChild({"a.txt"}, true);
    QScopedPointer<CloudResource> clone(share->getChildClone({"a.txt"}, QString(), false));
    // An empty path clones the share itself.
    QScopedPointer<CloudResource> shareClone(share->getChildClone({}, QString(), false));
    share->removeAllChildren();
    // removeAllChildren empties the share's own cache.
    QCOMPARE(share->childCount(), 0);
    // Still usable: they belong to us, not to the tree.
    QCOMPARE(clone->fileName(), QStringLiteral("a.txt"));
    QVERIFY(shareClone->isDir());
}

void TestLocalResource::entryList_dropsDeletedChild_keepsSymbolicLink()
{
    FileTree tree;
    tree.addFile("a.txt", "a");
    tree.addFile("b.txt", "b");
    FileTree other;
    const QString extra = other.addFile("theme.css", "x");
    QScopedPointer<LocalResource> share(makeShare(tree));
    // The link style points at a file outside the shared folder.
    share->addSymbolicLink("style", extra);
    QStringList names = share->entryList();
    names.sort();
    QCOMPARE(names, (QStringList{"a.txt", "b.txt", "style"}));
    QVERIFY(QFile::remove(tree.path("b.txt")));
    // The next listing reads the disk again: b.txt drops out while style stays.
    names = share->entryList();
    names.sort();
    QCOMPARE(names, (QStringList{"a.txt", "style"}));
    auto *style = static_cast<LocalResource *>(share->getChild({"style"}, false));
    // An added link is protected from deletion and maps to the linked file.
    QVERIFY(style && style->preventDelete());
    QCOMPARE(style->getLocalPath(), extra);
}

void TestLocalResource::remove_protectedResource_refused()
{
    FileTree tree;
    const QString file = tree.addFile("keep.txt", "k");
    QScopedPointer<LocalResource> share(makeShare(tree));
    share->addSymbolicLink("kept", file);
    CloudResource *kept = share->getChild({"kept"}, false);
    // Even a forced remove is refused on the protected link, and the linked file remains.
    QVERIFY(!kept->remove(true));
    QVERIFY(QFileInfo::exists(file));
}

void TestLocalResource::remove_file_dropsItFromDisk()
{
    FileTree tree;
    tree.addFile("d/a.txt", "a");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> clone(share->getChildClone({"d", "a.txt"}, QString(), true));
    // Removing the file leaves its folder d in place, now empty.
    QVERIFY(clone->remove(false));
    QVERIFY(!QFileInfo::exists(tree.path("d/a.txt")));
    QVERIFY(share->entryList().contains("d"));
    QVERIFY(static_cast<LocalResource *>(share->getChild({"d"}, false))->entryList().isEmpty());
}

void TestLocalResource::openWriteClose_makesItemReadableAndWritable()
{
    FileTree tree;
    QScopedPointer<LocalResource> share(makeShare(tree));
    // With refresh true the clone is made for new.txt even though it does not exist yet.
    QScopedPointer<CloudResource> file(share->getChildClone({"new.txt"}, QString(), true));
    QVERIFY(!file->exists());
    const qint64 handle = file->openResource(QIODevice::WriteOnly);
    // A successful open takes a handle number of 1 or more.
    QVERIFY(handle >= 1);
    QCOMPARE(file->write("hello world"), qint64(11));
    file->close();
    // After close the item's info is refreshed: it exists, is readable and writable, and is a file
    // of 11 bytes.
    QVERIFY(file->exists());
    QVERIFY(file->isReadable());
    QVERIFY(file->isWritable());
    QVERIFY(file->isFile());
    QCOMPARE(file->size(), 11);
    QCOMPARE(tree.read("new.txt"), QByteArray("hello world"));
}

void TestLocalResource::openRead_missingFile_fails()
{
    FileTree tree;
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> file(share->getChildClone({"none.txt"}, QString(), true));
    const int before = CloudResource::m_Handle;
    // Opening a missing file for reading returns -1 and takes no handle number.
    QCOMPARE(file->openResource(QIODevice::ReadOnly), qint64(-1));
    QCOMPARE(int(CloudResource::m_Handle), before);
    QVERIFY(!file->exists());
}

void TestLocalResource::readAtPosition()
{
    FileTree tree;
    tree.addFile("n.bin", "0123456789");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> file(share->getChildClone({"n.bin"}, QString(), true));
    QVERIFY(file->openResource(QIODevice::ReadOnly) >= 1);
    // read with one argument reads from the current position and advances it: 4 bytes from 0 give
    // 0123.
    QCOMPARE(file->read(4), QByteArray("0123"));
    QCOMPARE(file->pos(), qint64(4));
    // read with two arguments reads at the given position: 10 bytes asked from position 6 of the
    // 10-byte file give 6789 and leave the position at 10, the end.
    QCOMPARE(file->read(6, 10), QByteArray("6789"));
    QCOMPARE(file->pos(), qint64(10));
    QVERIFY(file->atEnd());
    // A position past the end gives nothing.
    QVERIFY(file->read(100, 2).isEmpty());
    QVERIFY(file->seek(2));
    // After seek(2), three bytes give 234 and leave the position at 5, short of the end.
    QCOMPARE(file->read(3), QByteArray("234"));
    QVERIFY(!file->atEnd());
    // Asking for more than is left reads up to the end.
    file->read(100);
    QVERIFY(file->atEnd());
    file->close();
}

void TestLocalResource::mkcol_makesExistingDirectory()
{
    FileTree tree;
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> dir(share->getChildClone({"made"}, QString(), true));
    // mkcol creates the folder, and the item becomes a writable directory whose path gains a
    // slash.
    QVERIFY(dir->mkcol());
    QVERIFY(dir->exists() && dir->isDir() && dir->isWritable());
    QCOMPARE(dir->path(), QStringLiteral("/Share/made/"));
    QVERIFY(QFileInfo(tree.path("made")).isDir());
    QVERIFY(!dir->mkcol()); // exists already
}

void TestLocalResource::folderMadeOnDisk_pathGainsSlashOnRefresh()
{
    FileTree tree;
    QScopedPointer<LocalResource> share(makeShare(tree));
    CloudResource *later = share->getChild({"later"}, true);
    // A missing item has no trailing slash, since it is not known to be a folder.
    QCOMPARE(later->path(), QStringLiteral("/Share/later"));
    tree.addDir("later");
    // Once the folder exists on disk, refresh turns the item into a directory and adds the slash.
    later->refresh();
    QVERIFY(later->isDir());
    QCOMPARE(later->path(), QStringLiteral("/Share/later/"));
    tree.addFile("other", "x");
    // A plain file keeps its path without a slash.
    QCOMPARE(static_cast<LocalResource *>(share->getChild({"other"}, true))->path(), QStringLiteral("/Share/other"));
}

void TestLocalResource::move_sameVolume_isRenameWithCompanions()
{
    FileTree tree;
    const QString src = tree.addFile("song.mp3", "mp3 data");
    tree.addFile("song.Readme.md", "About");
    tree.addFile("song.cover.jpg", "jpg");
    tree.addDir("to");
    const quint64 inode = inodeOf(src);
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> item(share->getChildClone({"song.mp3"}, QString(), true));
    // A move within one volume is a rename, so the inode is the same afterwards.
    QVERIFY(item->move(tree.path("to/tune.mp3")));
    QCOMPARE(inodeOf(tree.path("to/tune.mp3")), inode); // renamed, not copied
    QCOMPARE(tree.read("to/tune.Readme.md"), QByteArray("About"));
    QCOMPARE(tree.read("to/tune.cover.jpg"), QByteArray("jpg"));
    // Unlike LocalFileBackend::rename in the backend slots, this move leaves no old companions
    // behind.
    QVERIFY(!QFileInfo::exists(src));
    QVERIFY(!QFileInfo::exists(tree.path("song.Readme.md")));
    QVERIFY(!QFileInfo::exists(tree.path("song.cover.jpg")));
}

void TestLocalResource::move_nonEmptyDirectory_sameVolume()
{
    FileTree tree;
    tree.addFile("album/one.mp3", "1");
    tree.addFile("album/deep/two.mp3", "2");
    tree.addFile("album/Readme.md", "About");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> item(share->getChildClone({"album"}, QString(), true));
    // A non-empty folder moves as a whole, and its Readme.md travels as ordinary content.
    QVERIFY(item->move(tree.path("moved")));
    QVERIFY(!QFileInfo::exists(tree.path("album")));
    QCOMPARE(tree.read("moved/deep/two.mp3"), QByteArray("2"));
    QCOMPARE(tree.read("moved/Readme.md"), QByteArray("About"));
}

void TestLocalResource::move_acrossVolumes_copiesThenRemoves()
{
    FileTree tree;
    tree.addFile("album/one.mp3", "1");
    tree.addFile("album/deep/two.mp3", "2");
    // /dev/shm serves as a second file system, and the slot is skipped when it cannot be used.
    QTemporaryDir other(QStringLiteral("/dev/shm/twk-test-XXXXXX"));
    if (!other.isValid() || inodeOf(other.path()) == 0)
        QSKIP("no second volume at /dev/shm");
    struct stat a, b;
    ::stat(QFile::encodeName(tree.root()).constData(), &a);
    ::stat(QFile::encodeName(other.path()).constData(), &b);
    // Equal device numbers mean both folders are on one volume, where the move would be a rename.
    if (a.st_dev == b.st_dev)
        QSKIP("/dev/shm is on the same volume as the temporary folder");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> item(share->getChildClone({"album"}, QString(), true));
    // Across volumes the move copies the tree and then removes the source folder.
    QVERIFY(item->move(other.path() + "/album"));
    QVERIFY(!QFileInfo::exists(tree.path("album")));
    QFile two(other.path() + "/album/deep/two.mp3");
    QVERIFY(two.open(QIODevice::ReadOnly));
    QCOMPARE(two.readAll(), QByteArray("2"));
}

void TestLocalResource::move_acrossVolumes_incompleteCopy_keepsSource()
{
    FileTree tree;
    tree.addFile("album/one.mp3", "1");
    tree.addFile("album/two.mp3", "2");
    QTemporaryDir other(QStringLiteral("/dev/shm/twk-test-XXXXXX"));
    struct stat a, b;
    ::stat(QFile::encodeName(tree.root()).constData(), &a);
    if (!other.isValid() || ::stat(QFile::encodeName(other.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        QSKIP("no second volume at /dev/shm");
    // A file already at the destination makes the copy incomplete.
    QDir().mkpath(other.path() + "/album");
    QFile blocker(other.path() + "/album/two.mp3");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.write("other");
    blocker.close();
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> item(share->getChildClone({"album"}, QString(), true));
    // The move fails, and both source files keep their content.
    QVERIFY(!item->move(other.path() + "/album"));
    QCOMPARE(tree.read("album/one.mp3"), QByteArray("1"));
    QCOMPARE(tree.read("album/two.mp3"), QByteArray("2"));
}

void TestLocalResource::copy_fileOntoItself_refusedAndKept()
{
    FileTree tree;
    const QString file = tree.addFile("only.txt", "the only copy");
    QVERIFY(QFile::link(file, tree.path("alias.txt")));
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> item(share->getChildClone({"only.txt"}, QString(), true));
    // Copy, move and rename onto the item's own path are all refused.
    QVERIFY(!item->copy(file));
    QVERIFY(!item->move(file));
    QVERIFY(!item->rename(file));
    // alias.txt is a symbolic link to the same file.
    QVERIFY(!item->copy(tree.path("alias.txt"))); // the same file under another name
    // The /./ spelling names the same file as well and is also refused.
    QVERIFY(!item->copy(tree.root() + "/./only.txt"));
    QCOMPARE(tree.read("only.txt"), QByteArray("the only copy"));
}

void TestLocalResource::copy_directoryIntoOwnSubfolder_refused()
{
    FileTree tree;
    tree.addFile("dir/sub/x.txt", "x");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> dir(share->getChildClone({"dir"}, QString(), true));
    // Copies into the folder itself or below it are refused, and nothing is created at either
    // destination.
    QVERIFY(!dir->copy(tree.path("dir/sub/inner")));
    QVERIFY(!dir->copy(tree.path("dir/inner")));
    QVERIFY(!dir->move(tree.path("dir/sub/inner")));
    QVERIFY(!QFileInfo::exists(tree.path("dir/sub/inner")));
    QVERIFY(!QFileInfo::exists(tree.path("dir/inner")));
    // A sibling whose name merely starts the same way is fine.
    QVERIFY(dir->copy(tree.path("dir2")));
    // dir2 begins with the letters dir yet lies outside it, so being inside is judged by path
    // components, not by a shared string prefix.
    QCOMPARE(tree.read("dir2/sub/x.txt"), QByteArray("x"));
}

void TestLocalResource::copyMoveRename_unusableDestinations_refused_data()
{
    QTest::addColumn<QString>("destination");
    // The file-system root, the same root spelled /./, an empty path, a relative path and a path
    // with an embedded NUL are each refused.
    QTest::newRow("file-system root") << "/";
    QTest::newRow("root spelled with dots") << "/./";
    QTest::newRow("empty") << "";
    QTest::newRow("relative") << "x.txt";
    QTest::newRow("NUL inside") << QStringLiteral("/tmp/a") + QChar(0) + QStringLiteral("b");
}

void TestLocalResource::copyMoveRename_unusableDestinations_refused()
{
    QFETCH(QString, destination);
    FileTree tree;
    tree.addFile("a.txt", "a");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> item(share->getChildClone({"a.txt"}, QString(), true));
    QVERIFY(!item->copy(destination));
    QVERIFY(!item->move(destination));
    QVERIFY(!item->rename(destination));
    QCOMPARE(tree.read("a.txt"), QByteArray("a"));
    // A copy onto the root would have left a.txt there.
    QVERIFY(!QFileInfo::exists("/a.txt"));
}

void TestLocalResource::query_textItems_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("content");
    // readme returns the whole description file.
    QTest::newRow("readme") << "readme" << QByteArray("Night Song\n\nRecorded at night.\n");
    // description returns only the text after the title and the blank line; the value 1 is part of
    // the query string.
    QTest::newRow("description") << "description=1" << QByteArray("Recorded at night.");
    // title returns the first line alone.
    QTest::newRow("title") << "title" << QByteArray("Night Song");
    // With title and readme both asked, the whole readme text comes back.
    QTest::newRow("first present item decides") << "title&readme" << QByteArray("Night Song\n\nRecorded at night.\n");
}

void TestLocalResource::query_textItems()
{
    QFETCH(QString, query);
    FileTree tree;
    tree.addFile("song.ogg", "ogg bytes");
    tree.addFile("song.Readme.md", "Night Song\n\nRecorded at night.\n");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> item(share->getChildClone({"song.ogg"}, query, false));
    auto *local = static_cast<LocalResource *>(item.data());
    QFETCH(QByteArray, content);
    QCOMPARE(local->getCurrentBackendType(), 2);
    // Text items are served as UTF-8 plain text.
    QCOMPARE(item->getContentType(), QStringLiteral("text/plain; charset=UTF-8"));
    QCOMPARE(item->getData().value("bytesToCache").toByteArray(), content);
    // The size is the length of the text, not of song.ogg.
    QCOMPARE(item->size(), qint64(content.size()));
    // The check allows handle 0 here, unlike the file opens elsewhere that expect 1 or more.
    QVERIFY(item->openResource(QIODevice::ReadOnly) >= 0);
    QCOMPARE(item->read(1000), content);
    item->close();
}

void TestLocalResource::query_noKnownItem_readsFileWithEmptyBytesToCache()
{
    FileTree tree;
    tree.addFile("notes.bin", "file bytes");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> item(share->getChildClone({"notes.bin"}, "getIcon=20", false));
    // An unknown query still creates bytesToCache, but it stays empty and reading goes to the
    // file.
    QVERIFY(item->getData().contains("bytesToCache"));
    QVERIFY(item->getData().value("bytesToCache").toByteArray().isEmpty());
    QVERIFY(item->openResource(QIODevice::ReadOnly) >= 1);
    QCOMPARE(item->read(100), QByteArray("file bytes"));
    item->close();
}

void TestLocalResource::query_pictureSeam_producesAndEnds()
{
    FileTree tree;
    tree.addFile("photo.jpg", "jpg");
    RecordingHook maker;
    maker.produce = true;
    LocalResource::setPreviewHook(&maker);
    QScopedPointer<LocalResource> share(makeShare(tree));
    // The query holds a name with a value, a bare name and a pair with two equals signs.
    QScopedPointer<CloudResource> item(share->getChildClone({"photo.jpg"}, "getIcon=64&css&x=1=2", false));
    QCOMPARE(maker.seenParams.value("getIcon"), QStringLiteral("64"));
    // A bare name is passed on with the value true.
    QCOMPARE(maker.seenParams.value("css"), QStringLiteral("true"));
    // x=1=2 is passed on as true as well, not as 1=2.
    QCOMPARE(maker.seenParams.value("x"), QStringLiteral("true"));
    // A hook that produces is not asked for a meta picture.
    QVERIFY(maker.metaKind.isEmpty());
    QCOMPARE(item->getContentType(), QStringLiteral("image/png"));
    // The size is that of the generated data, the seven bytes of PNGDATA.
    QCOMPARE(item->size(), qint64(7));
    // The modification time as local text, as QFileInfo gives it.
    const QString expected = item->generateETag(true, tree.path("photo.jpg") + "getIcon=64&css&x=1=2",
                                                QFileInfo(tree.path("photo.jpg")).lastModified().toString(Qt::TextDate),
                                                7);
    QCOMPARE(item->ETag(), expected);
}

void TestLocalResource::query_pictureSeam_declines_metaPictureAsked()
{
    FileTree tree;
    tree.addFile("photo.jpg", "jpg");
    RecordingHook maker;
    LocalResource::setPreviewHook(&maker);
    QScopedPointer<LocalResource> share(makeShare(tree));
    // produce stays false, so the hook declines and is then asked for a meta picture named by the
    // query, poster.
    QScopedPointer<CloudResource> item(share->getChildClone({"photo.jpg"}, "poster", false));
    QCOMPARE(maker.metaKind, QStringLiteral("poster"));
    // The meta picture's bytes become bytesToCache.
    QCOMPARE(item->getData().value("bytesToCache").toByteArray(), QByteArray("JPEGDATA"));
}

void TestLocalResource::publicLink_withoutDatabase_staysUnchanged()
{
    FileTree tree;
    tree.addFile("a.txt", "a");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> item(share->getChildClone({"a.txt"}, QString(), true));
    // With no database, no public link is made or found, and removing one adds no link key.
    QVERIFY(item->getPublicLink({{"writable", true}}).isEmpty());
    QVERIFY(item->getPublicLink().isEmpty());
    item->removePublicLink();
    QVERIFY(!item->getData().contains("link"));
}

void TestLocalResource::etag_changesWithContent()
{
    FileTree tree;
    tree.addFile("a.txt", "a");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> before(share->getChildClone({"a.txt"}, QString(), true));
    // The file grows from 1 to 14 bytes before a second clone is made.
    tree.addFile("a.txt", "longer content");
    QScopedPointer<CloudResource> after(share->getChildClone({"a.txt"}, QString(), true));
    QVERIFY(before->ETag() != after->ETag());
    // getData carries the same ETag as ETag().
    QCOMPARE(after->getData().value("etag").toString(), after->ETag());
}

void TestLocalResource::cacheSizeAndChildCount()
{
    FileTree tree;
    tree.addFile("a.txt", "a");
    tree.addFile("s.ogg", "x");
    tree.addFile("s.Readme.md", "Title\n\nWords");
    QScopedPointer<LocalResource> share(makeShare(tree));
    share->getChild({"a.txt"}, true);
    QScopedPointer<CloudResource> title(share->getChildClone({"s.ogg"}, "title", false));
    // cacheSize counts the bytes held for text items, and Title is five bytes.
    QCOMPARE(share->cacheSize(), qint64(5)); // "Title" held by the live clone
    // The cached a.txt and the live title clone make two children.
    QCOMPARE(share->childCount(), 2);
}

QTEST_GUILESS_MAIN(TestLocalResource)
#include "tst_localresource.moc"
