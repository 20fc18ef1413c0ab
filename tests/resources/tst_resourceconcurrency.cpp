// Several worker threads in one share at once: resolving, listing, writing,
// removing and cloning, as the file workers do. Run under ThreadSanitizer too:
//   cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTWK_TSAN=ON
//   cmake --build build-tsan --target tst_resourceconcurrency
//   TSAN_OPTIONS=suppressions=$PWD/tests/resources/tsan.supp build-tsan/tests/resources/tst_resourceconcurrency
#include "filetree.h"
#include "hostresource.h"
#include "localfilebackend.h"
#include "regularfile.h"

#include <QDir>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using TestSupport::FileTree;

class TestResourceConcurrency : public QObject
{
    Q_OBJECT

private slots:
    void workersInOneShare_keepTreeAndFilesConsistent();
    void cloneHolders_andTreeRefreshes_neverTouchFreedResources();
    void lookupStuckOnDisk_otherLookupsGoOn_data();
    void lookupStuckOnDisk_otherLookupsGoOn();
};

namespace {

// Rounds per job. The clone holders in the second test run twice this many, and the cache-dropping
// lister runs half.
constexpr int kRounds = 60;

// Plain threads: every job ends after its bounded number of rounds.
void runThreads(const std::vector<std::function<void()>> &jobs)
{
    // All jobs are started before any is joined, so they overlap. The function returns only after
    // every job has ended.
    std::vector<std::thread> threads;
    for (const auto &job : jobs)
        threads.emplace_back(job);
    for (auto &t : threads)
        t.join();
}

QByteArray payload(int writer, int round)
{
    // The leading "writer:round" lets the final check tell which writer wrote a file. For example,
    // payload(2, 5) is "2:5" followed by 105 'p'.
    return QByteArray::number(writer) + ':' + QByteArray::number(round) + QByteArray(100 + round, 'p');
}

} // namespace

// Three writers, two listers, a cache-dropping lister and a resolver share one HostResource. Each
// job counts its own mismatches in an atomic rather than calling QVERIFY, because QVERIFY cannot
// be used off the test thread. The tree is compared with the disk only after every thread has been
// joined.
void TestResourceConcurrency::workersInOneShare_keepTreeAndFilesConsistent()
{
    FileTree docRoot, theme, share;
    // The listers expect exactly 40 entries here while the writers change "work" beside it.
    for (int i = 0; i < 40; ++i)
        share.addFile(QStringLiteral("stable/file%1.txt").arg(i), "stable");
    share.addDir("work");
    // Enough audio files for a first listing to read tags on a second thread.
    for (int i = 0; i < 40; ++i)
        share.addFile(QStringLiteral("audio/song%1.mp3").arg(i), "not really audio");
    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource("S", share.root());

    std::atomic<int> failures{0};
    std::atomic<int> listings{0};
    std::vector<std::function<void()>> jobs;

    // Writers: each makes, rewrites and removes its own files.
    for (int w = 0; w < 3; ++w) {
        // Writer w cycles through the five names w<w>-0 to w<w>-4 (r % 5). No two writers ever
        // write the same name, so the last content of a name always comes from its owner.
        jobs.push_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                const QString name = QStringLiteral("w%1-%2.txt").arg(w).arg(r % 5);
                std::unique_ptr<CloudResource> file(host.getChildClone({"S", "work", name}, QString(), true));
                // A missing clone or a failed open counts as a failure and skips the rest of the
                // round.
                if (!file || file->openResource(QIODevice::WriteOnly | QIODevice::Truncate) < 0) {
                    ++failures;
                    continue;
                }
                if (file->write(payload(w, r)) != payload(w, r).size())
                    ++failures;
                file->close();
                // In rounds 6, 13, 20 and so on, the file just written is removed through a fresh
                // clone. Because names repeat every five rounds, later rounds recreate removed
                // names.
                if (r % 7 == 6) {
                    std::unique_ptr<CloudResource> gone(host.getChildClone({"S", "work", name}, QString(), true));
                    if (!gone || !gone->remove(false))
                        ++failures;
                }
            }
        });
    }
    // Listers: the cloud's FileInfo with children, and the tree's own listing.
    for (int l = 0; l < 2; ++l) {
        jobs.push_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                std::unique_ptr<CloudResource> dir(host.getChildClone({"S", "stable"}, QString(), false));
                // This listing must stay at 40 entries however the writers change the sibling
                // folder.
                if (!dir || dir->getEntryData().size() != 40)
                    ++failures;
                // The listing is discarded; the call only has to run alongside the writers.
                if (CloudResource *work = host.getChild({"S", "work"}, true))
                    work->entryList();
                ++listings;
            }
        });
    }
    // First listings again and again: the cache is dropped now and then.
    jobs.push_back([&] {
        // 30 rounds. The record cache is dropped at r = 0, 5, 10, 15, 20 and 25, so first listings
        // of "audio" happen again while the other jobs run.
        for (int r = 0; r < kRounds / 2; ++r) {
            if (r % 5 == 0)
                LocalFileBackend::clearRecordCache();
            std::unique_ptr<CloudResource> dir(host.getChildClone({"S", "audio"}, QString(), false));
            const auto entries = dir ? dir->getEntryData() : QHash<QString, QHash<QString, QVariant>>();
            // The files hold no real tags, and the test expects their title attribute to be the
            // file name.
            if (entries.size() != 40
                || entries.value("song3.mp3").value("customAttributes").toHash().value("title") != "song3.mp3")
                ++failures;
        }
    });
    // Resolvers: tree lookups, clones with queries, and the host's own record.
    jobs.push_back([&] {
        for (int r = 0; r < kRounds; ++r) {
            // r % 40 walks through every stable file in turn.
            CloudResource *f = host.getChild({"S", "stable", QStringLiteral("file%1.txt").arg(r % 40)}, true);
            if (!f || !f->exists())
                ++failures;
            // The "title" query on a text file must answer with the file's own content, "stable".
            std::unique_ptr<CloudResource> t(host.getChildClone({"S", "stable", "file1.txt"}, "title", false));
            if (!t
                || t->getData().value("bytesToCache").toByteArray() != "stable") // a text file is its own description
                ++failures;
            // Results are discarded; the host record and the path mapping only run concurrently
            // with the other jobs.
            host.getEntryData();
            host.getLocalPath({"S", "work", "x"});
        }
    });
    runThreads(jobs);

    QCOMPARE(failures.load(), 0);
    // 2 × 60 = 120 proves that both listers finished every round.
    QCOMPARE(listings.load(), 2 * kRounds);
    // The tree agrees with the disk once everyone is done.
    auto *work = static_cast<LocalResource *>(host.getChild({"S", "work"}, true));
    QStringList listed = work->entryList();
    QStringList onDisk = QDir(share.path("work")).entryList(QDir::Files);
    listed.sort();
    onDisk.sort();
    QCOMPARE(listed, onDisk);
    for (const QString &name : onDisk) {
        const QByteArray content = share.read("work/" + name);
        // For a name such as "w1-3.txt", mid(1, 1) is "1", so the content must begin "1:".
        QVERIFY2(content.startsWith(name.mid(1, 1).toLatin1() + ':'), qPrintable(name));
    }
}

// Two holders keep clones of cached items while a third job drops and rebuilds the share's
// children under them.
void TestResourceConcurrency::cloneHolders_andTreeRefreshes_neverTouchFreedResources()
{
    FileTree docRoot, theme, share;
    for (int i = 0; i < 20; ++i)
        share.addFile(QStringLiteral("d/f%1.txt").arg(i), "x");
    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource("S", share.root());
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};

    std::vector<std::function<void()>> jobs;
    // Holders keep clones of cached items while the tree drops and rebuilds them.
    for (int h = 0; h < 2; ++h) {
        jobs.push_back([&, h] {
            for (int r = 0; r < kRounds * 2; ++r) {
                // Looking the file up first puts it in the tree, so the clone is taken from a node
                // the tree job may drop. Adding h offsets the two holders by one file.
                host.getChild({"S", "d", QStringLiteral("f%1.txt").arg((r + h) % 20)}, true);
                std::unique_ptr<CloudResource> c(
                    host.getChildClone({"S", "d", QStringLiteral("f%1.txt").arg((r + h) % 20)}, QString(), true));
                if (!c) {
                    ++failures;
                    continue;
                }
                // Yielding widens the window between taking the clone and using it.
                QThread::yieldCurrentThread();
                c->getData();
                c->SetParentOutdated();
                c->getPublicLink();
            }
        });
    }
    // The job cycles through three steps: r % 3 == 0 drops all children, 1 drops "d", and 2
    // relists and rebuilds.
    jobs.push_back([&] {
        for (int r = 0; r < kRounds * 2; ++r) {
            if (auto *share = host.share("S")) {
                if (r % 3 == 0)
                    share->removeAllChildren();
                else if (r % 3 == 1)
                    share->removeChild("d");
                else
                    share->entryList();
            }
        }
        // Set only after all 120 rounds, so the check that follows proves the tree job ran to its
        // end.
        stop = true;
    });
    runThreads(jobs);
    QVERIFY(stop.load());
    QCOMPARE(failures.load(), 0);
    // The last round is r = 119, and 119 % 3 == 2, so the tree ends on a listing that holds just
    // "d".
    QCOMPARE(host.share("S")->entryList(), QStringList{"d"});
}

void TestResourceConcurrency::lookupStuckOnDisk_otherLookupsGoOn_data()
{
    QTest::addColumn<QString>("stuck");
    QTest::newRow("getChild with refresh makes a node") << "getChild";
    QTest::newRow("host lists its shares") << "hostListing";
}

void TestResourceConcurrency::lookupStuckOnDisk_otherLookupsGoOn()
{
    QFETCH(QString, stuck);
    // Starts from an empty record cache so records from earlier tests cannot answer the lookup.
    LocalFileBackend::clearRecordCache();
    FileTree docRoot, theme, share;
    share.addFile("a.txt", "alpha");
    share.addDir("album");
    HostResource host("myhost", docRoot.root(), theme.root());
    host.addLocalResource("S", share.root());
    // Written after the share was read, so that the stuck thread reads it.
    const QString stallFile = stuck == "getChild" ? "album/Readme.md" : "Readme.md";
    share.addFile(stallFile, "Title\n=====\nText\n");

    // The first reader of the description file waits (boundedly) for the test.
    QSemaphore gate;
    std::atomic<bool> armed{true};
    std::atomic<bool> entered{false};
    // armed.exchange(false) lets only the first matching read stall. The 40 s bound ends the wait
    // even if the gate is never released.
    RegularFile::setRaceHook([&](const QString &path) {
        if (path.endsWith(stallFile) && armed.exchange(false)) {
            entered = true;
            gate.tryAcquire(1, 40000);
        }
    });
    std::atomic<bool> stuckDone{false};
    std::atomic<bool> stuckFound{false};
    std::thread stuckThread([&] {
        if (stuck == "getChild")
            stuckFound = host.getChild({"S", "album"}, true) != nullptr;
        else
            stuckFound = host.getEntryData().contains("S");
        stuckDone = true;
    });
    std::thread other;
    // The guard releases the gate before joining, so the stuck thread cannot hold up the join for
    // 40 s when a QTRY fails early. The hook is reset only after both threads have ended.
    auto finish = qScopeGuard([&] {
        gate.release();
        stuckThread.join();
        if (other.joinable())
            other.join();
        RegularFile::setRaceHook(nullptr);
    });
    // Waits until the stuck thread is inside the hook, holding whatever its lookup holds.
    QTRY_VERIFY_WITH_TIMEOUT(entered.load(), 10000);

    // Another thread looks up, lists and maps paths meanwhile.
    std::atomic<bool> otherDone{false};
    // Clones the share, lists it, resolves a file, maps a path that does not exist and reads the
    // host record, all while the other lookup is stalled.
    other = std::thread([&] {
        QScopedPointer<CloudResource> folder(host.getChildClone({"S"}, QString(), false));
        if (folder && folder->getEntryData().contains("a.txt") && host.getChild({"S", "a.txt"}, true)
            && host.getLocalPath({"S", "b.txt"}) == share.path("b.txt") && host.getData().value("exists").toBool())
            otherDone = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(otherDone.load(), 10000);
    // The stuck lookup is still held, so the other thread finished while it was blocked.
    QVERIFY(!stuckDone.load());
    gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(stuckDone.load(), 10000);
    QVERIFY(stuckFound.load());
}

QTEST_GUILESS_MAIN(TestResourceConcurrency)
#include "tst_resourceconcurrency.moc"
