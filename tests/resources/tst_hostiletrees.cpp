// Hostile trees: links at every level of a copy or move destination, a link
// swapped in between a check and its use, FIFOs, sockets, long names and
// companion files. Each row checks that nothing outside the share changed
// and what the next lookup answers.
#include "confineddir.h"
#include "filetree.h"
#include "hostresource.h"
#include "localfilebackend.h"
#include "regularfile.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

using TestSupport::FileTree;

namespace {

// Adding the four-byte ".txt" or ".bak" suffix makes each name 244 bytes, so the copy works near
// the usual 255-byte limit for one name.
const QString kLong = QString(240, QLatin1Char('n'));

/** A share "S" beside a folder "outside" with one file in it. */
struct Tree
{
    // base holds both the folder "share" and the folder "outside", so a link swapped in can reach
    // a real folder beside the share. docRoot and theme are only handed to the host.
    FileTree base;
    FileTree docRoot;
    FileTree theme;
    // The host is created in the constructor, after the share folder exists, because
    // addLocalResource is given that folder's path.
    QScopedPointer<HostResource> host;

    Tree()
    {
        // The outside file is written first, so every row starts with outside holding exactly
        // secret.txt.
        base.addFile("outside/secret.txt", "secret");
        base.addDir("share");
        host.reset(new HostResource("myhost", docRoot.root(), theme.root()));
        host->addLocalResource("S", base.path("share"));
    }

    // Setup lines and checks both map a share-relative path through this, so they name the same
    // place on disk.
    QString share(const QString &relative) const { return base.path("share/" + relative); }

    /** "file <path> <text>", "dir <path>", "link <path> <target>" (target "@out" is the outside folder), "fifo <path>", "socket <path>". */
    bool make(const QString &line)
    {
        // Words are split on single spaces, so a path or a text in a setup line cannot contain a
        // space. A missing text for "file" becomes empty through value(2).
        const QStringList w = line.split(QLatin1Char(' '));
        const QString path = share(w.at(1));
        // Parents are created for every kind of node, so a line such as "link dst/docs @out" does
        // not need the folder listed before it.
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (w.at(0) == "file")
            return !base.addFile("share/" + w.at(1), w.value(2).toUtf8()).isEmpty();
        if (w.at(0) == "dir")
            return QDir().mkpath(path);
        if (w.at(0) == "link")
            return QFile::link(w.at(2) == "@out" ? base.path("outside") : w.at(2), path);
        if (w.at(0) == "fifo")
            return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        if (w.at(0) == "socket") {
            // A bound AF_UNIX socket leaves a socket node at its path, and that node stays after
            // the descriptor is closed. The row needs only that node.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            const QByteArray name = QFile::encodeName(path);
            // sun_path must also hold the terminating NUL, which the zero-initialised addr
            // supplies. That is why a name as long as sun_path is refused.
            if (fd < 0 || name.size() >= int(sizeof addr.sun_path))
                return false;
            std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
            ::close(fd);
            return bound;
        }
        // An unknown keyword yields false, so a misspelt setup line fails its QVERIFY2 instead of
        // being skipped.
        return false;
    }

    QStringList outside() const { return TestSupport::entriesBelow(base.path("outside")); }

    // The share name "S" is put in front of the relative path. useOrigin is passed as the last
    // argument of getChildClone, and callers own the returned object.
    CloudResource *lookup(const QString &relative, bool useOrigin = false)
    {
        return host->getChildClone(QStringList{"S"} + relative.split(QLatin1Char('/')), QString(), useOrigin);
    }
};

/**
 * Runs @p work with a bound: a FIFO that @p work would wait on is opened from
 * here when the bound passes, so that a fault ends the test instead of
 * hanging it. False when the bound passed.
 */
bool bounded(const std::function<void()> &work, const QString &fifo)
{
    // std::launch::async runs work on a thread of its own, so this thread can step in if work
    // blocks.
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return true;
    // Opening both ends lets any opener through; the writer's close ends any read.
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
    // This waits until work has really ended before returning, because work captures the caller's
    // locals by reference.
    done.wait();
    if (fd >= 0)
        ::close(fd);
    // False is returned even though work did end after the FIFO was opened.
    return false;
}

} // namespace

class TestHostileTrees : public QObject
{
    Q_OBJECT

private slots:
    // init clears the records LocalFileBackend keeps, so a row's lookups do not reuse records from
    // the temporary trees of an earlier row.
    void init();
    // cleanup removes both race hooks, because their lambdas capture a finished test's locals by
    // reference and must not be called afterwards.
    void cleanup();

    void operation_data();
    void operation();
    void specialFiles_typedWithoutOpening_data();
    void specialFiles_typedWithoutOpening();
    void fifoSwappedInAfterCheck_requestEndsPromptly_data();
    void fifoSwappedInAfterCheck_requestEndsPromptly();
};

void TestHostileTrees::init()
{
    LocalFileBackend::clearRecordCache();
}

void TestHostileTrees::cleanup()
{
    ConfinedDir::setRaceHook(nullptr);
    RegularFile::setRaceHook(nullptr);
}

void TestHostileTrees::operation_data()
{
    QTest::addColumn<QStringList>("setup");
    // "copy <from> <to>", "move <from> <to>", "remove <path>" (forced), "write <path> <text>".
    QTest::addColumn<QString>("operation");
    // "<step>[#n] <path> @out": at the (n-th) hook <step> the item at <path> becomes a link out of the share.
    QTest::addColumn<QString>("swap");
    // done is the return value the copy, move, remove or write is expected to give.
    QTest::addColumn<bool>("done");
    // "exists <path>", "missing <path>", "content <path> <text>", "link <path>".
    QTest::addColumn<QStringList>("next");

    // The copy must refuse to merge into the link. The link stays, and the source file stays where
    // it was.
    QTest::newRow("copy merges into a folder holding a link out")
        << QStringList{"file src/docs/evil.txt evil", "dir dst", "link dst/docs @out"} << "copy src dst"
        << "" << false << QStringList{"link dst/docs", "exists src/docs/evil.txt"};
    // At the first "copy-folder" hook, dst/docs is turned into a link out, after the copy has
    // started creating the new tree.
    QTest::newRow("copy into a new folder, a link out swapped in for it")
        << QStringList{"file src/docs/evil.txt evil"} << "copy src dst"
        << "copy-folder dst/docs @out" << false << QStringList{"link dst/docs"};
    QTest::newRow("copy of a file, its folder swapped for a link out")
        << QStringList{"file a.txt A", "dir to"} << "copy a.txt to/a.txt"
        << "copy-file to @out" << false << QStringList{"link to", "exists a.txt"};
    // done is true here: the link inside the source is recreated as a link in dst, and the outside
    // folder is not copied.
    QTest::newRow("copy of a folder holding a link out copies the link, not what it points to")
        << QStringList{"file src/x.txt x", "link src/out @out"} << "copy src dst"
        << "" << true << QStringList{"link dst/out", "content dst/x.txt x"};
    QTest::newRow("move onto a folder holding a link out")
        << QStringList{"file src/docs/evil.txt evil", "dir dst", "link dst/docs @out"} << "move src dst/docs/src"
        << "" << false << QStringList{"exists src/docs/evil.txt", "link dst/docs"};
    QTest::newRow("forced remove of a folder holding a link out")
        << QStringList{"file r/x.txt x", "link r/out @out"} << "remove r"
        << "" << true << QStringList{"missing r"};
    // "#2" fires on the second "remove-folder" hook call, so the swap happens part way through the
    // recursive removal.
    QTest::newRow("forced remove, a subfolder swapped for a link out")
        << QStringList{"file r/sub/x.txt x"} << "remove r"
        << "remove-folder#2 r/sub @out" << false << QStringList{"link r/sub"};
    // The "open" step is not a hook. operation() swaps the folder just before openResource.
    QTest::newRow("write through a handle, its folder swapped for a link out")
        << QStringList{"dir w"} << "write w/new.txt evil"
        << "open w @out" << false << QStringList{"link w"};
    QTest::newRow("copy of a file with a 240-byte name")
        << QStringList{"file " + kLong + ".txt long"} << "copy " + kLong + ".txt " + kLong + ".bak"
        << "" << true << QStringList{"content " + kLong + ".bak long"};
    // The user's ".b.txt.twkpart" must still hold "mine" after the copy replaces b.txt.
    QTest::newRow("copy keeps a user's file named like a temporary")
        << QStringList{"file a.txt new", "file b.txt old", "file .b.txt.twkpart mine"} << "copy a.txt b.txt"
        << "" << true << QStringList{"content b.txt new", "content .b.txt.twkpart mine"};
    // Names holding "%1" and "%2" must come out unchanged, with no placeholder substitution.
    QTest::newRow("names with %1 copy as they are") << QStringList{"file a%1b.txt x"} << "copy a%1b.txt c%1%2.txt"
                                                    << "" << true << QStringList{"content c%1%2.txt x"};
    QTest::newRow("removing a cover keeps the description")
        << QStringList{"file x.cover.jpg jpg", "file x.Readme.md text", "file x.mp3 mp3"} << "remove x.cover.jpg"
        << "" << true << QStringList{"missing x.cover.jpg", "exists x.Readme.md"};
    // Both takes share the stem "song", so removing one take must leave the Readme and cover the
    // other take still uses.
    QTest::newRow("removing one take keeps the companions the other uses")
        << QStringList{"file song.live.mp3 a", "file song.studio.mp3 b", "file song.Readme.md text",
                       "file song.cover.jpg jpg"}
        << "remove song.live.mp3"
        << "" << true << QStringList{"missing song.live.mp3", "exists song.Readme.md", "exists song.cover.jpg"};
    QTest::newRow("removing the only item takes its companions")
        << QStringList{"file song.mp3 a", "file song.Readme.md text", "file song.cover.jpg jpg"} << "remove song.mp3"
        << "" << true << QStringList{"missing song.Readme.md", "missing song.cover.jpg"};
    // The copy still reports success, but the FIFO is not recreated at the destination.
    QTest::newRow("copy of a folder holding a FIFO passes it over")
        << QStringList{"file src/x.txt x", "fifo src/p.mp3"} << "copy src dst"
        << "" << true << QStringList{"content dst/x.txt x", "missing dst/p.mp3"};
}

void TestHostileTrees::operation()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, operation);
    QFETCH(QString, swap);
    QFETCH(bool, done);
    QFETCH(QStringList, next);
    Tree t;
    for (const QString &line : qAsConst(setup))
        QVERIFY2(t.make(line), qPrintable(line));
    const QStringList before = t.outside();

    // exchange makes swapNow act only on its first call, however often the hook matches.
    std::atomic<bool> swapped{false};
    // SkipEmptyParts turns an empty swap column into an empty list, which means the row has no
    // swap.
    const QStringList swapWords = swap.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    auto swapNow = [&] {
        if (swapped.exchange(true))
            return;
        const QString path = t.share(swapWords.at(1));
        // Whatever is at the path is removed first, because QFile::link does not replace an
        // existing node. A failing QVERIFY inside the lambda only returns from the lambda, and the
        // test records the failure.
        QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path);
        QVERIFY(QFile::link(t.base.path("outside"), path));
    };
    // calls counts the hook calls at the chosen step for this row only.
    int calls = 0;
    if (!swapWords.isEmpty() && swapWords.first() != "open") {
        // For "remove-folder#2", step is "remove-folder" and nth is 2. For "copy-file", the part
        // after '#' is empty, toInt gives 0, and qMax makes nth 1.
        const QByteArray step = swapWords.first().section(QLatin1Char('#'), 0, 0).toLatin1();
        const int nth = qMax(1, swapWords.first().section(QLatin1Char('#'), 1).toInt());
        // step and nth are copied into the hook, while calls and swapNow are used by reference.
        // The hook is a ConfinedDir race hook called with the name of the step it reached.
        ConfinedDir::setRaceHook([&, step, nth](const char *at) {
            if (step == at && ++calls == nth)
                swapNow();
        });
    }

    const QStringList w = operation.split(QLatin1Char(' '));
    // The last argument to lookup is false only for the write operation.
    QScopedPointer<CloudResource> item(t.lookup(w.at(1), w.at(0) != "write"));
    QVERIFY(item);
    bool result = false;
    if (w.at(0) == "copy" || w.at(0) == "move") {
        // copy and move take a local path, so the target goes through the host's mapping of "S/…"
        // to disk.
        const QString target = t.host->getLocalPath(QStringList{"S"} + w.at(2).split(QLatin1Char('/')));
        result = w.at(0) == "copy" ? item->copy(target) : item->move(target);
    } else if (w.at(0) == "remove") {
        // true requests the forced remove named in the operation column.
        result = item->remove(true);
    } else if (w.at(0) == "write") {
        // Swapping before openResource means the folder w is already a link when the handle is
        // opened.
        if (swapWords.value(0) == "open")
            swapNow();
        // -1 from openResource means the open was refused. The write is then skipped, and result
        // stays false.
        result = item->openResource(QIODevice::WriteOnly) != -1;
        if (result) {
            // The texts are ASCII, so the character count equals the number of bytes written.
            result = item->write(w.at(2).toUtf8()) == w.at(2).size();
            item->close();
        }
    }
    // The hook is removed before the checks, so the lookups below cannot trigger another swap.
    ConfinedDir::setRaceHook(nullptr);
    QCOMPARE(result, done);
    // A row whose swap never fired would pass without testing the race, so that case fails.
    if (!swapWords.isEmpty())
        QVERIFY2(swapped, "the swap never happened");

    QCOMPARE(t.outside(), before);
    QCOMPARE(t.base.read("outside/secret.txt"), QByteArray("secret"));
    for (const QString &line : qAsConst(next)) {
        const QStringList e = line.split(QLatin1Char(' '));
        const QString path = t.share(e.at(1));
        if (e.at(0) == "link") {
            // The link must still be there, neither removed nor followed and replaced.
            QVERIFY2(QFileInfo(path).isSymLink(), qPrintable(line));
            // The next lookup does not follow a link out of the share.
            QScopedPointer<CloudResource> again(t.lookup(e.at(1)));
            // Both a null lookup and an item that does not exist are accepted.
            QVERIFY2(!again || !again->exists(), qPrintable(line));
            continue;
        }
        QScopedPointer<CloudResource> again(t.lookup(e.at(1)));
        const bool exists = again && again->exists();
        if (e.at(0) == "missing") {
            QVERIFY2(!exists, qPrintable(line));
            // QFileInfo::exists follows links and is false for a dangling one. isSymLink catches a
            // leftover link that exists alone would miss.
            QVERIFY2(!QFileInfo(path).isSymLink() && !QFileInfo::exists(path), qPrintable(line));
        } else {
            QVERIFY2(exists, qPrintable(line));
        }
        if (e.at(0) == "content") {
            QCOMPARE(t.base.read("share/" + e.at(1)), e.at(2).toUtf8());
            // again is non-null here, because the failed QVERIFY2 above would already have
            // returned. The size the item reports must match the bytes on disk.
            QCOMPARE(again->size(), qint64(e.at(2).size()));
        }
    }
}

void TestHostileTrees::specialFiles_typedWithoutOpening_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("type");
    // The suffix changes from row to row, but the expected type comes from the kind of node in
    // every row.
    QTest::newRow("FIFO with an unknown suffix") << "fifo p.zzz"
                                                 << "inode/fifo";
    QTest::newRow("FIFO named like a song") << "fifo p.mp3"
                                            << "inode/fifo";
    QTest::newRow("FIFO named like a description") << "fifo p.md"
                                                   << "inode/fifo";
    QTest::newRow("FIFO named like a picture") << "fifo p.jpg"
                                               << "inode/fifo";
    QTest::newRow("socket") << "socket s.mp3"
                            << "inode/socket";
}

void TestHostileTrees::specialFiles_typedWithoutOpening()
{
    QFETCH(QString, setup);
    QFETCH(QString, type);
    Tree t;
    QVERIFY(t.make(setup));
    // section(' ', 1) takes everything after the keyword, so "fifo p.mp3" gives "p.mp3".
    const QString name = setup.section(QLatin1Char(' '), 1);
    const QString path = t.share(name);
    QHash<QString, QVariant> record;
    QHash<QString, QHash<QString, QVariant>> listing;
    // opened starts at 0, so an early return on a null item fails the comparison with -1.
    qint64 opened = 0;
    QByteArray icon;
    // The record, open, folder listing and icon request all run inside the bound. If any of them
    // blocks opening the FIFO, bounded opens it after five seconds and the test fails instead of
    // hanging.
    const bool finished = bounded(
        [&] {
            QScopedPointer<CloudResource> item(t.lookup(name));
            if (!item)
                return;
            record = item->getData();
            opened = item->openResource(QIODevice::ReadOnly);
            QScopedPointer<CloudResource> folder(t.host->getChildClone({"S"}, QString(), false));
            listing = folder->getEntryData();
            QScopedPointer<CloudResource> preview(
                t.host->getChildClone({"S", name}, QStringLiteral("getIcon=64"), false));
            // "getIcon=64" is passed as the query to getChildClone, and the icon bytes are read
            // from the "bytesToCache" value.
            icon = preview ? preview->getData().value("bytesToCache").toByteArray() : QByteArray();
        },
        path);
    QVERIFY2(finished, "a request waited on the special file");
    QCOMPARE(record.value("exists").toBool(), true);
    QCOMPARE(record.value("contentType").toString(), type);
    QCOMPARE(record.value("isFile").toBool(), false);
    // -1 means the open was refused, so nothing was read from the FIFO or socket.
    QCOMPARE(opened, qint64(-1));
    // Listings leave special files out, as before.
    QVERIFY(!listing.contains(name));
}

void TestHostileTrees::fifoSwappedInAfterCheck_requestEndsPromptly_data()
{
    // The item is a regular file when it is checked; as it is opened for
    // reading (tags, picture, style sheet, description) a FIFO takes its place.
    QTest::addColumn<QString>("name");
    // query is passed to getChildClone as its second argument. It is empty for a plain record.
    QTest::addColumn<QString>("query");
    QTest::newRow("tags of a song") << "song.mp3"
                                    << "";
    QTest::newRow("cover of a song") << "song.mp3"
                                     << "getIcon=64";
    QTest::newRow("poster of a song") << "song.mp3"
                                      << "poster";
    QTest::newRow("icon of a picture") << "photo.jpg"
                                       << "getIcon=64";
    QTest::newRow("cover of a picture") << "photo.jpg"
                                        << "cover";
    QTest::newRow("style sheet") << "colours.txt"
                                 << "css";
    QTest::newRow("description text") << "notes.md"
                                      << "readme";
}

void TestHostileTrees::fifoSwappedInAfterCheck_requestEndsPromptly()
{
    QFETCH(QString, name);
    QFETCH(QString, query);
    Tree t;
    // The content is plain text, not real media, picture or style data.
    QVERIFY(t.make("file " + name + " not-really-" + name));
    const QString path = t.share(name);
    std::atomic<bool> swapped{false};
    // The hook fires only for this item's path and only once.
    RegularFile::setRaceHook([&](const QString &opened) {
        if (opened != path || swapped.exchange(true))
            return;
        // In one step, as a hostile user would: a FIFO takes the file's name.
        const QByteArray fifo = QFile::encodeName(path + ".fifo");
        // The FIFO is made under a sibling name and renamed over the file, so the item's name
        // never disappears while it is swapped.
        if (::mkfifo(fifo.constData(), 0600) == 0)
            ::rename(fifo.constData(), QFile::encodeName(path).constData());
    });
    QHash<QString, QVariant> record;
    // path is given as the FIFO to open if the request blocks on it.
    const bool finished = bounded(
        [&] {
            QScopedPointer<CloudResource> item(t.host->getChildClone({"S", name}, query, false));
            if (item)
                record = item->getData();
        },
        path);
    // The hook is cleared before the checks so it cannot fire again.
    RegularFile::setRaceHook(nullptr);
    QVERIFY2(swapped, "the item was never opened");
    QVERIFY2(finished, "the request waited on the FIFO swapped in");
    // The usual answer: the record of what was checked, the item there.
    QCOMPARE(record.value("exists").toBool(), true);
    // QFileInfo::exists is true for the FIFO too, so this only checks that something still holds
    // the name.
    QVERIFY(QFileInfo(path).exists());
}

QTEST_GUILESS_MAIN(TestHostileTrees)
#include "tst_hostiletrees.moc"
