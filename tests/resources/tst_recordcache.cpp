// The record cache of the listings: compact entries come back as they were
// stored, items removed or moved away through the tree are forgotten, and
// the cap holds while listings keep answering as with a cold cache.
#include "audiofixtures.h"
#include "filetree.h"
#include "localresource.h"
#include "recordcache.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

using TestSupport::FileTree;

// Registers ItemAttributes with the meta-type system so that QTest::addColumn and QFETCH can carry
// it through the data rows below.
Q_DECLARE_METATYPE(ItemAttributes)

namespace {

// Builds the attributes of an ordinary file that the data rows then change field by field: the
// title is the given name, the description repeats the content type, and the custom hash holds
// seven entries that mix bool and QString values.
ItemAttributes plainFile(const QString &name)
{
    ItemAttributes a;
    // The time values carry nonzero digits below the second, so a round trip that lost precision
    // would fail the exact comparison in sameAttributes.
    a.ino = 1234567;
    a.size = 2048;
    a.mtimeNs = 1700000000123456789LL;
    a.ctimeNs = 1700000001987654321LL;
    a.contentType = QStringLiteral("application/pdf");
    a.fileCount = 1;
    // sameAttributes checks the type of each value as well as the value, so these bools must come
    // back as bools and the strings as strings.
    a.custom = {{"customtitle", false},         {"customdescr", false}, {"longdescr", false}, {"title", name},
                {"description", a.contentType}, {"preview", false},     {"cover", false}};
    return a;
}

/** Same fields, and every attribute of the same type and value. */
bool sameAttributes(const ItemAttributes &a, const ItemAttributes &b, QString *why)
{
    // Stores the reason in *why and returns false, so each check below can return its result
    // directly; why must not be null.
    auto differs = [why](const char *what) {
        *why = QString::fromLatin1(what);
        return false;
    };
    if (a.ino != b.ino || a.size != b.size || a.mtimeNs != b.mtimeNs || a.ctimeNs != b.ctimeNs)
        return differs("state");
    if (a.readMeStamp != b.readMeStamp || a.coverStamp != b.coverStamp || a.videoCovers != b.videoCovers)
        return differs("companions");
    if (a.contentType != b.contentType || a.fileCount != b.fileCount)
        return differs("type or count");
    // Link details count only when a has linkValid set. When both sides have it false, leftover
    // link strings or generations are ignored, so a record whose link was dropped still matches an
    // expectation with linkValid cleared.
    if (a.linkValid != b.linkValid
        || (a.linkValid
            && (a.linkGeneration != b.linkGeneration || a.link != b.link || a.linkData != b.linkData
                || a.linkValidUntilMs != b.linkValidUntilMs)))
        return differs("link");
    // With equal sizes, finding every key of a in b with the same type and value means both hold
    // the same key set. A key that b lacks gives an invalid QVariant from value(), whose type
    // differs from the stored one.
    if (a.custom.size() != b.custom.size())
        return differs("number of attributes");
    for (auto it = a.custom.cbegin(); it != a.custom.cend(); ++it) {
        const QVariant other = b.custom.value(it.key());
        // Types are compared before ==, because QVariant's == can treat numbers of different types
        // as equal.
        if (other.userType() != it.value().userType() || other != it.value()) {
            *why = QStringLiteral("attribute ") + it.key();
            return false;
        }
    }
    return true;
}

// Everything before the last slash: "/a/b.txt" gives "/a". Without a slash, lastIndexOf gives -1
// and left(-1) returns the whole string.
QString dirOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

// Everything after the last slash: "/a/b.txt" gives "b.txt". Without a slash, -1 + 1 = 0 and the
// whole string is returned.
QString nameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Asks the process-wide cache that listings use. Its keys are the absolute folder path and the
// bare name, so the relative path is first made absolute through the tree.
bool remembered(const FileTree &tree, const QString &relative)
{
    const QString path = tree.path(relative);
    return RecordCache::instance().contains(dirOf(path), nameOf(path));
}

// The caller owns the returned share; every test wraps it in a QScopedPointer.
LocalResource *makeShare(const FileTree &tree)
{
    return new LocalResource(tree.root(), QStringLiteral("Share"), QString(), false, nullptr);
}

/** The listing of the folder @p relative (empty for the share), as a FileInfo with children asks for it. */
QHash<QString, QHash<QString, QVariant>> listing(LocalResource *share, const QString &relative)
{
    // An empty path gives an empty part list, which addresses the share itself; "d/sub" becomes
    // {"d", "sub"}.
    const QStringList parts = relative.isEmpty() ? QStringList() : relative.split(QLatin1Char('/'));
    // The clone is deleted on return. A null clone gives an empty listing, so a caller's size
    // check fails instead of dereferencing null.
    QScopedPointer<CloudResource> folder(share->getChildClone(parts, QString(), true));
    return folder ? folder->getEntryData() : QHash<QString, QHash<QString, QVariant>>();
}

/** Files of several kinds in @p folder: with descriptions, covers, tags of none, and sub-folders. */
void fillFolder(FileTree &tree, const QString &folder, int count)
{
    // The kinds cycle with i % 5. For count 60 that is 12 of each, and because kind 1 adds a
    // description file beside its pdf, the folder lists 60 + 12 = 72 entries.
    for (int i = 0; i < count; ++i) {
        const QString base = QStringLiteral("%1/item%2").arg(folder).arg(i);
        switch (i % 5) {
        case 0:
            tree.addFile(base + ".md", QStringLiteral("Note %1\n=====\nAbout item %1.\n").arg(i).toUtf8());
            break;
        case 1:
            // The size grows with i, so no two pdfs have the same size.
            tree.addFile(base + ".pdf", QByteArray(100 + i, 'p'));
            tree.addFile(base + ".Readme.md", QStringLiteral("Title %1\nA description.\n").arg(i).toUtf8());
            break;
        case 2:
            tree.addFile(base + ".bin", QByteArray(i, 'b'));
            break;
        case 3:
            tree.addFile(base + "/Readme.md", "Folder\nwith a description\n");
            break;
        default:
            tree.addFile(base + ".txt", "");
        }
    }
}

/** The item's modification time, to the nanosecond; false when it can't be read. */
bool modificationTime(const QString &path, timespec *mtime)
{
    struct stat st;
    // The path is encoded with QFile::encodeName for the local file system; st_mtim gives the
    // modification time to the nanosecond.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *mtime = st.st_mtim;
    return true;
}

/** Gives the item the modification time @p mtime back (its change time moves on). */
bool restoreModificationTime(const QString &path, const timespec &mtime)
{
    // In utimensat the first timespec is the access time, which UTIME_OMIT leaves untouched; the
    // second sets the modification time. With AT_FDCWD and flags 0, a relative path is resolved
    // against the working directory and a symbolic link is followed.
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

/** Writes @p content over the file in place (same inode), leaving its modification time as it was when asked. */
bool overwrite(const QString &path, const QByteArray &content, bool keepModificationTime)
{
    // The old modification time is read before opening, because truncating and writing move it.
    timespec mtime{};
    if (!modificationTime(path, &mtime))
        return false;
    QFile file(path);
    // Truncate reuses the same inode. A short write counts as failure.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    // Closing flushes any buffered data before the time is restored; a flush after the restore
    // could move the modification time again.
    file.close();
    return !keepModificationTime || restoreModificationTime(path, mtime);
}

/**
 * Waits (a bounded while) until the file system's clock has moved past the
 * change time of @p path, so that a change made now shows in its times even
 * when the item was made a moment ago.
 */
bool waitForClockPast(const FileTree &tree, const QString &path)
{
    // Rewrites a probe file until its change time differs from the item's. A change made within
    // the same clock tick as the item's creation would otherwise leave its times unchanged, so the
    // cache could not see it. The wait is capped at 2000 rounds of about 1 ms each, and the
    // function returns false if the cap is reached.
    struct stat item;
    if (::stat(QFile::encodeName(path).constData(), &item) != 0)
        return false;
    const QString probe = tree.path(QStringLiteral(".clock"));
    for (int i = 0; i < 2000; ++i) {
        QFile file(probe);
        struct stat now;
        if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1)
            return false;
        file.close();
        if (::stat(QFile::encodeName(probe).constData(), &now) != 0)
            return false;
        // The check is for inequality, not ordering: any change time other than the item's counts.
        // On success the probe is deleted, and the result of that deletion is returned.
        if (now.st_ctim.tv_sec != item.st_ctim.tv_sec || now.st_ctim.tv_nsec != item.st_ctim.tv_nsec)
            return QFile::remove(probe);
        QThread::msleep(1);
    }
    return false;
}

/**
 * Where two records differ: a key one lacks, a value of another type or
 * another value, records inside them included; empty when they are alike.
 * (QVariant's == would take a number of one type for the same number of
 * another, which the link protocol writes differently.)
 */
QString difference(const QHash<QString, QVariant> &a, const QHash<QString, QVariant> &b, const QString &at)
{
    // Checking the sizes first means that, with equal sizes, walking a's keys also catches any key
    // that only b has. Only the first difference found is reported.
    if (a.size() != b.size())
        return at + QStringLiteral(": %1 keys against %2").arg(a.size()).arg(b.size());
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        const QString where = at + QLatin1Char('/') + it.key();
        const auto other = b.constFind(it.key());
        if (other == b.cend())
            return where + QStringLiteral(": missing");
        if (other.value().userType() != it.value().userType())
            return where + QStringLiteral(": type %1 against %2").arg(it.value().typeName(), other.value().typeName());
        // Nested hashes such as customAttributes are compared recursively, with the key added to
        // the path, for example "e3.md/customAttributes/title".
        if (it.value().userType() == QMetaType::QVariantHash) {
            const QString inside = difference(it.value().toHash(), other.value().toHash(), where);
            if (!inside.isEmpty())
                return inside;
        } else if (it.value() != other.value()) {
            return where + QStringLiteral(": ") + it.value().toString() + QStringLiteral(" against ")
                 + other.value().toString();
        }
    }
    return QString();
}

/**
 * Fills @p folder with @p count entries of every kind a listing tells apart:
 * pictures (their own covers), audio files with tags, descriptions and
 * covers beside files, folders with and without them, hidden files, a
 * symbolic link and a named pipe. False when the media could not be made.
 */
bool fillWithEveryKind(FileTree &tree, const QString &folder, int count)
{
    // The png and mp3 are made once and read into memory, so every copy reuses the same bytes; the
    // temporary files are then deleted.
    const QString png = tree.path(QStringLiteral("media.png"));
    const QString mp3 = tree.path(QStringLiteral("media.mp3"));
    if (!TestSupport::makePng(png) || !TestSupport::makeMp3(mp3, {"Title", "Artist", "Album"}, false))
        return false;
    const QByteArray pngBytes = tree.read(QStringLiteral("media.png"));
    const QByteArray mp3Bytes = tree.read(QStringLiteral("media.mp3"));
    QFile::remove(png);
    QFile::remove(mp3);
    // made counts entries directly in the folder, not loop rounds, so it can end up to two above
    // count. With count 12, i runs from 0 to 9, which creates e0.png to e9.png; e6 is the hidden
    // file ".hidden6".
    int made = 0;
    for (int i = 0; made < count; ++i) {
        const QString base = QStringLiteral("%1/e%2").arg(folder).arg(i);
        // The nine kinds cycle with i % 9.
        switch (i % 9) {
        case 0:
            tree.addFile(base + ".png", pngBytes);
            break;
        case 1:
            tree.addFile(base + ".mp3", mp3Bytes);
            break;
        case 2:
            tree.addFile(base + ".pdf", QByteArray(10 + i % 50, 'p'));
            tree.addFile(base + ".Readme.md", QStringLiteral("Title %1\nAbout it.\n").arg(i).toUtf8());
            tree.addFile(base + ".cover.jpg", pngBytes);
            // Kind 2 puts three entries in the folder (pdf, description, cover), so made advances
            // by three counting the ++made below. Kind 5 counts once, since its two files sit
            // inside the new sub-folder.
            made += 2;
            break;
        case 3:
            tree.addFile(base + ".md", QStringLiteral("Note %1\n====\nText.\n\n# More\nMore text.\n").arg(i).toUtf8());
            break;
        case 4:
            tree.addDir(base);
            break;
        case 5:
            tree.addFile(base + "/Readme.md", "Folder\nwith a description\n");
            tree.addFile(base + "/folder.jpg", pngBytes);
            break;
        case 6:
            tree.addFile(QStringLiteral("%1/.hidden%2").arg(folder).arg(i), "h");
            break;
        case 7:
            tree.addFile(base + ".txt", QByteArray(i % 7, 't'));
            break;
        default:
            // Both the size and the content byte depend on i; the first .bin (i = 8) holds 8
            // bytes.
            tree.addFile(base + ".bin", QByteArray(i % 300, char(i)));
        }
        ++made;
    }
    // The symbolic link points at e0.png, which the first round always makes when count is at
    // least 1. The link and the named pipe come on top of the counted entries, and either one
    // failing gives false.
    const QString link = tree.path(folder + QStringLiteral("/link"));
    const QString pipe = tree.path(folder + QStringLiteral("/pipe"));
    return QFile::link(tree.path(folder + QStringLiteral("/e0.png")), link)
        && ::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0;
}

/** The record without its access time, which reading a changed file moves on by itself. */
QHash<QString, QVariant> withoutAccessTime(QHash<QString, QVariant> record)
{
    // Takes the record by value, so the caller's record is unchanged.
    record.remove(QStringLiteral("lastReadDate"));
    return record;
}

} // namespace

// QTest runs each private slot as a test; init and cleanup run around each test function and each
// data row.
class TestRecordCache : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void storeFind_givesBackWhatWasStored_data();
    void storeFind_givesBackWhatWasStored();
    void store_entryBeyondBudget_notRemembered_data();
    void store_entryBeyondBudget_notRemembered();
    void store_largeLinkAnswer_keepsAttributesWithoutIt();
    void find_otherViewOfFolder_linkAnswerDoesNotCount();
    void cap_moreFoldersThanFit_leastRecentlyUsedGo();
    void cap_folderLargerThanCap_keepsWhatItHas();

    void removedItems_areForgotten_data();
    void removedItems_areForgotten();
    void namesMadeAndRemoved_leaveNoRecords();
    void listing_underSmallCap_answersAsWithColdCache();
    void listing_afterChangeOnDisk_answersAsWithColdCache_data();
    void listing_afterChangeOnDisk_answersAsWithColdCache();
    void listing_warmAnswer_sameKeysTypesAndValuesAsCold_data();
    void listing_recordValues_haveTheTypesTheLinkWrites_data();
    void listing_recordValues_haveTheTypesTheLinkWrites();
    void listing_warmAnswer_sameKeysTypesAndValuesAsCold();
};

void TestRecordCache::init()
{
    // The cache is process-wide, so clearing it and restoring the default cap makes each test
    // start cold whatever ran before.
    LocalFileBackend::clearRecordCache();
    RecordCache::instance().setMaxBytes(RecordCache::kDefaultMaxBytes);
}

void TestRecordCache::cleanup()
{
    // Undoes a test's own cap, such as the 24 KiB one below, so it cannot affect the next test.
    init();
}

void TestRecordCache::storeFind_givesBackWhatWasStored_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<ItemAttributes>("attrs");

    QTest::newRow("plain file") << "report.pdf" << plainFile("report.pdf");

    ItemAttributes note = plainFile("note.md");
    note.contentType = QStringLiteral("text/markdown");
    // The stamp equals the item's own modification time, as when a note serves as its own
    // description.
    note.readMeStamp = note.mtimeNs; // the note is its own description
    // descrVersion is a negative qint64 outside the 32-bit range; it must come back with that type
    // and value.
    note.custom = {{"customtitle", true},
                   {"customdescr", true},
                   {"longdescr", true},
                   {"title", "Shopping"},
                   {"description", "Milk\nBread"},
                   {"preview", false},
                   {"cover", false},
                   {"descrVersion", qint64(-8070450532247928832LL)}};
    QTest::newRow("description") << "note.md" << note;

    ItemAttributes song = plainFile("song.mp3");
    song.contentType = QStringLiteral("audio/mpeg");
    song.coverStamp = 1600000000000000000LL;
    song.readMeStamp = 1600000000500000000LL;
    // This set has no "preview" key but has "album" and "artist"; the key-count check in
    // sameAttributes catches a set that gains or loses keys.
    song.custom = {{"customtitle", true},         {"customdescr", false}, {"longdescr", false}, {"title", "Tone"},
                   {"description", "audio/mpeg"}, {"cover", true},        {"album", "Listing"}, {"artist", "Bench"}};
    QTest::newRow("audio tags, companions of their own") << "song.mp3" << song;

    ItemAttributes folder = plainFile("Fotos");
    folder.contentType = QStringLiteral("folder");
    folder.fileCount = 41;
    folder.coverStamp = 1500000000000000000LL;
    folder.custom = {{"customtitle", false}, {"customdescr", false},       {"longdescr", false},
                     {"title", "Fotos"},     {"description", "folder"},    {"preview", true},
                     {"cover", true},        {"coverImage", "folder.jpg"}, {"coverVersion", qint64(42)}};
    QTest::newRow("folder with cover") << "Fotos" << folder;

    ItemAttributes video = plainFile("clip.mkv");
    video.videoCovers = true;
    video.custom.insert("videoProcessor", true);
    video.custom.insert("cover", true);
    // insert replaces the existing "cover" and "title" values; the empty title must come back as
    // an empty QString, not as an invalid value.
    video.custom.insert("title", QString());
    QTest::newRow("video frame cover, empty title") << "clip.mkv" << video;

    ItemAttributes linked = plainFile("shared.pdf");
    linked.linkValid = true;
    linked.linkGeneration = 77;
    linked.linkValidUntilMs = 1900000000000LL;
    linked.link = QStringLiteral("https://l.example/abc");
    linked.linkData = {{"expires", "2030-01-01"}};
    QTest::newRow("public link") << "shared.pdf" << linked;

    // linkValid with no link recorded is an answer saying there is no link, which differs from
    // having no answer at all.
    ItemAttributes noLink = plainFile("alone.pdf");
    noLink.linkValid = true;
    noLink.linkGeneration = 78;
    QTest::newRow("answered: no link") << "alone.pdf" << noLink;

    const QString unicode = QStringLiteral("Mütze \u00e9t\u00e9 \u65e5\u672c.txt");
    QTest::newRow("non-ASCII name") << unicode << plainFile(unicode);
}

void TestRecordCache::storeFind_givesBackWhatWasStored()
{
    QFETCH(QString, name);
    QFETCH(ItemAttributes, attrs);
    // A local cache object, independent of the shared one that init resets.
    RecordCache cache;
    QVERIFY(cache.store("/d", name, "/S/", attrs));
    QCOMPARE(cache.entryCount(), 1);
    // The bound allows the entry plus its folder's bookkeeping, each within kMaxEntryBytes.
    QVERIFY(cache.bytes() <= 2 * RecordCache::kMaxEntryBytes); // the entry and its folder's bookkeeping
    ItemAttributes back;
    QVERIFY(cache.find("/d", name, "/S/", &back));
    QString why;
    QVERIFY2(sameAttributes(attrs, back, &why), qPrintable(why));
    // A miss on a different name or a different folder shows lookups use both keys.
    QVERIFY(!cache.find("/d", name + "x", "/S/", &back));
    QVERIFY(!cache.find("/e", name, "/S/", &back));
}

// Every row is expected to be refused by store: too large for one entry, a key the cache does not
// hold, or a known key with a value of a different type.
void TestRecordCache::store_entryBeyondBudget_notRemembered_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<ItemAttributes>("attrs");
    // 200 'n' characters plus ".pdf" gives a 204-character name.
    const QString longName = QString(200, QLatin1Char('n')) + QStringLiteral(".pdf");
    QTest::newRow("200-byte name") << longName << plainFile(longName);
    ItemAttributes longText = plainFile("a.md");
    longText.custom.insert("description", QString(300, QLatin1Char('d')));
    QTest::newRow("long description") << "a.md" << longText;
    ItemAttributes unknownKey = plainFile("b.pdf");
    unknownKey.custom.insert("something", 1);
    QTest::newRow("attribute of no known kind") << "b.pdf" << unknownKey;
    ItemAttributes otherType = plainFile("c.pdf");
    // "cover" is a bool in every other record; here it holds a string.
    otherType.custom.insert("cover", QStringLiteral("yes"));
    QTest::newRow("attribute of another type") << "c.pdf" << otherType;
}

void TestRecordCache::store_entryBeyondBudget_notRemembered()
{
    QFETCH(QString, name);
    QFETCH(ItemAttributes, attrs);
    RecordCache cache;
    // A refused store must leave no bookkeeping behind: bytes is 0 as well as the entry count.
    QVERIFY(!cache.store("/d", name, "/S/", attrs));
    ItemAttributes back;
    QVERIFY(!cache.find("/d", name, "/S/", &back));
    QCOMPARE(cache.entryCount(), 0);
    QCOMPARE(cache.bytes(), 0);
}

void TestRecordCache::store_largeLinkAnswer_keepsAttributesWithoutIt()
{
    ItemAttributes a = plainFile("x.pdf");
    a.linkValid = true;
    a.linkGeneration = 5;
    // The link is more than 200 characters. The store still succeeds, but the entry comes back
    // with linkValid cleared.
    a.link = QStringLiteral("https://l.example/") + QString(200, QLatin1Char('k'));
    RecordCache cache;
    QVERIFY(cache.store("/d", "x.pdf", "/S/", a));
    ItemAttributes back;
    QVERIFY(cache.find("/d", "x.pdf", "/S/", &back));
    QVERIFY(!back.linkValid);
    // After clearing linkValid in the expectation, sameAttributes ignores the link fields, so the
    // long link string left in a does not count.
    a.linkValid = false;
    QString why;
    QVERIFY2(sameAttributes(a, back, &why), qPrintable(why));
}

// The same folder "/d" is stored under two views, "/S/" and "/shared/S/". After y.pdf is stored
// under the second view, x.pdf's link answer is gone under both views, while its other attributes
// remain.
void TestRecordCache::find_otherViewOfFolder_linkAnswerDoesNotCount()
{
    ItemAttributes a = plainFile("x.pdf");
    a.linkValid = true;
    a.linkGeneration = 5;
    RecordCache cache;
    QVERIFY(cache.store("/d", "x.pdf", "/S/", a));
    QVERIFY(cache.store("/d", "y.pdf", "/shared/S/", plainFile("y.pdf")));
    ItemAttributes back;
    QVERIFY(cache.find("/d", "x.pdf", "/shared/S/", &back));
    QVERIFY(!back.linkValid);
    // The answer given for the first view does not come back for it either.
    QVERIFY(cache.find("/d", "x.pdf", "/S/", &back));
    QVERIFY(!back.linkValid);
    QCOMPARE(back.size, a.size);
}

// Twenty folders of 100 entries each go into a 64 KiB cap. After each folder, a lookup in f0 makes
// it the most recently used, so f0 survives while f1, touched only while it was filled, loses all
// its entries. The cap must hold after every single store.
void TestRecordCache::cap_moreFoldersThanFit_leastRecentlyUsedGo()
{
    RecordCache cache(64 * 1024);
    const int perFolder = 100;
    for (int f = 0; f < 20; ++f) {
        const QString dir = QStringLiteral("/data/f%1").arg(f);
        for (int i = 0; i < perFolder; ++i) {
            const QString name = QStringLiteral("file%1.pdf").arg(i);
            // The result of store is ignored here, since what is checked is what eviction leaves.
            cache.store(dir, name, "/S/", plainFile(name));
            QVERIFY(cache.bytes() <= cache.maxBytes());
        }
        // Folder 0 is used all along: it stays.
        ItemAttributes back;
        QVERIFY(cache.find("/data/f0", "file0.pdf", "/S/", &back));
    }
    QCOMPARE(cache.entryCount("/data/f19"), perFolder);
    QCOMPARE(cache.entryCount("/data/f0"), perFolder);
    QCOMPARE(cache.entryCount("/data/f1"), 0);
    QVERIFY(cache.entryCount() < 20 * perFolder);
    // The lower bound is half of what the cap would hold if every entry used its full budget: 64
    // KiB divided by kMaxEntryBytes, halved.
    QVERIFY(cache.entryCount() >= 64 * 1024 / RecordCache::kMaxEntryBytes / 2);
    ItemAttributes back;
    QVERIFY(cache.find("/data/f19", "file7.pdf", "/S/", &back));
    QString why;
    QVERIFY2(sameAttributes(plainFile("file7.pdf"), back, &why), qPrintable(why));
}

// One folder of 500 entries under a 16 KiB cap. Once the cap is reached, further stores are
// refused and the entries already held are kept: file0.pdf is still found, file499.pdf is not.
void TestRecordCache::cap_folderLargerThanCap_keepsWhatItHas()
{
    RecordCache cache(16 * 1024);
    int stored = 0;
    for (int i = 0; i < 500; ++i) {
        const QString name = QStringLiteral("file%1.pdf").arg(i);
        stored += cache.store("/big", name, "/S/", plainFile(name)) ? 1 : 0;
        QVERIFY(cache.bytes() <= cache.maxBytes());
    }
    QVERIFY(stored > 16 * 1024 / RecordCache::kMaxEntryBytes / 2);
    QCOMPARE(cache.entryCount("/big"), stored);
    ItemAttributes back;
    QVERIFY(cache.find("/big", "file0.pdf", "/S/", &back));
    QVERIFY(!cache.find("/big", "file499.pdf", "/S/", &back));
}

// Each row names what a resource operation should do to the shared cache: "forgotten" items are no
// longer held, "gone" folders hold no entries at all, and "kept" items are still held.
void TestRecordCache::removedItems_areForgotten_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("forgotten");
    QTest::addColumn<QStringList>("gone");
    QTest::addColumn<QStringList>("kept");

    QTest::newRow("remove a file with its description")
        << "remove"
        << "f.pdf"
        << "" << QStringList{"f.pdf", "f.Readme.md"} << QStringList() << QStringList{"g.txt", "d", "d/y.txt"};
    QTest::newRow("forced remove of a folder")
        << "remove!"
        << "d"
        << "" << QStringList{"d"} << QStringList{"d", "d/sub"} << QStringList{"g.txt", "f.pdf"};
    QTest::newRow("move: the source") << "move"
                                      << "g.txt"
                                      << "d/g.txt" << QStringList{"g.txt"} << QStringList()
                                      << QStringList{"f.pdf", "d/y.txt"};
    QTest::newRow("move of a folder: source and what was below it")
        << "move"
        << "d"
        << "e" << QStringList{"d"} << QStringList{"d", "d/sub"} << QStringList{"g.txt"};
    QTest::newRow("rename: the source") << "rename"
                                        << "d/y.txt"
                                        << "d/z.txt" << QStringList{"d/y.txt"} << QStringList()
                                        << QStringList{"g.txt", "d/sub"};
    QTest::newRow("copy onto a remembered item")
        << "copy"
        << "g.txt"
        << "d/y.txt" << QStringList{"d/y.txt"} << QStringList() << QStringList{"g.txt", "d/sub"};
    QTest::newRow("vanished behind the node's back: the next listing")
        << "vanish"
        << "g.txt"
        << "" << QStringList{"g.txt"} << QStringList() << QStringList{"f.pdf", "d"};
}

void TestRecordCache::removedItems_areForgotten()
{
    QFETCH(QString, operation);
    QFETCH(QString, item);
    QFETCH(QString, target);
    QFETCH(QStringList, forgotten);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, kept);

    // The root lists 4 entries (f.pdf, f.Readme.md, g.txt, d), d lists 2 and d/sub lists 1.
    // Listing all three folders puts them in the cache before the operation.
    FileTree tree;
    tree.addFile("f.pdf", "pdf");
    tree.addFile("f.Readme.md", "F\nabout f\n");
    tree.addFile("g.txt", "g");
    tree.addFile("d/y.txt", "y");
    tree.addFile("d/sub/x.txt", "x");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QCOMPARE(listing(share.data(), "").size(), 4);
    QCOMPARE(listing(share.data(), "d").size(), 2);
    QCOMPARE(listing(share.data(), "d/sub").size(), 1);
    QVERIFY(remembered(tree, "f.Readme.md") && remembered(tree, "d/sub/x.txt"));

    // item.split('/') turns "d/y.txt" into the parts {"d", "y.txt"}.
    QScopedPointer<CloudResource> source(share->getChildClone(item.split('/'), QString(), true));
    QVERIFY(source);
    if (operation.startsWith("remove")) {
        QVERIFY(source->remove(operation.endsWith('!')));
    } else if (operation == "move") {
        QVERIFY(source->move(tree.path(target)));
    } else if (operation == "rename") {
        QVERIFY(source->rename(tree.path(target)));
    } else if (operation == "copy") {
        QVERIFY(source->copy(tree.path(target)));
    } else {
        QVERIFY(QFile::remove(tree.path(item)));
        // Only this listing lets the cache notice that g.txt vanished.
        listing(share.data(), "");
    }

    for (const QString &relative : forgotten)
        QVERIFY2(!remembered(tree, relative), qPrintable(relative));
    for (const QString &folder : gone)
        QCOMPARE(RecordCache::instance().entryCount(tree.path(folder)), 0);
    for (const QString &relative : kept)
        QVERIFY2(remembered(tree, relative), qPrintable(relative));
}

// Each of 200 rounds makes a folder, reads its record and listing, removes it, then writes and
// removes a file. The cache count and bytes must match what was there after the first root
// listing; leaking one record per step would add hundreds of entries.
void TestRecordCache::namesMadeAndRemoved_leaveNoRecords()
{
    FileTree tree;
    tree.addFile("keep.txt", "k");
    QScopedPointer<LocalResource> share(makeShare(tree));
    listing(share.data(), "");
    const int before = LocalFileBackend::recordCacheSize();
    const qint64 bytesBefore = LocalFileBackend::recordCacheBytes();
    for (int i = 0; i < 200; ++i) {
        // As the file worker answers MkDir (the new folder's record and
        // listing) and then Remove.
        const QString name = QStringLiteral("new%1").arg(i);
        QScopedPointer<CloudResource> made(share->getChildClone({name}, QString(), true));
        QVERIFY(made->mkcol());
        QVERIFY(made->getData().value("exists").toBool());
        made->getEntryData();
        QScopedPointer<CloudResource> removed(share->getChildClone({name}, QString(), true));
        QVERIFY(removed->getData().value("exists").toBool());
        QVERIFY(removed->remove(false));
        // And a file written and removed.
        QScopedPointer<CloudResource> written(share->getChildClone({name + ".txt"}, QString(), true));
        // openResource returning a positive value counts as a successful open here.
        QVERIFY(written->openResource(QIODevice::WriteOnly) > 0);
        QCOMPARE(written->write("abc"), 3);
        written->close();
        QVERIFY(written->getData().value("exists").toBool());
        QVERIFY(written->remove(false));
    }
    QCOMPARE(LocalFileBackend::recordCacheSize(), before);
    QCOMPARE(LocalFileBackend::recordCacheBytes(), bytesBefore);
}

void TestRecordCache::listing_underSmallCap_answersAsWithColdCache()
{
    FileTree tree;
    for (int f = 0; f < 4; ++f)
        fillFolder(tree, QStringLiteral("f%1").arg(f), 60);
    QScopedPointer<LocalResource> share(makeShare(tree));
    // Four folders of 72 entries each, of which the 24 KiB cap holds about two.
    const QStringList folders{"f0", "f1", "f2", "f3"};
    // Reading the descriptions once settles their access times.
    for (const QString &folder : folders)
        listing(share.data(), folder);

    QHash<QString, QHash<QString, QHash<QString, QVariant>>> cold;
    for (const QString &folder : folders) {
        // The cache is cleared before each folder, so each cold answer is built without any cached
        // records.
        LocalFileBackend::clearRecordCache();
        cold.insert(folder, listing(share.data(), folder));
        QCOMPARE(cold.value(folder).size(), 60 + 60 / 5); // the descriptions beside the pdfs are listed too
    }

    LocalFileBackend::clearRecordCache();
    RecordCache::instance().setMaxBytes(24 * 1024); // about two of the folders
    // Three rounds across all four folders repeatedly evict records that later listings need
    // again; every answer must still match the cold one entry by entry.
    for (int round = 0; round < 3; ++round) {
        for (const QString &folder : folders) {
            const auto answer = listing(share.data(), folder);
            QVERIFY(RecordCache::instance().bytes() <= RecordCache::instance().maxBytes());
            QCOMPARE(answer.size(), cold.value(folder).size());
            for (auto it = answer.cbegin(); it != answer.cend(); ++it)
                QVERIFY2(it.value() == cold.value(folder).value(it.key()), qPrintable(folder + "/" + it.key()));
        }
    }
    // "f3" as a relative path finds nothing, because the cache keys are absolute paths.
    QVERIFY(RecordCache::instance().entryCount("f3") == 0); // paths are absolute
    QVERIFY(RecordCache::instance().entryCount(tree.path("f3")) > 0);
    // Fewer than all 72 of f0's entries remain after the cap forced evictions.
    QVERIFY(RecordCache::instance().entryCount(tree.path("f0")) < 72);
}

void TestRecordCache::listing_afterChangeOnDisk_answersAsWithColdCache_data()
{
    // Each row changes "item.*" between two listings; the second listing
    // must see the change although the first one remembered the item.
    QTest::addColumn<QString>("change");
    // Each row gives the change, the item's name, the record key to read, and its value before and
    // after.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("before");
    QTest::addColumn<QVariant>("after");
    QTest::newRow("file grows") << "grow"
                                << "item.txt"
                                << "size" << QVariant(qint64(5)) << QVariant(qint64(10));
    QTest::newRow("same size, new time, new description") << "rewrite"
                                                          << "item.txt"
                                                          << "title" << QVariant("Title") << QVariant("Other");
    QTest::newRow("same size and time, only the change time tells")
        << "rewrite, old time"
        << "item.txt"
        << "title" << QVariant("Title") << QVariant("Other");
    QTest::newRow("content turns into a picture, same size and time")
        << "png, old time"
        << "item.bin"
        << "contentType" << QVariant("text/plain") << QVariant("image/png");
    QTest::newRow("replaced by another file of the same size and time")
        << "replace"
        << "item.txt"
        << "title" << QVariant("Title") << QVariant("Other");
    QTest::newRow("file turns into a folder") << "folder"
                                              << "item.txt"
                                              << "contentType" << QVariant("text/plain") << QVariant("folder");
    QTest::newRow("audio tags edited, same time") << "retag"
                                                  << "item.mp3"
                                                  << "title" << QVariant("First") << QVariant("Other");
}

// The item sits among ten neighbours from fillFolder. The first listing settles access times, the
// second is answered from the cache, the change is applied, and the third listing must show the
// new value and match a cold listing.
void TestRecordCache::listing_afterChangeOnDisk_answersAsWithColdCache()
{
    QFETCH(QString, change);
    QFETCH(QString, name);
    QFETCH(QString, key);
    QFETCH(QVariant, before);
    QFETCH(QVariant, after);
    FileTree tree;
    // Neighbours of every kind share the folder and its cache with the item.
    fillFolder(tree, QStringLiteral("f"), 10);
    const QString item = QStringLiteral("f/") + name;
    // The .bin item is made with the same number of 't' bytes as this byte string, so writing the
    // string over it keeps the size.
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    if (name.endsWith(QLatin1String(".mp3")))
        QVERIFY(TestSupport::makeMp3(tree.path(item), {"First", "Artist", "Album"}, false));
    else if (name.endsWith(QLatin1String(".bin")))
        tree.addFile(item, QByteArray(png.size(), 't'));
    else
        tree.addFile(item, "Title");
    QScopedPointer<LocalResource> share(makeShare(tree));
    listing(share.data(), "f");
    const auto first = listing(share.data(), "f");
    // A key is read from the top level of the record when present, otherwise from its
    // customAttributes hash.
    const auto valueOf = [&key, &name](const QHash<QString, QHash<QString, QVariant>> &answer) {
        const QHash<QString, QVariant> record = answer.value(name);
        return record.contains(key) ? record.value(key) : record.value("customAttributes").toHash().value(key);
    };
    QCOMPARE(valueOf(first).toString(), before.toString());
    QVERIFY(RecordCache::instance().contains(tree.path("f"), name));

    const QString path = tree.path(item);
    timespec mtime{};
    // The item's old modification time is kept for the "replace" row, which gives it to the
    // replacing file.
    QVERIFY(modificationTime(path, &mtime));
    // Waiting first ensures the change below gets a change time different from the item's creation
    // time.
    QVERIFY(waitForClockPast(tree, path));
    if (change == QLatin1String("grow")) {
        // "Title" is 5 bytes and "Title\nmore" is 10, matching the row's before and after sizes.
        QVERIFY(overwrite(path, "Title\nmore", false));
    } else if (change.startsWith(QLatin1String("rewrite"))) {
        // "Other" has the same 5 bytes as "Title". The "old time" row also restores the
        // modification time.
        QVERIFY(overwrite(path, "Other", change.endsWith(QLatin1String("old time"))));
    } else if (change == QLatin1String("png, old time")) {
        QVERIFY(overwrite(path, png, true));
    } else if (change == QLatin1String("replace")) {
        // The replacement is a new file with the item's old modification time. rename puts it over
        // the item, so only the inode and change time differ.
        const QString other = tree.addFile("f/.other", "Other");
        QVERIFY(restoreModificationTime(other, mtime));
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    } else if (change == QLatin1String("folder")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
    } else if (change == QLatin1String("retag")) {
        // A second mp3 with other tags is written over the item in place, keeping its modification
        // time.
        const QString other = tree.path("other.mp3");
        QVERIFY(TestSupport::makeMp3(other, {"Other", "Artist", "Album"}, false));
        QVERIFY(overwrite(path, tree.read("other.mp3"), true));
    }

    const auto again = listing(share.data(), "f");
    QCOMPARE(valueOf(again).toString(), after.toString());
    // The cache is cleared so the last listing is built entirely from disk.
    LocalFileBackend::clearRecordCache();
    const auto cold = listing(share.data(), "f");
    QCOMPARE(again.size(), cold.size());
    for (auto it = cold.cbegin(); it != cold.cend(); ++it) {
        // lastReadDate is dropped on both sides, since reading the changed file moves it by
        // itself.
        QVERIFY2(withoutAccessTime(again.value(it.key())) == withoutAccessTime(it.value()), qPrintable(it.key()));
    }
}

void TestRecordCache::listing_warmAnswer_sameKeysTypesAndValuesAsCold_data()
{
    // Large folders are answered by two threads, small ones by one.
    QTest::addColumn<int>("count");
    // Per the comment above, 2600 entries are enough for the listing to use a second thread.
    QTest::newRow("small folder") << 90;
    QTest::newRow("folder large enough for a second thread") << 2600;
}

// The folder is listed once to settle access times, then cold with the cache cleared, then twice
// warm. difference compares types as well as values, so a warm value of another numeric type fails
// even when QVariant's == would accept it.
void TestRecordCache::listing_warmAnswer_sameKeysTypesAndValuesAsCold()
{
    QFETCH(int, count);
    FileTree tree;
    QVERIFY(fillWithEveryKind(tree, QStringLiteral("f"), count));
    QScopedPointer<LocalResource> share(makeShare(tree));
    // Reading the descriptions and tags once settles their access times.
    listing(share.data(), "f");
    LocalFileBackend::clearRecordCache();
    const auto cold = listing(share.data(), "f");
    // Hidden files and companion files are among the made entries, so the listing may show fewer
    // than count, but more than three quarters of it.
    QVERIFY(cold.size() > count * 3 / 4);
    // Every listed entry must have been cached by the cold listing, so the warm rounds are served
    // from the cache.
    QVERIFY(RecordCache::instance().entryCount(tree.path("f")) >= cold.size());
    for (int round = 0; round < 2; ++round) {
        const auto warm = listing(share.data(), "f");
        QCOMPARE(warm.size(), cold.size());
        for (auto it = cold.cbegin(); it != cold.cend(); ++it) {
            QVERIFY2(warm.contains(it.key()), qPrintable(it.key()));
            const QString why = difference(it.value(), warm.value(it.key()), it.key());
            QVERIFY2(why.isEmpty(), qPrintable(why));
        }
    }
}

// The item names follow what fillWithEveryKind makes for count 12 (e0 to e9). A key with a slash
// names an entry inside the record's customAttributes hash.
void TestRecordCache::listing_recordValues_haveTheTypesTheLinkWrites_data()
{
    // The link protocol writes each value by its type: a cached answer must
    // keep the types of the first one.
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("type");
    QTest::newRow("size") << "e0.png"
                          << "size" << int(QMetaType::LongLong);
    QTest::newRow("modification date") << "e0.png"
                                       << "lastModDate" << int(QMetaType::QDateTime);
    QTest::newRow("creation date") << "e7.txt"
                                   << "createdDate" << int(QMetaType::QDateTime);
    QTest::newRow("access date") << "e4"
                                 << "lastReadDate" << int(QMetaType::QDateTime);
    QTest::newRow("content type") << "e1.mp3"
                                  << "contentType" << int(QMetaType::QString);
    QTest::newRow("exists") << "e8.bin"
                            << "exists" << int(QMetaType::Bool);
    QTest::newRow("a permission") << "e8.bin"
                                  << "isWritable" << int(QMetaType::Bool);
    QTest::newRow("parent exists") << "e8.bin"
                                   << "parentExists" << int(QMetaType::Bool);
    QTest::newRow("folder or file") << "e5"
                                    << "isDir" << int(QMetaType::Bool);
    QTest::newRow("entries of a file") << "e8.bin"
                                       << "nlink" << int(QMetaType::Int);
    QTest::newRow("entries of a folder") << "e5"
                                         << "nlink" << int(QMetaType::Int);
    QTest::newRow("volume") << "e8.bin"
                            << "storageID" << int(QMetaType::QString);
    QTest::newRow("attributes") << "e3.md"
                                << "customAttributes" << int(QMetaType::QVariantHash);
    QTest::newRow("attribute: custom title") << "e3.md"
                                             << "customAttributes/customtitle" << int(QMetaType::Bool);
    QTest::newRow("attribute: description version") << "e3.md"
                                                    << "customAttributes/descrVersion" << int(QMetaType::LongLong);
    QTest::newRow("attribute: title from tags") << "e1.mp3"
                                                << "customAttributes/title" << int(QMetaType::QString);
    QTest::newRow("attribute: album") << "e1.mp3"
                                      << "customAttributes/album" << int(QMetaType::QString);
    QTest::newRow("attribute: a picture is its own cover") << "e0.png"
                                                           << "customAttributes/coverImage" << int(QMetaType::QString);
    QTest::newRow("attribute: cover version") << "e0.png"
                                              << "customAttributes/coverVersion" << int(QMetaType::LongLong);
    QTest::newRow("attribute: cover beside the file") << "e2.pdf"
                                                      << "customAttributes/cover" << int(QMetaType::Bool);
    QTest::newRow("attribute: folder cover") << "e5"
                                             << "customAttributes/coverImage" << int(QMetaType::QString);
}

void TestRecordCache::listing_recordValues_haveTheTypesTheLinkWrites()
{
    QFETCH(QString, item);
    QFETCH(QString, key);
    QFETCH(int, type);
    FileTree tree;
    QVERIFY(fillWithEveryKind(tree, QStringLiteral("f"), 12));
    QScopedPointer<LocalResource> share(makeShare(tree));
    // Splits at the first slash: "customAttributes/title" reads
    // record["customAttributes"].toHash()["title"].
    const auto valueOf = [&](const QHash<QString, QHash<QString, QVariant>> &answer) {
        const QHash<QString, QVariant> record = answer.value(item);
        const int slash = key.indexOf(QLatin1Char('/'));
        return slash < 0 ? record.value(key) : record.value(key.left(slash)).toHash().value(key.mid(slash + 1));
    };
    // Reading descriptions, tags and folders once settles their access times.
    listing(share.data(), "f");
    LocalFileBackend::clearRecordCache();
    const auto cold = listing(share.data(), "f");
    // An invalid value means the key was missing; the item and key are printed so the failing row
    // is easy to find.
    QVERIFY2(valueOf(cold).isValid(), qPrintable(item + ": " + key));
    QCOMPARE(valueOf(cold).userType(), type);
    // The item must be in the cache, so the warm answer comes from it and keeps the cold answer's
    // types.
    QVERIFY(RecordCache::instance().contains(tree.path("f"), item));
    const auto warm = listing(share.data(), "f");
    QCOMPARE(valueOf(warm).userType(), type);
    QCOMPARE(valueOf(warm), valueOf(cold));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestRecordCache)
#include "tst_recordcache.moc"
