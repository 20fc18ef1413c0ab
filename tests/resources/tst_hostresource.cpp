// The host root: path resolution through shares, the theme folder and the
// document root, local/remote path mapping, volume figures, the host record.
#include "filetree.h"
#include "hostresource.h"

#include <QtTest>

using TestSupport::FileTree;

class TestHostResource : public QObject
{
    Q_OBJECT

private slots:
    // init clears LocalFileBackend's records, so a test does not see records made for another
    // test's temporary folders.
    void init();

    void resolve_shareThemeAndDocumentRoot();
    void resolve_emptyPath_isTheHostItself();
    void resolve_sharedAlone_isTheSharedFolder();
    void sharedClone_outlivesTheHost();
    void sharedFolder_refusesWritesAndCreation();
    void addLocalResource_existingName_leftUnchanged();
    void getLocalPath_data();
    void getLocalPath();
    void localToRemote_data();
    void localToRemote();
    void volume_twoSharesOnOneVolume_countedOnce();
    void hostRecord_keysAndValues();
    void entryData_onePerShare();
    void removeShare_dropsItsTree();
    void rootFixedBehaviour();
    void embeddedFolders_themeItemsAndDocumentRoot();
};

namespace {
// The four trees are declared before host, so their roots exist when host is built. Members are
// destroyed in reverse order, so host goes before the trees.
struct Host
{
    FileTree docRoot;
    FileTree theme;
    FileTree music;
    FileTree photos;
    HostResource host{QStringLiteral("myhost"), docRoot.root(), theme.root()};
};
} // namespace

void TestHostResource::init()
{
    LocalFileBackend::clearRecordCache();
}

void TestHostResource::resolve_shareThemeAndDocumentRoot()
{
    Host h;
    h.music.addFile("a.mp3", "mp3");
    h.theme.addFile("style.css", "css");
    h.docRoot.addFile("index.html", "<html/>");
    h.host.addLocalResource("Music", h.music.root());

    QScopedPointer<CloudResource> song(h.host.getChildClone({"Music", "a.mp3"}, QString(), false));
    QVERIFY(song && song->exists());
    // The cast assumes that a clone below a share is a LocalResource.
    QCOMPARE(static_cast<LocalResource *>(song.data())->getLocalPath(), h.music.path("a.mp3"));
    // path() is the path below the host, without the host name.
    QCOMPARE(song->path(), QStringLiteral("/Music/a.mp3"));

    QScopedPointer<CloudResource> css(h.host.getChildClone({"customtheme", "style.css"}, QString(), false));
    QVERIFY(css && css->exists());
    QCOMPARE(static_cast<LocalResource *>(css.data())->getLocalPath(), h.theme.path("style.css"));

    // A single name that is not a share resolves in the document root.
    QScopedPointer<CloudResource> index(h.host.getChildClone({"index.html"}, QString(), false));
    QVERIFY(index && index->exists());
    QCOMPARE(static_cast<LocalResource *>(index.data())->getLocalPath(), h.docRoot.path("index.html"));

    // getChild returns the node in the host's own tree rather than a copy, and it is not deleted
    // here, unlike the clones above.
    CloudResource *tree = h.host.getChild({"Music", "a.mp3"}, true);
    QVERIFY(tree && !tree->isCopy() && tree->exists());
}

void TestHostResource::resolve_emptyPath_isTheHostItself()
{
    Host h;
    QCOMPARE(h.host.getChild({}, false), static_cast<CloudResource *>(&h.host));
    // An empty path gives the host itself even from getChildClone, so that result must not be
    // deleted.
    QCOMPARE(h.host.getChildClone({}, QString(), false), static_cast<CloudResource *>(&h.host));
}

void TestHostResource::resolve_sharedAlone_isTheSharedFolder()
{
    Host h;
    QCOMPARE(h.host.getChild({"shared"}, false), static_cast<CloudResource *>(h.host.sharedFolder()));
    QScopedPointer<CloudResource> clone(h.host.getChildClone({"shared"}, QString(), false));
    // Unlike getChild, getChildClone for "shared" gives a copy of the shared folder.
    QVERIFY(clone && clone->isCopy());
    QCOMPARE(clone->getData().value("contentType").toString(), QStringLiteral("inode/directory"));
    QVERIFY(clone->entryList().isEmpty()); // no database, so no shared items
    // The shared folder has no children, so both lookups of a name below it fail.
    QVERIFY(!h.host.getChild({"shared", "nothing"}, false));
    QVERIFY(!h.host.getChildClone({"shared", "nothing"}, QString(), false));
}

void TestHostResource::sharedClone_outlivesTheHost()
{
    QScopedPointer<CloudResource> clone;
    {
        Host h;
        // The clone is taken while the host lives, then used and deleted after the host is gone.
        clone.reset(h.host.getChildClone({"shared"}, QString(), false));
        QVERIFY(clone);
    }
    QCOMPARE(clone->getData().value("contentType").toString(), QStringLiteral("inode/directory"));
    clone.reset(); // must not touch the folder that went with the host
}

void TestHostResource::sharedFolder_refusesWritesAndCreation()
{
    Host h;
    // The clone is taken with the last argument true, and every change through it is refused.
    QScopedPointer<CloudResource> clone(h.host.getChildClone({"shared"}, QString(), true));
    QVERIFY(!clone->mkcol());
    QCOMPARE(clone->openResource(QIODevice::WriteOnly), qint64(-1));
    QVERIFY(!clone->remove(true));
    QVERIFY(!clone->copy(h.music.path("x")));
    // A refused operation must not leave a file called "/shared" on disk. An existing directory of
    // that name is tolerated.
    QVERIFY(!QFileInfo::exists("/shared") || QFileInfo("/shared").isDir());
}

void TestHostResource::addLocalResource_existingName_leftUnchanged()
{
    Host h;
    h.host.addLocalResource("Music", h.music.root());
    // The second call with the same name is ignored, so "Music" keeps the first folder.
    h.host.addLocalResource("Music", h.photos.root());
    QCOMPARE(h.host.share("Music")->getLocalPath(), h.music.root());
    QCOMPARE(h.host.entryList(), QStringList{"Music"});
    QCOMPARE(h.host.nLink(), 3);
}

void TestHostResource::getLocalPath_data()
{
    QTest::addColumn<QStringList>("path");
    QTest::addColumn<QString>("relative"); // below the share; "/" means unusable
    QTest::newRow("share, sub, file") << QStringList{"Music", "sub", "x.txt"} << "sub/x.txt";
    // With no path below the share, the result is the share root followed by a slash.
    QTest::newRow("share alone") << QStringList{"Music"} << "";
    QTest::newRow("unknown share") << QStringList{"Nothing"} << "/";
    QTest::newRow("unknown share with file") << QStringList{"Nothing", "x.txt"} << "/";
    QTest::newRow("empty") << QStringList{} << "/";
    // ".", "..", a backslash, or a slash inside one element makes the whole path unusable, so "/"
    // is returned.
    QTest::newRow("dot-dot") << QStringList{"Music", "..", "x"} << "/";
    QTest::newRow("dot") << QStringList{"Music", ".", "x"} << "/";
    QTest::newRow("backslash") << QStringList{"Music", "..\\x"} << "/";
    QTest::newRow("slash inside element") << QStringList{"Music", "a/../../x"} << "/";
}

void TestHostResource::getLocalPath()
{
    QFETCH(QStringList, path);
    QFETCH(QString, relative);
    Host h;
    h.host.addLocalResource("Music", h.music.root());
    const QString local = h.host.getLocalPath(path);
    if (relative == "/")
        QCOMPARE(local, QStringLiteral("/"));
    else
        QCOMPARE(local, h.music.root() + "/" + relative);
}

void TestHostResource::localToRemote_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("expected");
    // shareSuffix is appended to the share path at registration, to check that a trailing slash
    // there changes nothing.
    QTest::addColumn<QString>("shareSuffix");
    QTest::newRow("file in share") << "Music/a/b.mp3"
                                   << "/myhost/Music/a/b.mp3"
                                   << "";
    QTest::newRow("file in share registered with a trailing slash") << "Music/a/b.mp3"
                                                                    << "/myhost/Music/a/b.mp3"
                                                                    << "/";
    // The share itself maps to its remote path with a trailing slash.
    QTest::newRow("share itself") << "Music"
                                  << "/myhost/Music/"
                                  << "";
    // "Musical" starts with "Music" but is a sibling, so the prefix must be matched at a path
    // boundary, and the result is empty.
    QTest::newRow("sibling with same prefix") << "Musical/x"
                                              << ""
                                              << "";
    QTest::newRow("sibling, share registered with a trailing slash") << "Musical/x"
                                                                     << ""
                                                                     << "/";
    QTest::newRow("outside") << "Other/x"
                             << ""
                             << "";
}

void TestHostResource::localToRemote()
{
    QFETCH(QString, relative);
    QFETCH(QString, shareSuffix);
    FileTree base;
    base.addDir("Music/a");
    base.addDir("Musical");
    Host h;
    h.host.addLocalResource("Music", base.path("Music") + shareSuffix);
    // QTEST compares the mapped path with the row's "expected" column.
    QTEST(h.host.localToRemote(base.path(relative)), "expected");
}

void TestHostResource::volume_twoSharesOnOneVolume_countedOnce()
{
    Host h;
    h.host.addLocalResource("Music", h.music.root());
    const qint64 one = h.host.bytesTotal();
    QVERIFY(one > 0);
    h.host.addLocalResource("Photos", h.photos.root());
    // Both temporary trees lie on the same volume, so the shares report the same storageID.
    // bytesTotal staying at one shows that the volume is counted once.
    QCOMPARE(h.host.share("Music")->storageID(), h.host.share("Photos")->storageID());
    QCOMPARE(h.host.bytesTotal(), one);
    QVERIFY(h.host.bytesAvailable() <= one);
    // bytesUsed is derived as total minus available.
    QCOMPARE(h.host.bytesUsed(), h.host.bytesTotal() - h.host.bytesAvailable());
}

void TestHostResource::hostRecord_keysAndValues()
{
    Host h;
    h.host.addLocalResource("Music", h.music.root());
    const QHash<QString, QVariant> data = h.host.getData();
    QCOMPARE(data.value("contentType").toString(), QStringLiteral("desktop"));
    // The host's storageID is the Base64 of its name, here "myhost".
    QCOMPARE(data.value("storageID").toString(), QString::fromLatin1(QByteArray("myhost").toBase64()));
    QCOMPARE(data.value("nlink").toInt(), 1);
    QCOMPARE(data.value("isDir").toBool(), true);
    QCOMPARE(data.value("isWritable").toBool(), false);
    QCOMPARE(data.value("size").toLongLong(), 0);
    QCOMPARE(data.value("bytesTotal").toLongLong(), h.host.bytesTotal());
    // The record has exactly 19 keys, so adding or removing a key changes this count.
    QCOMPARE(data.size(), 19);
}

void TestHostResource::entryData_onePerShare()
{
    Host h;
    h.music.addFile("a.mp3", "x");
    h.host.addLocalResource("Music", h.music.root());
    h.host.addLocalResource("Photos", h.photos.root());
    const auto entries = h.host.getEntryData();
    QCOMPARE(entries.size(), 2);
    // Each share has its own entry, keyed by share name.
    QCOMPARE(entries.value("Music").value("nlink").toInt(), 1);
    QCOMPARE(entries.value("Music").value("contentType").toString(), QStringLiteral("folder"));
    QVERIFY(entries.value("Photos").value("bytesTotal").toLongLong() > 0);
}

void TestHostResource::removeShare_dropsItsTree()
{
    Host h;
    h.music.addFile("a.mp3", "x");
    h.host.addLocalResource("Music", h.music.root());
    QVERIFY(h.host.getChild({"Music", "a.mp3"}, true));
    // removeShare drops the share and the tree below it.
    h.host.removeShare("Music");
    QVERIFY(!h.host.share("Music"));
    // Without the share the name falls through to the document root.
    CloudResource *r = h.host.getChild({"Music", "a.mp3"}, true);
    QVERIFY(r && !r->exists());
    // The name no longer maps to a local folder, so "/" is returned.
    QCOMPARE(h.host.getLocalPath({"Music", "a.mp3"}), QStringLiteral("/"));
}

void TestHostResource::rootFixedBehaviour()
{
    Host h;
    QCOMPARE(h.host.getContentType(), QStringLiteral("httpd/unix-directory"));
    QCOMPARE(h.host.path(), QStringLiteral("/"));
    QCOMPARE(h.host.fileName(), QStringLiteral("/"));
    // The root reports 1 from openResource and -1 from pos.
    QCOMPARE(h.host.openResource(QIODevice::ReadOnly), qint64(1));
    QCOMPARE(h.host.pos(), qint64(-1));
    QVERIFY(!h.host.mkcol());
    QVERIFY(!h.host.isCopy());
    // The ETag is built from the folder flag, the path "/", the last-modified time as text and
    // 4096.
    QCOMPARE(h.host.ETag(), h.host.generateETag(true, "/", h.host.lastModified().toString(Qt::TextDate), 4096));
    h.host.setSessionId("session-1");
    QCOMPARE(h.host.sessionId(), QStringLiteral("session-1"));
}

void TestHostResource::embeddedFolders_themeItemsAndDocumentRoot()
{
    // The program serves its document root and theme from embedded files.
    HostResource host("myhost", ":/testroot", ":/testtheme");
    // Paths starting with ":/" are Qt resource paths.
    host.addCustomThemeItem("colors", ":/testtheme/extra/colors");
    // A second custom item under an existing name is ignored, so "colors" keeps its first file.
    host.addCustomThemeItem("colors", ":/testroot/index.html"); // a name that exists is kept

    QScopedPointer<CloudResource> index(host.getChildClone({"index.html"}, QString(), false));
    QVERIFY(index && index->exists());
    QVERIFY(index->openResource(QIODevice::ReadOnly) >= 1);
    // read(100) asks for more bytes than the file holds, so the whole file comes back.
    QCOMPARE(index->read(100), QByteArray("<html>root</html>\n"));
    index->close();

    QScopedPointer<CloudResource> colors(host.getChildClone({"customtheme", "colors"}, QString(), false));
    QVERIFY(colors && colors->exists());
    QVERIFY(colors->openResource(QIODevice::ReadOnly) >= 1);
    QCOMPARE(colors->read(100), QByteArray("accent = #336699\n"));
    colors->close();
    // An embedded theme item cannot be removed.
    QVERIFY(!colors->remove(false));

    CloudResource *theme = host.getChild({"customtheme"}, false);
    QStringList names = theme->entryList();
    names.sort();
    // The theme listing combines the embedded theme folder's entries with the custom item
    // "colors".
    QCOMPARE(names, (QStringList{"colors", "extra", "style.css"}));
    // A ".." element is refused, both below customtheme and at the top.
    QVERIFY(!host.getChildClone({"customtheme", "..", "testroot"}, QString(), false));
    QVERIFY(!host.getChildClone({"..", "testtheme"}, QString(), false));
}

QTEST_GUILESS_MAIN(TestHostResource)
#include "tst_hostresource.moc"
