// The "shared" folder and public links of local items, against the real
// share database and link creator.
#include "filetree.h"
#include "hostresource.h"
#include "localdb.h"
#include "plainlinkcreator.h"
#include "sharelinks.h"

#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>

using TestSupport::FileTree;

class TestSharedResource : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void publicLink_appearsInRecordsAndListings();
    void longListing_showsExactlyTheLinkedEntries();
    void listing_linkedEntries_warmAnswerAsCold_data();
    void listing_linkedEntries_warmAnswerAsCold();
    void oneFolderInTwoShares_linkOfOneShareOnlyThere();
    void sharedFolder_displayNamesAreMadeUnique();
    void sharedFolder_namesWithPlaceholdersStayAsTheyAre();
    void removeShare_dropsItsSharedItems();
    void removePublicLink_leavesListing();

private:
    /** Runs @p job on another thread (link requests wait for this thread's event loop). */
    void offThread(const std::function<void()> &job);
    QString makeLink(HostResource &host, const QStringList &path);

    QTemporaryDir m_dbDir;
    PlainLinkCreator *m_creator = nullptr;
};

// Asks ShareLinks::ready() on a short-lived thread before createDb, then checks that the LocalDB
// instance still belongs to the test thread; this check must come before the database is opened.
void TestSharedResource::initTestCase()
{
    // A worker that asks before anyone opened the database must not leave
    // the database object in its own short-lived thread.
    std::thread early([] { QVERIFY(!ShareLinks::ready()); });
    early.join();
    QCOMPARE(LocalDB::instance()->thread(), thread());

    // The database lives in this temporary directory for the whole run; every test after this
    // shares it.
    QVERIFY(m_dbDir.isValid());
    LocalDB::instance()->createDb(m_dbDir.path());
    QVERIFY(LocalDB::instance()->m_ready);
    // Parented to the test object, so Qt deletes it with the test object; it is made once for the
    // run.
    m_creator = new PlainLinkCreator(QStringLiteral("test-storage"), this);
}

void TestSharedResource::init()
{
    // Clears the record cache before each test so the first listing in a test is built from disk
    // and the database, not from records of an earlier test.
    LocalFileBackend::clearRecordCache();
}

void TestSharedResource::offThread(const std::function<void()> &job)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        job();
        done = true;
    });
    // The QTRY macro keeps processing this thread's events while it polls, which the link requests
    // on the worker need; it waits up to 20000 ms.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
    // Reached only after done is set, so this join waits just for the worker to leave its lambda.
    worker.join();
}

QString TestSharedResource::makeLink(HostResource &host, const QStringList &path)
{
    QString link;
    offThread([&] {
        // The final true asks for the item as a request would; a null result leaves link empty,
        // which the callers check.
        CloudResource *item = host.getChildClone(path, QString(), true);
        if (item) {
            link = item->getPublicLink({{"writable", true}});
            // The item is deleted only when isCopy says so; otherwise this method leaves it alone.
            if (item->isCopy())
                delete item;
        }
    });
    return link;
}

void TestSharedResource::publicLink_appearsInRecordsAndListings()
{
    FileTree docRoot, theme, music;
    music.addFile("song.mp3", "x");
    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource("Music", music.root());

    // Reads the song's record from the folder listing, not from the item itself, so this checks
    // what listings report.
    auto linkOf = [&host]() {
        CloudResource *dir = host.getChildClone({"Music"}, QString(), false);
        const auto entries = dir->getEntryData();
        delete dir;
        return entries.value("song.mp3");
    };
    QVERIFY(!linkOf().contains("link"));

    const QString link = makeLink(host, {"Music", "song.mp3"});
    // Links from this creator start with the /shared/ prefix; the record and the item's data must
    // then hold exactly this string.
    QVERIFY(link.startsWith("/shared/"));
    const auto record = linkOf();
    QCOMPARE(record.value("link").toString(), link);
    QVERIFY(record.contains("linkData"));
    // itemPath is the item's path inside the host, with a leading slash and the share name first.
    QCOMPARE(record.value("customAttributes").toHash().value("itemPath").toString(), QStringLiteral("/Music/song.mp3"));

    QScopedPointer<CloudResource> item(host.getChildClone({"Music", "song.mp3"}, QString(), false));
    QCOMPARE(item->getData().value("link").toString(), link);
}

void TestSharedResource::oneFolderInTwoShares_linkOfOneShareOnlyThere()
{
    FileTree docRoot, theme, music;
    music.addFile("song.mp3", "x");
    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource("Music", music.root());
    // The same directory is added a second time under another share name, so both shares point at
    // the same folder on disk.
    host.addLocalResource("Other", music.root());
    auto recordOf = [&host](const QString &share) {
        QScopedPointer<CloudResource> item(host.getChildClone({share}, QString(), false));
        return item->getData();
    };
    QVERIFY(!recordOf("Music").contains("link"));
    QVERIFY(!recordOf("Other").contains("link"));

    const QString link = makeLink(host, {"Music"});
    QVERIFY(link.startsWith("/shared/"));
    QCOMPARE(recordOf("Music").value("link").toString(), link);
    // The same folder as another share has no link; asked for again, neither.
    QVERIFY(!recordOf("Other").contains("link"));
    // The same query is repeated on purpose: the second answer may come from a cache and must
    // still have no link.
    QVERIFY(!recordOf("Other").contains("link"));
    QCOMPARE(recordOf("Music").value("link").toString(), link);
}

void TestSharedResource::longListing_showsExactlyTheLinkedEntries()
{
    FileTree docRoot, theme, music;
    // 40 files plus one folder, so the listing holds 41 entries and only two of them get links.
    for (int i = 0; i < 40; ++i)
        music.addFile(QStringLiteral("f%1.txt").arg(i), "x");
    music.addDir("folder");
    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource("Music", music.root());
    auto linkedNames = [&host]() {
        CloudResource *dir = host.getChildClone({"Music"}, QString(), false);
        const auto entries = dir->getEntryData();
        delete dir;
        QStringList names;
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            if (it.value().contains("link"))
                names.append(it.key());
        }
        names.sort();
        return names;
    };
    QCOMPARE(linkedNames(), QStringList());
    QVERIFY(!makeLink(host, {"Music", "f7.txt"}).isEmpty());
    QVERIFY(!makeLink(host, {"Music", "folder"}).isEmpty());
    QCOMPARE(linkedNames(), (QStringList{"f7.txt", "folder"}));
    // The same call a second time is served from the record cache and must give the same two
    // names.
    QCOMPARE(linkedNames(), (QStringList{"f7.txt", "folder"})); // from the cache
    offThread([&] {
        CloudResource *item = host.getChildClone({"Music", "f7.txt"}, QString(), true);
        item->removePublicLink();
        delete item;
    });
    // After the link is removed, a cached listing must not still report f7.txt as linked.
    QCOMPARE(linkedNames(), QStringList{"folder"});
}

void TestSharedResource::listing_linkedEntries_warmAnswerAsCold_data()
{
    // Large folders are answered by two threads, small ones by one.
    QTest::addColumn<int>("count");
    QTest::newRow("small folder") << 40;
    // With 2500 files the listing is large enough for the second thread; with 40 it stays on one.
    QTest::newRow("folder large enough for a second thread") << 2500;
}

void TestSharedResource::listing_linkedEntries_warmAnswerAsCold()
{
    QFETCH(int, count);
    FileTree docRoot, theme, music;
    for (int i = 0; i < count; ++i)
        music.addFile(QStringLiteral("f%1.txt").arg(i), "x");
    music.addDir("folder");
    // A share of its own per row: the links of another row's share are not in the way.
    const QString shareName = QStringLiteral("Music%1").arg(count);
    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource(shareName, music.root());
    auto list = [&host, &shareName]() {
        CloudResource *dir = host.getChildClone({shareName}, QString(), false);
        const auto entries = dir->getEntryData();
        delete dir;
        return entries;
    };
    // Links go on the folder, a file near the start and the last file; with a count of 40 the last
    // file is f39.txt.
    const QStringList linkedNames{"folder", "f7.txt", QStringLiteral("f%1.txt").arg(count - 1)};
    for (const QString &name : linkedNames)
        QVERIFY(!makeLink(host, {shareName, name}).isEmpty());
    list(); // reading the folders settles their access times
    LocalFileBackend::clearRecordCache();
    const auto cold = list();
    // count + 1 because the listing also holds the folder.
    QCOMPARE(cold.size(), count + 1);
    // Two warm rounds: the first builds the cache and the second reads from it; both must match
    // the cold listing field by field.
    for (int round = 0; round < 2; ++round) {
        const auto warm = list();
        QCOMPARE(warm.size(), cold.size());
        for (auto it = cold.cbegin(); it != cold.cend(); ++it) {
            const QHash<QString, QVariant> record = warm.value(it.key());
            QCOMPARE(record.keys().size(), it.value().size());
            for (auto value = it.value().cbegin(); value != it.value().cend(); ++value) {
                const QString where = it.key() + QLatin1Char('/') + value.key();
                QVERIFY2(record.contains(value.key()), qPrintable(where));
                // Compares types first, because two QVariants of different types can still compare
                // equal.
                QVERIFY2(record.value(value.key()).userType() == value.value().userType(), qPrintable(where));
                QVERIFY2(record.value(value.key()) == value.value(), qPrintable(where));
            }
            // A link must appear on exactly the three linked names and on no other entry.
            QVERIFY2(record.contains("link") == linkedNames.contains(it.key()), qPrintable(it.key()));
        }
    }
}

void TestSharedResource::sharedFolder_displayNamesAreMadeUnique()
{
    FileTree docRoot, theme, music, photos;
    music.addFile("a", "1");
    music.addFile("sub/a", "2");
    // Three items named "a": two in different folders of Music and one in Photos. In the shared
    // folder they must get three different names.
    photos.addFile("a", "3");
    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource("Music", music.root());
    host.addLocalResource("Photos", photos.root());
    QVERIFY(!makeLink(host, {"Music", "a"}).isEmpty());
    QVERIFY(!makeLink(host, {"Music", "sub", "a"}).isEmpty());
    QVERIFY(!makeLink(host, {"Photos", "a"}).isEmpty());

    auto *shared = static_cast<SharedResource *>(host.getChild({"shared"}, false));
    QVERIFY(shared);
    QStringList names = shared->entryList();
    names.sort();
    // For three items with the same name, the shared folder adds suffixes, giving a, a-1 and
    // a-1-2.
    QCOMPARE(names, (QStringList{"a", "a-1", "a-1-2"}));
    QSet<QString> contents;
    for (const QString &name : names) {
        QScopedPointer<CloudResource> item(host.getChildClone({"shared", name}, QString(), false));
        QVERIFY2(item && item->exists(), qPrintable(name));
        QVERIFY(item->openResource(QIODevice::ReadOnly) >= 1);
        contents.insert(QString::fromLatin1(item->read(10)));
        item->close();
    }
    // Reading each entry must give the three different file contents, so every unique name leads
    // to a different item.
    QCOMPARE(contents, (QSet<QString>{"1", "2", "3"}));
    QCOMPARE(shared->getEntryData().size(), 3);
}

void TestSharedResource::sharedFolder_namesWithPlaceholdersStayAsTheyAre()
{
    FileTree docRoot, theme, music, photos;
    // The name contains %1, so an argument substitution on the name would change it; the test
    // expects it to stay as written.
    music.addFile("a%1b", "1");
    photos.addFile("a%1b", "2");
    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource("Music", music.root());
    host.addLocalResource("Photos", photos.root());
    QVERIFY(!makeLink(host, {"Music", "a%1b"}).isEmpty());
    QVERIFY(!makeLink(host, {"Photos", "a%1b"}).isEmpty());
    auto *shared = static_cast<SharedResource *>(host.getChild({"shared"}, false));
    QVERIFY(shared);
    QStringList names = shared->entryList();
    names.sort();
    // Only the suffix is added to the second name; the %1 in the name stays.
    QCOMPARE(names, (QStringList{"a%1b", "a%1b-1"}));
}

void TestSharedResource::removeShare_dropsItsSharedItems()
{
    FileTree docRoot, theme, music, photos;
    music.addFile("m.txt", "m");
    photos.addFile("p.txt", "p");
    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource("Music", music.root());
    host.addLocalResource("Photos", photos.root());
    QVERIFY(!makeLink(host, {"Music", "m.txt"}).isEmpty());
    QVERIFY(!makeLink(host, {"Photos", "p.txt"}).isEmpty());
    auto *shared = static_cast<SharedResource *>(host.getChild({"shared"}, false));
    QVERIFY(shared->entryList().contains("m.txt"));
    QVERIFY(shared->entryList().contains("p.txt"));
    host.removeShare("Photos");
    // The pointer taken before removeShare is used again; the Music item must stay while the
    // Photos item is gone.
    QVERIFY(shared->entryList().contains("m.txt"));
    QVERIFY(!shared->entryList().contains("p.txt"));
}

void TestSharedResource::removePublicLink_leavesListing()
{
    FileTree docRoot, theme, music;
    music.addFile("gone.txt", "g");
    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource("Music", music.root());
    QVERIFY(!makeLink(host, {"Music", "gone.txt"}).isEmpty());
    QVERIFY(static_cast<SharedResource *>(host.getChild({"shared"}, false))->entryList().contains("gone.txt"));
    offThread([&] {
        CloudResource *item = host.getChildClone({"Music", "gone.txt"}, QString(), true);
        item->removePublicLink();
        delete item;
    });
    // Removing the public link must remove the item from the shared folder listing too.
    QVERIFY(!static_cast<SharedResource *>(host.getChild({"shared"}, false))->entryList().contains("gone.txt"));
    CloudResource *dir = host.getChildClone({"Music"}, QString(), false);
    // The share's own listing must no longer show the link either, after the cache was filled
    // while the link still existed.
    QVERIFY(!dir->getEntryData().value("gone.txt").contains("link"));
    delete dir;
}

QTEST_GUILESS_MAIN(TestSharedResource)
#include "tst_sharedresource.moc"
